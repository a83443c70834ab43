#pragma once
// The command line of a program that we start, for the Windows code and for
// the tests that start programs themselves.
#include <string>
#include <string_view>

namespace quillow::platform {

enum class Quoting {
    as_needed,
    // Every argument in quotes, as the tests give them to Linux programs
    // that they start through Wine.
    always,
};

// Appends `arg` to `line`, after a space unless `line` is empty, so that the
// C runtime's command-line parser reads it back as one argument.
void append_quoted(std::wstring& line, std::wstring_view arg, Quoting quoting = Quoting::as_needed);

} // namespace quillow::platform
