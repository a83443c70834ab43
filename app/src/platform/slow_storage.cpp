#include "platform/slow_storage.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace quillow::platform {

namespace {

// A hook for tests only, so it is the process's: the calls it slows down have
// no owner to hang it on.
struct SlowStorage {
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::filesystem::path::string_type prefix; // the folder with a trailing separator
    std::chrono::milliseconds delay{0};
    bool reads_only = false;
    unsigned generation = 0;
    std::size_t waiters = 0;
};

SlowStorage& hook() {
    static SlowStorage h;
    return h;
}

} // namespace

void simulate_slow_storage(const std::filesystem::path& folder, std::chrono::milliseconds delay,
                           bool reads_only) {
    SlowStorage& h = hook();
    {
        std::lock_guard lock(h.mutex);
        h.prefix = folder.empty() ? std::filesystem::path::string_type() : (folder / "").native();
        h.delay = delay;
        h.reads_only = reads_only;
        ++h.generation;
        h.on.store(!folder.empty());
    }
    h.changed.notify_all();
}

std::size_t slow_storage_waiters() {
    SlowStorage& h = hook();
    std::lock_guard lock(h.mutex);
    return h.waiters;
}

bool on_slow_storage(const std::filesystem::path::value_type* path) {
    SlowStorage& h = hook();
    if (!h.on.load(std::memory_order_relaxed))
        return false;
    std::lock_guard lock(h.mutex);
    if (h.prefix.empty())
        return false;
    // The folder itself too: what is opened through it lies below it.
    std::basic_string_view at(path), below(h.prefix);
    return at.starts_with(below) || at == below.substr(0, below.size() - 1);
}

void wait_for_slow_storage(SlowStep step) {
    SlowStorage& h = hook();
    std::unique_lock lock(h.mutex);
    if (h.prefix.empty() || (step == SlowStep::open && h.reads_only))
        return;
    unsigned generation = h.generation;
    ++h.waiters;
    h.changed.wait_for(lock, h.delay, [&] { return h.generation != generation; });
    --h.waiters;
}

} // namespace quillow::platform
