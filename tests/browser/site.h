// A whole site for the release-screen scenarios, from real parts only: the
// tarnwey-print program itself with a configuration of the test's own, two
// machines (ippeveprinter "lobby" and "annex", each with snmpd as its SNMP
// agent on a loopback address of its own), documents printed to the hold
// queue with ipptool, and the scenario scripts run by node with Debian's
// Chromium. Everything listens on loopback and is stopped by its owner.
//
// People: anna (PIN 1234, name "Anna Archer"), bob (PIN 5678, 5 pages
// left). Machines: "lobby" (Ground floor · Lobby copier, colour, alternate
// "annex") and "annex" (First floor · Annex printer).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tp::test {

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Prints a PDF of `pages` pages to the hold queue as owner with ipptool
  // (`times` documents of that name in one run) and waits until the server
  // holds it (the last one).
  void print(const std::string& owner, const std::string& name, int pages, int times = 1);
  // Runs a scenario script (tests/browser/<script>) to its end with the
  // site's address and extra environment; the test fails with its output
  // when it does not exit 0.
  void scenario(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {});
  // The state of the newest job with this name in the server's jobs.json
  // ("" when there is none), and its history lines.
  std::string stateOf(const std::string& name);
  std::vector<std::string> historyOf(const std::string& name);
  // Waits (bounded) until the job reaches the state.
  bool waitState(const std::string& name, const std::string& state, std::chrono::seconds limit);
  // Files the machine received.
  static size_t received(const IppEvePrinter& p);

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  TempDir dir{"screen"};
  LoopbackAddress lobbyAddr;
  LoopbackAddress annexAddr;
  std::unique_ptr<IppEvePrinter> lobby;
  std::unique_ptr<IppEvePrinter> annex;
  std::unique_ptr<Snmpd> lobbySnmp;
  std::unique_ptr<Snmpd> annexSnmp;
  ChildProcess server;
  int port = 0;
  double lobbyPageSeconds = 0.1;
  // Sets public_url to the server's own address: the screens then offer
  // release from a phone.
  bool phoneRelease = false;
};

}  // namespace tp::test
