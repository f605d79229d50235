// A service manager in memory for the set-up's tests: records each call,
// keeps the service's state, and fails the calls a test names.
#pragma once

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "setup/service.h"

namespace tp::test {

struct FakeServices : ServiceManager {
  std::vector<std::string> calls;
  std::map<std::string, std::string> failing;  // call name -> error text
  bool installed = false;
  bool running = false;
  ServiceDefinition def;
  // The service's user: this process's own unless a test names another.
  ServiceAccount user{"tarnwey-print", ::geteuid(), ::getegid()};
  std::string accountError;  // when set, account() fails with it

  Status call(const std::string& name) {
    calls.push_back(name);
    if (auto it = failing.find(name); it != failing.end()) return Error(it->second);
    return {};
  }
  Status install(const ServiceDefinition& d) override {
    Status st = call("install");
    if (st) installed = true, def = d;
    return st;
  }
  Status uninstall() override {
    Status st = call("uninstall");
    if (st && !installed) return Error("not installed");
    if (st) installed = false;
    return st;
  }
  Status start() override {
    Status st = call("start");
    if (st) running = true;
    return st;
  }
  Status stop() override {
    Status st = call("stop");
    if (st) running = false;
    return st;
  }
  Status restart() override { return start(); }
  ServiceState state() override {
    calls.push_back("state");
    if (!installed) return ServiceState::Unknown;
    return running ? ServiceState::Running : ServiceState::Stopped;
  }
  Result<ServiceAccount> account() override {
    if (!accountError.empty()) return Error(accountError);
    return user;
  }
};

}  // namespace tp::test
