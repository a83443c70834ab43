#pragma once
// The two commands that feed the page's share table: everything it shows,
// and the download counters alone. Both run on the main thread.
#include "core/dispatcher.hpp"

namespace quillow {

class App;

// {"browse_enabled","browse_id","subdomain","items","sizes"} in this order.
// Draws the browse id on first need (shares exist and browsing is on).
// Holds ShareState for the whole call, folder walks included; all walks of
// one call together read at most SIZE_WALK_BUDGET entries. Error: the text of
// a failed id draw; nothing is stored then.
CommandResult list_shares(App& app);

// {share id: downloads, ...}; {} without shares. No disk work.
CommandResult share_counters(App& app);

} // namespace quillow
