/*
 * Builds a child's command line one argument at a time, bare when nothing needs quoting, otherwise
 * in quotes with backslashes doubled wherever a quote follows them.
 */
#include "platform/windows/command_line.hpp"

namespace quillow::platform {

void append_quoted(std::wstring& line, std::wstring_view arg, Quoting quoting) {
    if (!line.empty())
        line += L' ';
    if (quoting == Quoting::as_needed && !arg.empty() &&
        arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes double only before a quote, which is escaped itself.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

} // namespace quillow::platform
