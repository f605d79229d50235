#include "main/run.h"

#include <chrono>
#include <thread>
#include <vector>

#include "api/api.h"
#include "auth/auth.h"
#include "auth/card_links.h"
#include "auth/hashes.h"
#include "auth/shared_secrets.h"
#include "base/files.h"
#include "base/log.h"
#include "base/stop.h"
#include "cloudscan/cloudscan.h"
#include "directory/directory.h"
#include "directory/directory_sync.h"
#include "discover/discoverer.h"
#include "discover/makers.h"
#include "forward/printer.h"
#include "http/connections.h"
#include "http/server.h"
#include "installed/installed.h"
#include "ipp/pdf_counter.h"
#include "ipp/service.h"
#include "main/cli.h"
#include "main/health.h"
#include "main/search_sources.h"
#include "panel/panel.h"
#include "scan/email.h"
#include "scan/receiver.h"
#include "server/parts.h"
#include "platform/notify.h"
#include "status/poller.h"
#include "sync/portal_client.h"
#include "sync/syncer.h"
#include "tls/secure.h"

namespace tp {

namespace {
constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr auto kHeaderTimeout = std::chrono::seconds(15);
constexpr auto kFirstPullWithin = std::chrono::seconds(20);
constexpr auto kDirectoryReportWithin = std::chrono::seconds(120);

// Waits for the stop signal, then runs fn; ends early (without fn) when
// the watcher itself is stopped.
std::jthread onStop(std::stop_token stop, std::function<void()> fn) {
  return std::jthread([stop, fn = std::move(fn)](std::stop_token own) {
    waitUntilStop(EitherStop(stop, own).token());
    if (stop.stop_requested()) fn();
  });
}
// Cloud uploads' links: their grants through the portal client, their
// uploads through the program's HTTP client, until the run's stop signal.
CloudLink cloudLink(std::shared_ptr<PortalClient> portal, std::shared_ptr<const HttpClient> http, std::stop_token stop) {
  CloudLink link;
  link.portal.paired = [portal] { return portal->current().has_value(); };
  link.portal.get = [portal](std::stop_token st, const std::string& target, Duration limit) -> Result<CloudAnswer> {
    auto a = portal->doJson(PortalCtx{st}.within(limit), "GET", target, std::nullopt);
    if (!a) return a.error();
    return CloudAnswer{a->status, std::move(a->body), a->header("location")};
  };
  link.http = std::move(http);
  link.stop = std::move(stop);
  return link;
}

// The scan receiver's links to the rest of the program.
ScanHooks scanHooks(Server& s, CloudLink cloud) {
  ScanHooks h;
  h.cfg = [&s] { return s.cfg(); };
  h.email = [&s](const std::string& message, const UserCfg& person) {
    return deliverScan(s.cfg()->scan.relay, message, person);
  };
  h.cloud = [&s, cloud = std::move(cloud)](const std::vector<ScanFile>& files, const ScanDestination& dest) {
    ConfigPtr c = s.cfg();
    return uploadCloudScan(files, dest, {c->scan.graphBase, c->scan.driveUploadBase, c->scan.dropboxBase}, cloud);
  };
  return h;
}
}  // namespace

Result<std::unique_ptr<Server>> newServer(std::stop_token stop, ConfigPtr conf, const std::string& siteKey,
                                          std::vector<std::jthread>& tasks) {
  auto store = openStore(conf->spoolDir);
  if (!store) return store.error();
  auto cards = openCardLinks(conf->spoolDir);
  if (!cards) return cards.error();

  ServerParts parts;
  parts.config = std::make_shared<ConfigInForce>(conf);
  parts.store = std::move(store.value());
  parts.cards = std::move(cards.value());

  AuthOptions ao;
  ao.key = siteKey;
  ao.cfg = [config = parts.config] { return config->cfg(); };
  ao.cardLink = [links = parts.cards](const std::string& hash) { return links->lookup(hash); };
  parts.auth = std::make_shared<Auth>(std::move(ao));

  auto poller = std::make_shared<SNMPPoller>([config = parts.config] { return config->cfg(); });
  parts.status = poller;
  tasks.emplace_back([poller, stop] { poller->Run(stop); });

  auto srv = std::make_unique<Server>(std::move(parts), stop);
  srv->engine().start();
  return srv;
}

Status run(std::stop_token outer, const std::string& configPath) {
  // The run's own stop signal follows the caller's, and is raised when the
  // run ends for any reason, so every task it started ends with it.
  std::stop_source runStop;
  std::stop_callback follow(outer, [&runStop] { runStop.request_stop(); });
  std::stop_token stop = runStop.get_token();

  auto pairing = loadPortal(dirName(configPath));
  if (!pairing) {
    log::error("portal", {log::Attr(pairing.error())});
    return pairing.error();
  }
  const bool paired = pairing->has_value();

  // Paired but without a configuration file yet: start on the defaults and
  // pull the site's configuration below.
  bool noConfigYet = false;
  auto loaded = loadConfig(configPath);
  if (!loaded && loaded.error().kind() == ErrorKind::NotFound && paired) {
    Config empty;
    empty.path = configPath;
    Status st = empty.normalise();
    loaded = st ? Result<Config>(std::move(empty)) : Result<Config>(st.error());
    noConfigYet = st.ok();
  }
  if (!loaded) {
    log::error("config", {log::Attr(loaded.error())});
    return loaded.error();
  }
  auto conf = std::make_shared<const Config>(std::move(loaded.value()));
  warnSharedSecrets(*conf);

  auto siteKey = loadSiteKey(dirName(configPath));
  if (!siteKey) return siteKey.error();

  std::vector<std::jthread> tasks;  // joined before the server goes
  auto built = newServer(stop, conf, siteKey.value(), tasks);
  if (!built) return built.error();
  std::unique_ptr<Server> srv = std::move(built.value());

  // The portal client: one snapshot of the pairing for the portal link,
  // the printer search, the directory sync and cloud uploads, over the
  // program's one HTTP client.
  auto httpClient = std::make_shared<const HttpClient>();
  PortalClient::Options po;
  po.http = httpClient;
  auto portal = std::make_shared<PortalClient>(dirName(configPath), po);
  // The portal link. Card links made at the screen go to the portal first;
  // the hook is withdrawn before the syncer goes.
  Syncer::Options so;
  so.client = httpClient;
  so.portal = portal;
  Syncer syncer(*srv, configPath, so);
  srv->cards()->setRemote([&syncer](const std::string& hash, const std::string& user, bool replace,
                                  const KnownCards& known) { return syncer.cardLink(hash, user, replace, known); });
  struct DropRemote {
    CardLinks& cards;
    ~DropRemote() { cards.setRemote(nullptr); }
  } dropRemote{*srv->cards()};
  // The cached configuration never holds the directory's bind password:
  // only a full pull brings it back.
  if (paired && directoryLacksPassword(*conf)) syncer.forceFullPull();
  if (noConfigYet) {
    if (Status st = syncer.pull(PortalCtx{stop}.within(kFirstPullWithin)); !st)
      log::warn("Tarnwey Print: no configuration yet; retrying every minute", {log::Attr(st.error())});
  }
  // The printer search: at once, every 10 minutes and when the portal
  // asks, only while paired; network_search false keeps it to the queues
  // installed here. Declared before the guard that stops and joins the
  // tasks, so it outlives its loop.
  compileMakerPatterns();
  compileInstalledPatterns();
  Discoverer discoverer(
      thisComputer(),
      {.paired = [portal] { return portal->current().has_value(); },
       .discoverNow = [s = srv.get()] { return s->cfg()->discoverNow; },
       .networkSearch = [s = srv.get()] { return s->cfg()->networkSearch; },
       .post = [portal](std::stop_token st, Duration limit, const std::string& json) {
         return portal->postJSON(PortalCtx{st}.within(limit), "/api/print-server/discovered", json, true);
       }},
      {});
  // The directory's people go to the portal hourly and on request.
  DirectorySync::Hooks directoryHooks;
  directoryHooks.cfg = [&srv] { return srv->cfg(); };
  directoryHooks.paired = [portal] { return portal->current().has_value(); };
  directoryHooks.post = [portal, stop](std::string_view json) {
    return portal->postJSON(PortalCtx{stop}.within(kDirectoryReportWithin), "/api/print-server/directory", json, true);
  };
  directoryHooks.forceFullPull = [&syncer] { syncer.forceFullPull(); };
  directoryHooks.event = [&srv](const std::string& kind, const std::string& detail) { srv->auth()->event(kind, detail); };
  DirectorySync directorySync(std::move(directoryHooks));
  struct StopTasks {
    std::stop_source& src;
    std::vector<std::jthread>& tasks;
    ~StopTasks() {
      src.request_stop();
      tasks.clear();
    }
  } stopTasks{runStop, tasks};
  tasks.emplace_back([&syncer, stop] { syncer.Run(stop); });
  tasks.emplace_back([&discoverer, stop] { discoverer.Run(stop); });
  tasks.emplace_back([&directorySync, stop] { directorySync.Run(stop); });

  // A password that no configured person matches is tried against the
  // directory in force, if any; so is the holder of a card linked by
  // someone known only from the directory.
  auto directoryInForce = [&srv]() -> std::optional<DirectoryCfg> {
    ConfigPtr c = srv->cfg();
    return c ? effectiveDirectory(*c) : std::nullopt;
  };
  srv->auth()->setDirectory([directoryInForce](const std::string& user, const std::string& password) {
    std::optional<DirectoryCfg> d = directoryInForce();
    return d ? directoryLogin(user, password, *d) : Result<DirectoryUser>(Error("directory sign-in failed"));
  });
  srv->auth()->setDirectoryLookup([directoryInForce](const std::string& user) {
    std::optional<DirectoryCfg> d = directoryInForce();
    return d ? directoryLookup(user, *d) : Result<DirectoryUser>(Error("not in the directory"));
  });

  // The page counting processes end with the run, after the last request
  // handler: the engine, declared below, stops first.
  struct EndPageCounters {
    ~EndPageCounters() { PdfCounterPool::shared().stop(); }
  } endPageCounters;

  // One router serves both listeners.
  auto router = std::make_shared<http::Router>();
  for (Status st : {registerIppRoutes(*router, *srv), registerApiRoutes(*router, *srv), registerPanelRoutes(*router),
                    registerHealthRoutes(*router, *srv)}) {
    if (!st) return st.error();
  }
  // Every idle connection holds a descriptor: take all the system allows.
  if (auto fds = http::raiseDescriptorLimit()) {
    log::info("descriptor limit", {{"open_files", *fds}, {"max_connections", http::connectionCapFor(*fds)}});
  } else {
    log::warn("descriptor limit", {log::Attr(fds.error())});
  }
  http::Engine::Options eo;
  eo.maxPerAddress = static_cast<size_t>(conf->maxConnectionsPerAddress > 0 ? conf->maxConnectionsPerAddress
                                                                            : kConnectionsPerAddress);
  auto engine = std::make_shared<http::Engine>(eo);
  struct StopEngine {
    std::shared_ptr<http::Engine> e;
    ~StopEngine() { e->stop(); }
  } stopEngine{engine};

  std::unique_ptr<SecureListener> secure = startSecure(*srv, router, engine);

  http::ServerOptions opts;
  opts.listen = conf->listen;
  opts.headerTimeout = kHeaderTimeout;
  http::Server plain(router, opts, engine);
  if (Status st = plain.listen(); !st) {
    log::error("http", {log::Attr(st.error())});
    return st.error();
  }
  std::jthread watcher = onStop(stop, [&plain] { (void)plain.shutdown(kShutdownGrace); });

  // The scan receiver, when an address is set; its failure leaves the rest
  // running. It ends with the run's stop signal or when run returns.
  std::jthread scanReceiver;
  if (!conf->scan.smtpListen.empty()) {
    scanReceiver = std::jthread([hooks = scanHooks(*srv, cloudLink(portal, httpClient, stop)), stop, engine](std::stop_token own) {
      EitherStop ends(stop, own);
      if (Status st = runScanSMTP(hooks, ends.token(), engine); !st) {
        log::error("scan receiver stopped", {log::Attr(st.error())});
      }
    });
  }

  log::info("Tarnwey Print started", {{"version", kVersion},
                                      {"listen", conf->listen},
                                      {"queues", conf->queues.size()},
                                      {"printers", conf->printers.size()}});
  notifyReady("serving on " + plain.address());

  Status served = plain.serve();
  watcher.request_stop();
  watcher.join();
  scanReceiver = {};
  secure.reset();
  if (!served) {
    log::error("http", {log::Attr(served.error())});
    return served.error();
  }
  return {};
}

}  // namespace tp
