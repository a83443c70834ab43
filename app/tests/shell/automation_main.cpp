// The program with its window open to WebKitWebDriver, for the window tests.
// QUILLOW_TEST_TRUST_CERTIFICATE="HOST=PEM" makes the web view accept a
// test's own certificate for HOST, so that a fake service can stand at a
// real address.
#include <cstdlib>
#include <string>
#include <utility>

#include "shell/run.hpp"

int main() {
    quillow::shell::ShellOptions options;
    if (const char* trust = std::getenv("QUILLOW_TEST_TRUST_CERTIFICATE")) {
        std::string text(trust);
        if (auto eq = text.find('='); eq != std::string::npos)
            options.trusted_certificate = {text.substr(0, eq), text.substr(eq + 1)};
    }
    quillow::shell::run_for_automation(std::move(options));
}
