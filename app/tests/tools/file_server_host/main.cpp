// Runs the real file server in a process of its own for the HTTP tests, with
// a share registry that the test fills over stdin. One command per line, one
// answer line each:
//   share <id> <path>       register a share of the path (canonicalised) -> ok | error
//   remove <id>             drop the share, then stop the server if idle -> ok
//   start                   start_file_server -> port <n> | error <text>
//   stop                    stop_server_if_idle -> ok
//   cancel                  the exit sequence's stop: send and cancel -> ok
//   exiting                 set EXITING -> ok
//   browse <id|-> <on|off>  the browse id and flag -> ok
//   counts                  download counts as "<id>=<n>" separated by spaces
//   zips                    ZIP writers not ended and waiting for room -> live <n> blocked <m>
//   threads                 -> workers <n> blocking <m> spares <k> (n: run-time threads
//                           and lanes; k: the most spare threads beside the pool)
//   limits <idle> <header> <stall>  the connections' time-outs in ms, before start -> ok
//   handles                 handles (descriptors) the process holds open -> <n>
//   hold <path>             keep the file open without read sharing until the
//                           end -> ok | error (where the system has no such lock)
// End of input stops everything and ends the process.
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/app_threads.hpp"
#include "core/guarded.hpp"
#include "core/server_life.hpp"
#include "core/state.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/spare_threads.hpp"

#include "support/system.hpp"

using namespace quillow;

int main() {
    // Sized and started as the application's own.
    AppThreads threads;
    Runtime rt = threads.runtime();
    Guarded<ShareState> state;
    std::vector<std::shared_ptr<void>> held;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "share") {
            std::string id, path;
            in >> id;
            std::getline(in >> std::ws, path);
            auto canonical = platform::canonical_path(platform::path_from_utf8(path));
            auto md = canonical ? platform::metadata(*canonical)
                                : std::unexpected(std::string("missing"));
            if (!canonical || !md) {
                std::cout << "error cannot share" << std::endl;
                continue;
            }
            Share s;
            s.id = id;
            s.name = platform::path_to_utf8(canonical->filename());
            s.path = *canonical;
            s.is_dir = md->is_dir;
            if (!s.is_dir)
                s.size = md->size;
            s.subdomain = "test";
            FileServerState files = state.lock()->files;
            insert_share(*files.shares, std::move(s));
            std::cout << "ok" << std::endl;
        } else if (cmd == "remove") {
            std::string id;
            in >> id;
            FileServerState files = state.lock()->files;
            remove_share_by_id(files, id);
            stop_server_if_idle(state);
            std::cout << "ok" << std::endl;
        } else if (cmd == "start") {
            auto port = start_file_server(state, rt);
            if (port)
                std::cout << "port " << *port << std::endl;
            else
                std::cout << "error " << port.error() << std::endl;
        } else if (cmd == "stop") {
            stop_server_if_idle(state);
            std::cout << "ok" << std::endl;
        } else if (cmd == "cancel") {
            stop_server_now(state);
            std::cout << "ok" << std::endl;
        } else if (cmd == "exiting") {
            EXITING.exchange(true);
            std::cout << "ok" << std::endl;
        } else if (cmd == "browse") {
            std::string id, flag;
            in >> id >> flag;
            FileServerState files = state.lock()->files;
            files.browse_enabled->store(flag == "on");
            std::lock_guard lock(files.browse_id->mutex);
            if (id == "-")
                files.browse_id->id.reset();
            else
                files.browse_id->id = id;
            std::cout << "ok" << std::endl;
        } else if (cmd == "counts") {
            FileServerState files = state.lock()->files;
            std::string out;
            for (const auto& [id, n] : download_counts(*files.shares))
                out += id + "=" + std::to_string(n) + " ";
            std::cout << out << std::endl;
        } else if (cmd == "zips") {
            std::cout << "live " << threads.zip_writers.live() << " blocked "
                      << threads.zip_writers.waiting() << std::endl;
        } else if (cmd == "hold") {
            std::string path;
            std::getline(in >> std::ws, path);
            auto hold = test::hold_without_read_sharing(platform::path_from_utf8(path));
            if (!hold) {
                std::cout << "error cannot hold" << std::endl;
                continue;
            }
            held.push_back(std::move(hold));
            std::cout << "ok" << std::endl;
        } else if (cmd == "handles") {
            std::cout << test::open_handle_count() << std::endl;
        } else if (cmd == "limits") {
            long idle = 0, header = 0, stall = 0;
            in >> idle >> header >> stall;
            threads.connection_limits.idle_timeout = std::chrono::milliseconds(idle);
            threads.connection_limits.header_timeout = std::chrono::milliseconds(header);
            threads.connection_limits.send_stall_timeout = std::chrono::milliseconds(stall);
            std::cout << "ok" << std::endl;
        } else if (cmd == "threads") {
            std::cout << "workers " << threads.workers.size() + threads.lanes.size() << " blocking "
                      << default_blocking_threads() << " spares "
                      << platform::SpareThreads::MAX_SPARES << std::endl;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }

    stop_server_now(state);
    threads.stop_and_join();
    return 0;
}
