#include "platform/process.hpp"

namespace quillow::platform {

namespace {
// Stand-in until the real launcher lands.
class UnavailableLauncher final : public ProcessLauncher {
public:
    std::expected<SpawnedProcess, std::string>
    spawn(const std::string&, const std::vector<std::string>&,
          const std::vector<std::pair<std::string, std::string>>&) override {
        return std::unexpected(std::string("process launcher not available"));
    }
};
} // namespace

std::unique_ptr<ProcessLauncher> make_process_launcher(boost::asio::any_io_executor) {
    return std::make_unique<UnavailableLauncher>();
}

} // namespace quillow::platform
