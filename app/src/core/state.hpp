#pragma once
// The application state that lives from start-up to exit.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "file_server/server_handle.hpp"
#include "file_server/shares.hpp"
#include "platform/process.hpp"

namespace quillow {

// Set once, by the exit sequence; never cleared.
inline std::atomic<bool> EXITING{false};

struct TunnelEntry {
    // Which start put this entry here; a start or reader touches only its own.
    std::uint64_t start = 0;
    // Absent while the start that placed the entry is still under way.
    std::unique_ptr<platform::ChildProcess> child;
};

struct TunnelState {
    std::map<std::string, TunnelEntry> children;
    std::uint64_t next_start = 0;
};

struct ShareState {
    std::optional<ServerHandle> server;
    FileServerState files;
    std::map<std::string, std::string> tunnels; // sub-domain -> share tunnel key
    std::uint64_t tunnel_seq = 0;
};

} // namespace quillow
