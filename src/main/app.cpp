#include "main/app.h"

#include <chrono>
#include <cstdlib>
#include <utility>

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
#include "dnssd/announcer.h"
#include "http/connections.h"
#include "http/server.h"
#include "installed/installed.h"
#include "ipp/pdf_counter.h"
#include "ipp/service.h"
#include "main/cli.h"
#include "main/health.h"
#include "main/search_sources.h"
#include "main/run.h"
#include "panel/panel.h"
#include "platform/notify.h"
#include "scan/email.h"
#include "scan/receiver.h"
#include "server/server.h"
#include "spool/document.h"
#include "spool/key.h"
#include "sync/portal_client.h"
#include "sync/portal_file.h"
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
std::jthread onStopSignal(std::stop_token stop, std::function<void()> fn) {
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

// The phases, in the order they start; they stop in reverse.
const App::Phase App::kPhases[] = {
    {"pairing", &App::startPairing},
    {"configuration", &App::startConfiguration},
    {"site key", &App::startSiteKey},
    // Before the store: every document is written and read with it.
    {"spool key", &App::startSpoolKey},
    // The hub: the store, the card links, sign-in, the printer status
    // poller and the release engine. Everything below holds on to it.
    {"server", &App::startServer},
    // The portal link before the printer search and the directory sync:
    // the directory sync asks it for full pulls.
    {"portal link", &App::startPortalLink},
    {"printer search", &App::startPrinterSearch},
    {"directory sync", &App::startDirectorySync},
    // The loops start once the objects they run on exist, and are joined
    // before any of those objects goes.
    {"background loops", &App::startLoops},
    // The page counting processes end after the last request handler: the
    // engine, started after them, stops first.
    {"routes", &App::startRoutes},
    {"engine", &App::startEngine},
    {"listeners", &App::startListeners},
    // The queues are announced once they can be reached, and withdrawn
    // before the listeners close.
    {"announcements", &App::startAnnouncements},
    // Last: its failure leaves the rest running.
    {"scan receiver", &App::startScanReceiver},
};

App::App(std::stop_token outer, std::string configPath, ConfigRules rules)
    : configPath_(std::move(configPath)),
      rules_(std::move(rules)),
      // The run's own stop signal follows the caller's.
      follow_(std::move(outer), [this] { runStop_.request_stop(); }) {}

App::~App() { stop(); }

void App::onStop(std::function<void()> step) { stopSteps_.push_back(std::move(step)); }

void App::endTasks() {
  runStop_.request_stop();
  tasks_.clear();
}

Status App::start() {
  for (const Phase& phase : kPhases) {
    if (Status st = (this->*phase.start)(); !st) return st;
  }
  log::info("Tarnwey Print started", {{"version", kVersion},
                                      {"listen", conf_->listen},
                                      {"queues", conf_->queues.size()},
                                      {"printers", conf_->printers.size()}});
  notifyReady("serving on " + plain_->address());
  return {};
}

Status App::serve() {
  Status served = plain_->serve();
  if (!served) log::error("http", {log::Attr(served.error())});
  return served;
}

void App::stop() {
  if (stopped_) return;
  stopped_ = true;
  while (!stopSteps_.empty()) {
    std::function<void()> step = std::move(stopSteps_.back());
    stopSteps_.pop_back();
    step();
  }
}

Status App::startPairing() {
  auto pairing = loadPortal(dirName(configPath_));
  if (!pairing) {
    log::error("portal", {log::Attr(pairing.error())});
    return pairing.error();
  }
  paired_ = pairing->has_value();
  return {};
}

Status App::startConfiguration() {
  // Paired but without a configuration file yet: start on the defaults and
  // pull the site's configuration with the portal link.
  auto loaded = loadConfig(configPath_, rules_);
  if (!loaded && loaded.error().kind() == ErrorKind::NotFound && paired_) {
    Config empty;
    empty.path = configPath_;
    Status st = empty.normalise(rules_);
    loaded = st ? Result<Config>(std::move(empty)) : Result<Config>(st.error());
    noConfigYet_ = st.ok();
  }
  if (!loaded) {
    log::error("config", {log::Attr(loaded.error())});
    return loaded.error();
  }
  conf_ = std::make_shared<const Config>(std::move(loaded.value()));
  warnSharedSecrets(*conf_);
  return {};
}

Status App::startSiteKey() {
  auto key = loadSiteKey(dirName(configPath_));
  if (!key) return key.error();
  siteKey_ = std::move(key.value());
  return {};
}

Status App::startSpoolKey() {
  const char* creds = std::getenv("CREDENTIALS_DIRECTORY");
  auto key = loadSpoolKey(dirName(configPath_), conf_->spoolDir, creds ? creds : "");
  if (!key) {
    log::error("spool key", {log::Attr(key.error())});
    return key.error();
  }
  if (key->made) log::info("spool key made", {{"path", key->from}});
  useSpoolKey(key->key);
  onStop([] { useSpoolKey(std::nullopt); });
  return {};
}

Status App::startServer() {
  // Also when start() ends before the loops: the poller's loop, started
  // here, ends and is joined before the server goes.
  onStop([this] {
    endTasks();
    srv_.reset();
  });
  auto built = newServer(runStop_.get_token(), conf_, siteKey_, tasks_);
  if (!built) return built.error();
  srv_ = std::move(built.value());
  return {};
}

Status App::startPortalLink() {
  // The portal client: one snapshot of the pairing for the portal link,
  // the printer search, the directory sync and cloud uploads, over the
  // program's one HTTP client.
  httpClient_ = std::make_shared<const HttpClient>();
  PortalClient::Options po;
  po.http = httpClient_;
  portal_ = std::make_shared<PortalClient>(dirName(configPath_), po);
  Syncer::Options so;
  so.client = httpClient_;
  so.portal = portal_;
  so.rules = rules_;
  syncer_ = std::make_unique<Syncer>(*srv_, configPath_, so);
  // Card links made at the screen go to the portal first; the hook is
  // withdrawn before the syncer goes.
  srv_->cards()->setRemote([syncer = syncer_.get()](const std::string& hash, const std::string& user, bool replace,
                                                    const KnownCards& known) {
    return syncer->cardLink(hash, user, replace, known);
  });
  onStop([this] {
    srv_->cards()->setRemote(nullptr);
    syncer_.reset();
  });
  // The cached configuration never holds the directory's bind password:
  // only a full pull brings it back.
  if (paired_ && directoryLacksPassword(*conf_)) syncer_->forceFullPull();
  if (noConfigYet_) {
    if (Status st = syncer_->pull(PortalCtx{runStop_.get_token()}.within(kFirstPullWithin)); !st)
      log::warn("Tarnwey Print: no configuration yet; retrying every minute", {log::Attr(st.error())});
  }
  return {};
}

Status App::startPrinterSearch() {
  // At once, every 10 minutes and when the portal asks, only while paired;
  // network_search false keeps it to the queues installed here.
  compileMakerPatterns();
  compileInstalledPatterns();
  Server* s = srv_.get();
  discoverer_ = std::make_unique<Discoverer>(
      thisComputer(),
      Discoverer::Hooks{.paired = [portal = portal_] { return portal->current().has_value(); },
                        .discoverNow = [s] { return s->cfg()->discoverNow; },
                        .networkSearch = [s] { return s->cfg()->networkSearch; },
                        .post = [portal = portal_](std::stop_token st, Duration limit, const std::string& json) {
                          return portal->postJSON(PortalCtx{st}.within(limit), "/api/print-server/discovered", json,
                                                  true);
                        }},
      Discoverer::Options{});
  onStop([this] { discoverer_.reset(); });
  return {};
}

Status App::startDirectorySync() {
  // The directory's people go to the portal hourly and on request.
  Server* s = srv_.get();
  DirectorySync::Hooks hooks;
  hooks.cfg = [s] { return s->cfg(); };
  hooks.paired = [portal = portal_] { return portal->current().has_value(); };
  hooks.post = [portal = portal_, stop = runStop_.get_token()](std::string_view json) {
    return portal->postJSON(PortalCtx{stop}.within(kDirectoryReportWithin), "/api/print-server/directory", json, true);
  };
  hooks.forceFullPull = [syncer = syncer_.get()] { syncer->forceFullPull(); };
  hooks.event = [s](const std::string& kind, const std::string& detail) { s->auth()->event(kind, detail); };
  directorySync_ = std::make_unique<DirectorySync>(std::move(hooks));
  onStop([this] { directorySync_.reset(); });

  // A password that no configured person matches is tried against the
  // directory in force, if any; so is the holder of a card linked by
  // someone known only from the directory.
  auto directoryInForce = [s]() -> std::optional<DirectoryCfg> {
    ConfigPtr c = s->cfg();
    return c ? effectiveDirectory(*c) : std::nullopt;
  };
  s->auth()->setDirectory([directoryInForce](const std::string& user, const std::string& password) {
    std::optional<DirectoryCfg> d = directoryInForce();
    return d ? directoryLogin(user, password, *d) : Result<DirectoryUser>(Error("directory sign-in failed"));
  });
  s->auth()->setDirectoryLookup([directoryInForce](const std::string& user) {
    std::optional<DirectoryCfg> d = directoryInForce();
    return d ? directoryLookup(user, *d) : Result<DirectoryUser>(Error("not in the directory"));
  });
  return {};
}

Status App::startLoops() {
  onStop([this] { endTasks(); });
  std::stop_token stop = runStop_.get_token();
  tasks_.emplace_back([syncer = syncer_.get(), stop] { syncer->Run(stop); });
  tasks_.emplace_back([discoverer = discoverer_.get(), stop] { discoverer->Run(stop); });
  tasks_.emplace_back([directorySync = directorySync_.get(), stop] { directorySync->Run(stop); });
  return {};
}

Status App::startRoutes() {
  onStop([] { PdfCounterPool::shared().stop(); });
  // One router serves both listeners.
  router_ = std::make_shared<http::Router>();
  for (Status st : {registerIppRoutes(*router_, *srv_), registerApiRoutes(*router_, *srv_),
                    registerPanelRoutes(*router_), registerHealthRoutes(*router_, *srv_)}) {
    if (!st) return st.error();
  }
  return {};
}

Status App::startEngine() {
  // Every idle connection holds a descriptor: take all the system allows.
  if (auto fds = http::raiseDescriptorLimit()) {
    log::info("descriptor limit", {{"open_files", *fds}, {"max_connections", http::connectionCapFor(*fds)}});
  } else {
    log::warn("descriptor limit", {log::Attr(fds.error())});
  }
  http::Engine::Options eo;
  eo.maxPerAddress = static_cast<size_t>(conf_->maxConnectionsPerAddress > 0 ? conf_->maxConnectionsPerAddress
                                                                              : kConnectionsPerAddress);
  engine_ = std::make_shared<http::Engine>(eo);
  onStop([this] { engine_->stop(); });
  return {};
}

Status App::startListeners() {
  // The watcher goes first: it holds on to the plain listener.
  onStop([this] {
    watcher_ = {};
    secure_.reset();
    plain_.reset();
  });
  secure_ = startSecure(*srv_, router_, engine_);
  http::ServerOptions opts;
  opts.listen = conf_->listen;
  opts.headerTimeout = kHeaderTimeout;
  plain_ = std::make_unique<http::Server>(router_, opts, engine_);
  if (Status st = plain_->listen(); !st) {
    log::error("http", {log::Attr(st.error())});
    return st.error();
  }
  // The stop signal shuts the plain listener down, which ends serve().
  watcher_ = onStopSignal(runStop_.get_token(), [plain = plain_.get()] { (void)plain->shutdown(kShutdownGrace); });
  return {};
}

Status App::startAnnouncements() {
  // It follows the configuration in force and ends with the run's stop
  // signal; without a responder it logs once and carries on.
  onStop([this] { announcer_.reset(); });
  announcer_ = std::make_unique<dnssd::Announcer>([s = srv_.get()] { return s->cfg(); }, runStop_.get_token());
  return {};
}

Status App::startScanReceiver() {
  // Only when an address is set; its failure leaves the rest running. It
  // ends with the run's stop signal or its stop step.
  if (conf_->scan.smtpListen.empty()) return {};
  onStop([this] { scanReceiver_ = {}; });
  std::stop_token stop = runStop_.get_token();
  scanReceiver_ = std::jthread([hooks = scanHooks(*srv_, cloudLink(portal_, httpClient_, stop)), stop,
                                engine = engine_](std::stop_token own) {
    EitherStop ends(stop, own);
    if (Status st = runScanSMTP(hooks, ends.token(), engine); !st) {
      log::error("scan receiver stopped", {log::Attr(st.error())});
    }
  });
  return {};
}

}  // namespace tp
