#pragma once
// The handle of a running local file server, as the core stores it.
#include <functional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace quillow {

// The server task: cancel() ends serving at once; dropping it lets the task run on.
class ServerTask {
public:
    ServerTask() = default;
    explicit ServerTask(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    void cancel() {
        if (cancel_)
            std::exchange(cancel_, nullptr)();
    }

private:
    std::function<void()> cancel_;
};

// One-shot sender: send() or dropping it unsent starts the graceful shutdown.
class ShutdownSender {
public:
    ShutdownSender() = default;
    explicit ShutdownSender(std::function<void()> fire) : fire_(std::move(fire)) {}
    ShutdownSender(ShutdownSender&& o) noexcept : fire_(std::exchange(o.fire_, nullptr)) {}
    ShutdownSender& operator=(ShutdownSender&& o) noexcept {
        send();
        fire_ = std::exchange(o.fire_, nullptr);
        return *this;
    }
    ~ShutdownSender() { send(); }
    void send() {
        if (fire_)
            std::exchange(fire_, nullptr)();
    }

private:
    std::function<void()> fire_;
};

struct ServerHandle {
    boost::asio::ip::tcp::endpoint addr;
    ServerTask task;
    ShutdownSender shutdown;
};

} // namespace quillow
