// Running the print server: the App (main/app.h) starts the units in its
// list of phases, serves until the stop signal and stops them in reverse;
// newServer builds the hub it starts them on.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "server/server.h"

namespace tp {

// Runs the server until the stop signal: builds the App, starts it, serves
// and stops it. Returns success after a clean stop; an error (logged here
// first) when it cannot start: a bad or missing configuration ("config",
// checked under `rules`), a store that does not open, an HTTP address that
// cannot be bound ("http").
Status run(std::stop_token stop, const std::string& configPath, const ConfigRules& rules);

// Builds the Server on a normalised configuration and the site key: opens
// the job store and the card links, makes sign-in, the printer status
// poller and the release engine, and starts the background tasks (the
// poller's loop goes into `tasks`, the expiry sweep into the server), all
// ending with `stop`. Raise `stop` before `tasks` and the server go.
Result<std::unique_ptr<Server>> newServer(std::stop_token stop, ConfigPtr conf, const std::string& siteKey,
                                          std::vector<std::jthread>& tasks);

}  // namespace tp
