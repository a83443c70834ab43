#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it at the end of the scope. Its path is canonical, as share roots are.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/fs.hpp"

namespace quillow::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quillow-test") {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::filesystem::path candidate =
                std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(random()));
            std::error_code ec;
            if (!std::filesystem::create_directory(candidate, ec))
                continue;
            auto canonical = platform::canonical_path(candidate);
            if (!canonical)
                std::abort();
            path_ = *canonical;
            return;
        }
        std::abort();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace quillow::test
