#pragma once
// The event queue of one child and the threads that fill it, shared by the
// process launchers of every system: their reader and waiter threads push,
// the consumer awaits next(). Only starting, waiting for, ending and reading
// from a child is each system's own. Their place among the program's threads
// and locks: docs/threads.md.
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/line_splitter.hpp"
#include "platform/process.hpp"

namespace quillow::platform::detail {

namespace asio = boost::asio;

using Handler = asio::any_completion_handler<void(std::optional<ProcessEvent>)>;

// A waiting consumer and the executor it resumes on. Only ever constructed
// by move, never assigned: assigning a completion handler recurses for ever
// in this Boost version.
struct Waiter {
    Handler handler;
    asio::any_io_executor executor;
};

class EventQueue;

// The queues of one io_context. Its shutdown must stop every delivery: after
// it nothing may be posted to the context, and a waiting consumer (which
// holds its queue) must be let go or the two keep each other alive.
struct QueueRegistry {
    std::mutex mutex;
    bool shut = false;
    std::set<EventQueue*> queues;
};

class EventService final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit EventService(asio::execution_context& context)
        : asio::execution_context::service(context), registry_(std::make_shared<QueueRegistry>()) {}

    std::shared_ptr<QueueRegistry> registry() const { return registry_; }

private:
    void shutdown() override;

    std::shared_ptr<QueueRegistry> registry_;
};

class EventQueue final : public ProcessEvents, public std::enable_shared_from_this<EventQueue> {
public:
    EventQueue(asio::any_io_executor executor, std::shared_ptr<QueueRegistry> registry)
        : executor_(std::move(executor)), registry_(std::move(registry)) {
        std::lock_guard lock(registry_->mutex);
        if (registry_->shut)
            shut_ = true;
        registry_->queues.insert(this);
    }

    ~EventQueue() override {
        std::lock_guard lock(registry_->mutex);
        registry_->queues.erase(this);
    }

    asio::awaitable<std::optional<ProcessEvent>> next() override {
        return asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::optional<ProcessEvent>)>(
            [this](auto handler) {
                asio::any_io_executor resume = asio::get_associated_executor(handler, executor_);
                wait(Waiter{Handler(std::move(handler)), std::move(resume)});
            },
            asio::use_awaitable);
    }

    // From the reader and waiter threads.
    void push(ProcessEvent event) {
        std::lock_guard lock(mutex_);
        if (shut_)
            return;
        if (event.kind == ProcessEvent::Kind::Terminated)
            ended_ = true;
        if (waiter_) {
            std::optional<Waiter> waiter(std::move(waiter_));
            waiter_.reset();
            deliver(std::move(*waiter), std::move(event));
            return;
        }
        events_.push_back(std::move(event));
    }

    // The io_context is going away. The returned waiter must be destroyed
    // without any lock held: that may destroy the consumer and this queue.
    std::optional<Waiter> shut_down() {
        std::lock_guard lock(mutex_);
        shut_ = true;
        events_.clear();
        std::optional<Waiter> waiter(std::move(waiter_));
        waiter_.reset();
        return waiter;
    }

private:
    void wait(Waiter handler) {
        // Once a delivery is posted the consumer may run at once on another
        // thread and let go of the queue: keep it until the lock is released.
        std::shared_ptr<EventQueue> self = shared_from_this();
        std::optional<Waiter> dropped;
        std::lock_guard lock(mutex_);
        if (shut_) {
            dropped.emplace(std::move(handler));
            return;
        }
        if (!events_.empty()) {
            ProcessEvent event = std::move(events_.front());
            events_.pop_front();
            deliver(std::move(handler), std::move(event));
            return;
        }
        if (ended_) {
            deliver(std::move(handler), std::nullopt);
            return;
        }
        waiter_.emplace(std::move(handler));
    }

    // Under mutex_, so that a shutdown cannot slip in between the check of
    // shut_ and the post.
    void deliver(Waiter waiter, std::optional<ProcessEvent> event) {
        asio::post(waiter.executor,
                   [handler = std::move(waiter.handler), event = std::move(event)]() mutable {
                       std::move(handler)(std::move(event));
                   });
    }

    asio::any_io_executor executor_;
    std::shared_ptr<QueueRegistry> registry_;
    std::mutex mutex_;
    std::deque<ProcessEvent> events_;
    std::optional<Waiter> waiter_;
    bool ended_ = false;
    bool shut_ = false;
};

inline void EventService::shutdown() {
    std::vector<std::optional<Waiter>> dropped;
    {
        std::lock_guard lock(registry_->mutex);
        registry_->shut = true;
        for (EventQueue* queue : registry_->queues)
            dropped.push_back(queue->shut_down());
    }
    dropped.clear();
}

// The registry of the io_context behind `executor`.
inline std::shared_ptr<QueueRegistry> event_registry(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    return asio::use_service<EventService>(context).registry();
}

// Pushes every line of `bytes` as an event of `kind`.
inline void push_lines(EventQueue& queue, ProcessEvent::Kind kind, std::vector<std::string> lines) {
    for (auto& line : lines)
        queue.push(ProcessEvent{kind, std::move(line), std::nullopt});
}

// Reads the next bytes of one of the child's output pipes into `buf`: 0 at the
// stream's end, else the system's error text. Owns the pipe end, which closes
// when the reader is done with it.
using ReadPipe =
    std::move_only_function<std::expected<std::size_t, std::string>(char* buf, std::size_t len)>;
// Waits until the child has ended: its exit code, absent when it cannot be
// told, else the system's error text.
using WaitChild = std::move_only_function<std::expected<std::optional<int>, std::string>()>;

// What the launchers of every system keep: where programs are looked up and
// the queues' registry of the launcher's io_context.
class LauncherBase : public ProcessLauncher {
public:
    LauncherBase(asio::any_io_executor executor, std::optional<std::filesystem::path> program_dir)
        : executor_(std::move(executor)), program_dir_(std::move(program_dir)),
          registry_(event_registry(executor_)) {}

protected:
    // The folder the programs are in: the one given for tests, else the
    // executable's own.
    std::expected<std::filesystem::path, std::string> program_folder() const;

    // Hands out a child just started, with a reader per output pipe and a
    // waiter that, once the child has ended, joins the readers and only then
    // pushes Terminated, so the end always follows the last line. When a
    // thread cannot be started, `end_child` ends and reaps the child, so that
    // nothing is left behind and the readers already running come to the end
    // of their pipes; they are joined before the error returns.
    std::expected<SpawnedProcess, std::string>
    launched(std::unique_ptr<ChildProcess> child, ReadPipe out, ReadPipe err, WaitChild wait,
             std::move_only_function<void()> end_child) const;

private:
    asio::any_io_executor executor_;
    std::optional<std::filesystem::path> program_dir_;
    std::shared_ptr<QueueRegistry> registry_;
};

// The launcher of this system, behind both forms of make_process_launcher.
std::unique_ptr<ProcessLauncher>
make_system_launcher(asio::any_io_executor executor,
                     std::optional<std::filesystem::path> program_dir);

} // namespace quillow::platform::detail
