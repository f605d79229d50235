// The running print server as one object: every unit started in one list
// of phases and stopped in reverse.
//
// Design note: the phases and their stop steps
//
//   start() runs the phases top to bottom: pairing, configuration, site
//   key, server, portal link, printer search, directory sync, background
//   loops, routes, engine, listeners, announcements, scan receiver. A phase that starts
//   something records the step that undoes it before it can fail; stop()
//   runs the recorded steps last first, once, whether start() got through
//   or stopped half-way (the phases not reached recorded nothing). The
//   order of the list is the order of the dependencies: whatever a phase
//   hands to a later one stays up until that later one has stopped. Where
//   an order matters for another reason, the reason stands beside the
//   phase in app.cpp.
//
//   The run's stop signal follows the caller's and is raised by the stop
//   step of the background loops (or of the server, when start() ended
//   before the loops), so every task started with it ends with it.
//
// Threads: construct, start, serve and stop from one thread (the
// runner's); the stop signal may be raised from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/result.h"
#include "config/config.h"

namespace tp {

class Server;
class Syncer;
class Discoverer;
class DirectorySync;
class PortalClient;
class SecureListener;
namespace dnssd {
class Announcer;
}  // namespace dnssd
namespace http {
class Router;
class Engine;
class Server;
}  // namespace http

class App {
 public:
  // Nothing starts before start(). `rules` are the configuration's checks
  // of the sections other units own; `outer` is the caller's stop signal.
  App(std::stop_token outer, std::string configPath, ConfigRules rules);
  // Runs stop().
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the phases in order; the first failure ends it (logged here when
  // the process has always logged it: "portal", "config", "http"). Ends
  // with "Tarnwey Print started" and the ready notice to the service
  // manager.
  Status start();

  // Serves on the plain listener until the stop signal shuts it down
  // (the listeners get 10 s to finish). Its error is logged as "http".
  // Only after a start() that succeeded.
  Status serve();

  // Runs the recorded stop steps last first; once, later calls do nothing.
  void stop();

 private:
  // One phase of start(): its name (for the reader) and its body.
  struct Phase {
    const char* name;
    Status (App::*start)();
  };
  static const Phase kPhases[];

  Status startPairing();
  Status startConfiguration();
  Status startSiteKey();
  Status startSpoolKey();
  Status startServer();
  Status startPortalLink();
  Status startPrinterSearch();
  Status startDirectorySync();
  Status startLoops();
  Status startRoutes();
  Status startEngine();
  Status startListeners();
  Status startAnnouncements();
  Status startScanReceiver();

  // Records the step that undoes what the phase running now has started.
  void onStop(std::function<void()> step);
  // Raises the run's stop signal and joins every background task.
  void endTasks();

  const std::string configPath_;
  const ConfigRules rules_;
  std::stop_source runStop_;
  std::stop_callback<std::function<void()>> follow_;
  std::vector<std::function<void()>> stopSteps_;
  bool stopped_ = false;

  // What the phases make, in the order they make it.
  bool paired_ = false;
  bool noConfigYet_ = false;
  ConfigPtr conf_;
  std::string siteKey_;
  std::vector<std::jthread> tasks_;  // the background loops, joined by endTasks
  std::unique_ptr<Server> srv_;
  std::shared_ptr<const HttpClient> httpClient_;
  std::shared_ptr<PortalClient> portal_;
  std::unique_ptr<Syncer> syncer_;
  std::unique_ptr<Discoverer> discoverer_;
  std::unique_ptr<DirectorySync> directorySync_;
  std::shared_ptr<http::Router> router_;
  std::shared_ptr<http::Engine> engine_;
  std::unique_ptr<SecureListener> secure_;
  std::unique_ptr<http::Server> plain_;
  std::jthread watcher_;
  std::unique_ptr<dnssd::Announcer> announcer_;
  std::jthread scanReceiver_;
};

}  // namespace tp
