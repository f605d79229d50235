/*
 * Assembles the server from its parts and drives the app through one run. The callbacks of the
 * store, sign-in and poller share one configuration holder and ask it at each call, so they see
 * the settings then in force.
 */
#include "main/run.h"

#include <memory>
#include <utility>

#include "auth/auth.h"
#include "auth/card_links.h"
#include "main/app.h"
#include "server/parts.h"
#include "status/poller.h"

namespace tp {

Result<std::unique_ptr<Server>> newServer(std::stop_token stop, ConfigPtr conf, const std::string& siteKey,
                                          std::vector<std::jthread>& tasks) {
  ServerParts parts;
  parts.config = std::make_shared<ConfigInForce>(conf);
  Store::Options so;
  // The setting in force when each document begins.
  so.seal = [config = parts.config] { return config->cfg()->spoolEncryption; };
  auto store = openStore(conf->spoolDir, std::move(so));
  if (!store) return store.error();
  auto cards = openCardLinks(conf->spoolDir);
  if (!cards) return cards.error();

  parts.store = std::move(store.value());
  parts.cards = std::move(cards.value());

  AuthOptions ao;
  ao.key = siteKey;
  ao.cfg = [config = parts.config] { return config->cfg(); };
  ao.cardLink = [links = parts.cards](const std::string& hash) { return links->lookup(hash); };
  parts.auth = std::make_shared<Auth>(std::move(ao));

  auto poller = std::make_shared<SNMPPoller>([config = parts.config] { return config->cfg(); });
  parts.status = poller;
  // The lambda takes no stop token from its thread: only `stop` reaches the loop, so the caller
  // must raise it before joining the tasks.
  tasks.emplace_back([poller, stop] { poller->Run(stop); });

  auto srv = std::make_unique<Server>(std::move(parts), stop);
  srv->engine().start();
  return srv;
}

Status run(std::stop_token outer, const std::string& configPath, const ConfigRules& rules) {
  App app(std::move(outer), configPath, rules);
  Status st = app.start();
  if (st) st = app.serve();
  // Runs after a failed start() too, undoing the phases that had begun; st still holds the error
  // to return.
  app.stop();
  return st;
}

}  // namespace tp
