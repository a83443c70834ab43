// The program with its window open to WebKitWebDriver, for the window tests.
#include "shell/run.hpp"

int main() {
    quillow::shell::run_for_automation();
}
