/*
 * Hands control to the shell's run; falling off main returns zero.
 */
#include "shell/run.hpp"

int main() {
    quillow::shell::run();
}
