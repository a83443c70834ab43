#include "platform/socket_send.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <pthread.h>
#include <thread>

#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace quillow::platform {
namespace {

namespace asio = boost::asio;

bool sigpipe_blocked_here() {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGPIPE) == 1;
}

bool sigpipe_pending_here() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// A zero-copy send to a peer that reset the connection fails as an error,
// never as SIGPIPE, whether or not the thread keeps the signal blocked; a
// thread that does not keeps its mask as it was and nothing pending.
TEST(SocketSend, AFileSentToAPeerThatWentAwayRaisesNoSignal) {
    test::TempDir dir("quillow-send");
    {
        std::ofstream out(dir.path() / "body", std::ios::binary);
        out << std::string(1 << 20, 'x');
    }
    auto file = File::open(dir.path() / "body").value();
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept blocked" : "default mask");
        std::thread([&] {
            test::LoopbackPair pair;
            pair.client.set_option(asio::socket_base::linger(true, 0));
            pair.client.close(); // a reset
            if (kept)
                keep_sigpipe_blocked_on_this_thread();
            bool failed = false;
            // The first send may still be taken before the reset is seen.
            for (int i = 0; i < 100 && !failed; ++i) {
                auto r =
                    send_file_range(native_socket(pair.server.native_handle()), *file, 0, 1 << 20);
                failed = !r.has_value();
            }
            EXPECT_TRUE(failed);
            EXPECT_EQ(sigpipe_blocked_here(), kept);
            if (!kept) {
                EXPECT_FALSE(sigpipe_pending_here());
            }
        }).join();
    }
}

} // namespace
} // namespace quillow::platform
