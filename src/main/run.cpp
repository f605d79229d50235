#include "main/run.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "http/server.h"
#include "main/cli.h"
#include "server/parts.h"

namespace tp {

namespace {
constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr auto kHeaderTimeout = std::chrono::seconds(15);
}  // namespace

Result<std::unique_ptr<Server>> newServer(std::stop_token stop, ConfigPtr conf) {
  auto store = openStore(conf->spoolDir);
  if (!store) return store.error();
  auto srv = std::make_unique<Server>(conf, stop);
  srv->store = std::move(store.value());
  return srv;
}

Status run(std::stop_token stop, const std::string& configPath) {
  auto loaded = loadConfig(configPath);
  if (!loaded) {
    log::error("config", {log::Attr(loaded.error())});
    return loaded.error();
  }
  auto conf = std::make_shared<const Config>(std::move(loaded.value()));

  auto built = newServer(stop, conf);
  if (!built) return built.error();
  std::unique_ptr<Server> srv = std::move(built.value());

  auto router = std::make_shared<http::Router>();
  auto engine = std::make_shared<http::Engine>();

  http::ServerOptions opts;
  opts.listen = conf->listen;
  opts.headerTimeout = kHeaderTimeout;
  http::Server plain(router, opts, engine);
  if (Status st = plain.listen(); !st) {
    log::error("http", {log::Attr(st.error())});
    engine->stop();
    return st.error();
  }

  // The shutdown watcher: on the stop signal the plain listener stops with
  // its grace, which ends serve() below.
  std::jthread watcher([&plain](std::stop_token own, std::stop_token runStop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    std::stop_callback relay(own, [&cv] { cv.notify_all(); });
    cv.wait(lk, runStop, [&own] { return own.stop_requested(); });
    if (runStop.stop_requested()) (void)plain.shutdown(kShutdownGrace);
  }, stop);

  log::info("Tarnwey Print started", {{"version", kVersion},
                                      {"listen", conf->listen},
                                      {"queues", conf->queues.size()},
                                      {"printers", conf->printers.size()}});

  Status served = plain.serve();
  watcher.request_stop();
  watcher.join();
  engine->stop();
  if (!served) {
    log::error("http", {log::Attr(served.error())});
    return served.error();
  }
  return {};
}

}  // namespace tp
