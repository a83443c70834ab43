#pragma once
// What a test must do to the system that the program itself never does:
// mark a file hidden, hold it against readers, make a link, check who may
// open a file, tell Wine. Implementations: system_posix.cpp, system_win.cpp.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillow::test {

// Wine's version when the tests run under Wine (it lacks a few services).
std::optional<std::string> wine_version();

// Why links cannot be made here, when they cannot: under Wine,
// CreateSymbolicLinkW reports success and creates nothing.
std::optional<std::string> links_unavailable();

// Sets an environment variable of this process.
void set_env(const std::string& name, const std::string& value);

// Gives the entry the HIDDEN or the SYSTEM attribute; false where the
// system has no such attributes.
bool set_hidden_attribute(const std::filesystem::path& path);
bool set_system_attribute(const std::filesystem::path& path);

// Holds the file open without read sharing until the result goes away;
// null where the system knows no such lock.
std::shared_ptr<void> hold_without_read_sharing(const std::filesystem::path& path);

// A symbolic link at `link` to `target` (a folder link where it is a folder).
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// Whether only the current user may open the entry (absent: cannot be told).
std::optional<bool> only_user_may_open(const std::filesystem::path& path);

// Keeps every open of the file that must not wait failing until the result
// goes away, as a file that another program holds is: without read sharing
// on Windows, a write lease here.
std::shared_ptr<void> lock_against_readers(const std::filesystem::path& path);

// Whether the process has not ended (a zombie has ended).
bool running(int pid);

// The processes started by this one from the program `name` (no ".exe")
// that still run.
std::vector<int> running_children(const std::string& name);

// Ends the process at once, as someone else than its parent would.
void kill_process(int pid);

// Runs a program of the machine that runs the tests (python3, curl), found
// on its search path, and waits for it: under Wine the Linux program.
// Its exit code, or -1 when it could not be started.
int run_host_program(const std::vector<std::string>& argv);

// The path as such a program names it (under Wine the Unix path).
std::string host_path(const std::filesystem::path& path);

// How many files and sockets this process holds open now (on Linux every
// descriptor it holds).
std::size_t open_handle_count();

} // namespace quillow::test
