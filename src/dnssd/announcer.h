// The queues' announcements on the local network: every queue of the
// configuration in force is published by DNS-SD (ads.h) through this
// computer's multicast DNS responder (avahi-daemon, over its client
// library); the program sends no multicast of its own.
//
// Design note: the announcer's states
//
//   One background thread (the loop) owns every Avahi object: the threaded
//   poll, the client and one entry group per queue. The client is made
//   with AVAHI_CLIENT_NO_FAIL, so it waits for a responder that is not
//   running yet; when the client cannot be made at all (no system bus) or
//   fails (the responder went away), the loop frees it and makes a new one
//   every `retry`. Without a responder the announcer logs once why nothing
//   is announced and says so again only after it has announced once more.
//
//   Client states: connecting (nothing announced) -> running (every wanted
//   instance has a committed group) -> registering or collision of the
//   host name (groups withdrawn, announced again when running) ->
//   failure (groups and client freed; the loop makes a new client).
//   A group whose name is taken on the network takes the name the
//   responder proposes (avahi_alternative_service_name), logged, and keeps
//   it until its queue changes or the responder starts afresh.
//
//   Every `recheck` the loop compares the configuration in force with the
//   one it announced and, when it changed, withdraws the instances that
//   went or changed and publishes the new ones. dns_sd off frees the
//   client: nothing is announced, nothing is logged.
//
//   Lock: the threaded poll's own lock guards the client, the groups and
//   the announced set; the poll thread holds it while it runs callbacks,
//   the loop takes it (avahi_threaded_poll_lock) for every change.
//   Functions named ...Locked run under it.
//
// Threads: construct and destroy from one thread; nothing else is called.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/format.h"
#include "config/config.h"

namespace tp::dnssd {

class Announcer {
 public:
  struct Options {
    Duration recheck = std::chrono::seconds(1);  // configuration changes
    Duration retry = std::chrono::seconds(2);    // a new client after a failure
  };
  // Starts the loop at once. cfg gives the configuration in force (from any
  // thread); stop ends the loop, as does the destructor.
  Announcer(std::function<ConfigPtr()> cfg, std::stop_token stop, Options opts);
  Announcer(std::function<ConfigPtr()> cfg, std::stop_token stop) : Announcer(std::move(cfg), std::move(stop), {}) {}
  // Withdraws every announcement and joins the loop (within a second).
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

 private:
  std::jthread loop_;
};

}  // namespace tp::dnssd
