#include <cstdio>

int main() {
    std::fputs(
        "quillow-gui: the window is not built yet; the backend runs under the headless driver.\n",
        stderr);
    return 2;
}
