#pragma once
// The shell's own services that the page may call ("plugin:NAME|CMD" once
// the manifest's grants allow it), routed through one table. Main thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/services.hpp"
#include "platform/process.hpp"
#include "shell/bridge.hpp"
#include "shell/manifest.hpp"
#include "shell/permission.hpp"

namespace quillow::shell {

// Forwards to the real launcher once the run-time it delivers on exists.
class ForwardingLauncher final : public platform::ProcessLauncher {
public:
    void set(std::unique_ptr<platform::ProcessLauncher> inner) { inner_ = std::move(inner); }
    std::expected<platform::SpawnedProcess, std::string>
    spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env) override {
        if (!inner_)
            return std::unexpected(std::string("the process launcher is not ready"));
        return inner_->spawn(program, args, env);
    }

private:
    std::unique_ptr<platform::ProcessLauncher> inner_;
};

// What the services act on: the window and its page, and the program's
// run-time. The window implements it.
class ServiceHost {
public:
    using Picked = std::optional<std::vector<std::filesystem::path>>;

    virtual ~ServiceHost() = default;
    virtual const AppManifest& manifest() const = 0;
    virtual std::string window_title() = 0;
    virtual MainWindow& main_window() = 0;
    // Events to the page's document, from any thread.
    virtual Emitter& events() = 0;
    // A listener of `event` in the page's document comes or goes; listen
    // gives its id.
    virtual std::uint64_t add_listener(const std::string& event) = 0;
    virtual void remove_listener(const std::string& event) = 0;
    // A picker of files (several) or of one folder; `done` on the main
    // thread, nullopt when cancelled.
    virtual void pick(bool folder, std::move_only_function<void(Picked)> done) = 0;
    virtual boost::asio::io_context& io() = 0;
    virtual platform::ProcessLauncher& launcher() = 0;
    // Answers `pending` on the main thread, from any thread.
    virtual Reply reply_for(std::shared_ptr<PageReply> pending) = 0;
};

// Runs one call that the grants allowed and answers it, at once or later.
// A service this shell does not have is answered "… is not available in
// this shell".
void call_service(ServiceHost& host, const ServiceCall& call, const nlohmann::json& args,
                  std::shared_ptr<PageReply> pending);

} // namespace quillow::shell
