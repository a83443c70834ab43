// Named pipes, sockets and device nodes: Linux entries that are no regular
// files and are never archived.
#include "archive/zip_collect.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "archive/zip_collect_util.hpp"
#include "zip_test_util.hpp"

namespace quillow {
namespace {

namespace fs = std::filesystem;
using testing::canon;
using testing::collect;
using testing::folder_item;
using testing::names;
using testing::readers_accept;
using testing::refusal;
using testing::state_with;
using testing::TempDir;
using testing::write_and_drain;
using testing::write_file;

void make_socket(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating null must both fit in sun_path, so the length has to stay below
    // its size before strcpy.
    ASSERT_LT(p.native().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, p.c_str());
    // Binding leaves a socket file at the path, and it stays after close, which is all the tests
    // need.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// A named pipe, a socket and, where we may make one, a device node like /dev/zero.
void make_special_files(const fs::path& dir) {
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    make_socket(dir / "socket");
    // Making a character device needs privileges, and a failure only leaves "zero" missing. The
    // tests below still hold then: a missing "zero" is refused with the same message and is left
    // out of a folder as well.
    if (::mknod((dir / "zero").c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0)
        std::cerr << "no device node here: " << std::strerror(errno) << "\n";
}

TEST(CollectZipEntriesPosix, ASelectedPipeSocketOrDeviceIsRefused) {
    TempDir t;
    fs::path root = t.path() / "r";
    make_special_files(root);
    // Only regular files are archived: the rest has no size to describe.
    for (const char* name : {"socket", "pipe", "zero"}) {
        // The path is passed as it is, not through canon; the name is what the refusal reports,
        // and false selects the item as a file.
        SelectedItem item{canon(root), root / name, "", name, "s1", false};
        EXPECT_EQ(refusal(collect({item}, state_with({"s1"}))),
                  std::string("selection: недоступно: ") + name)
            << name;
    }
}

TEST(CollectZipEntriesPosix, DevicesPipesAndSocketsInAFolderAreLeftOut) {
    TempDir t;
    fs::path root = t.path() / "r";
    write_file(root / "a.txt", "a");
    make_special_files(root);
    make_special_files(root / "sub");
    // The link to the pipe is left out as well, and so is everything in sub, which stays in the
    // archive only as an empty folder.
    fs::create_symlink(root / "pipe", root / "link-to-pipe");
    auto r = collect({folder_item(root, "r")}, state_with({"s1"}));
    ASSERT_TRUE(r) << refusal(r);
    EXPECT_EQ(names(*r), (std::vector<std::string>{"r/", "r/a.txt", "r/sub/"}));
    const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
        {"r/", std::nullopt}, {"r/a.txt", "a"}, {"r/sub/", std::nullopt}};
    EXPECT_TRUE(readers_accept(write_and_drain(std::move(*r)).bytes(), &want));
}

} // namespace
} // namespace quillow
