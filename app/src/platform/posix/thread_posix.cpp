/*
 * Runs `work` on a new thread with the given stack size and blocks until it has finished.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include "platform/os_error.hpp"

namespace quillow::platform {

namespace {
void* run_work(void* arg) {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
}
} // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::function<void()> work) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0)
        return std::unexpected(os_error_text(e));
    int e = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    // If the stack size is refused, no thread is created, but the attributes are still destroyed
    // and the error is returned.
    if (e == 0)
        e = pthread_create(&thread, &attr, run_work, &work);
    pthread_attr_destroy(&attr);
    if (e != 0)
        return std::unexpected(os_error_text(e));
    // The join is required: the thread holds a pointer to the local `work`.
    pthread_join(thread, nullptr);
    return {};
}

} // namespace quillow::platform
