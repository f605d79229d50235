// Real peers for tests, each started and stopped by its owner:
//   IppEvePrinter  ippeveprinter as a network printer, with its private
//                  D-Bus bus, and the harness's slow print command
//   Snmpd          snmpd as a printer's SNMP agent with values the test
//                  changes while it runs
// Every peer listens on loopback only. An owner stops its processes by PID
// when it goes (the printer before its bus).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/process.h"

namespace tp::test {

// The folder of the harness's scripts (slow-print.sh, snmp_values.py).
std::string supportDir();

struct IppEveOptions {
  std::string name = "office";
  // The print command; empty: the harness's slow-print.sh; "none":
  // ippeveprinter's own simulation (random 5-15 s per job).
  std::string printCommand;
  std::string formats = "application/pdf,application/octet-stream";
  double pageSeconds = 2;  // slow-print.sh's time per page
  std::vector<std::string> extraArgs;
};

class IppEvePrinter {
 public:
  // Starts the bus and the printer in dir on a free port of localhost
  // (127.0.0.1 and ::1) and waits until it answers (up to 10 s). Also
  // serves ipps on the same port (its key and certificate in dir/ssl).
  static Result<std::unique_ptr<IppEvePrinter>> start(const std::string& dir, const IppEveOptions& opts = {});
  IppEvePrinter(const IppEvePrinter&) = delete;
  IppEvePrinter& operator=(const IppEvePrinter&) = delete;
  ~IppEvePrinter() { stop(); }

  uint16_t port() const { return port_; }
  std::string uri() const { return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print"; }
  std::string ippsUri() const { return "ipps://127.0.0.1:" + std::to_string(port_) + "/ipp/print"; }
  // Copies of received documents: job-<id>.pdf or job-<id>.bin.
  std::string outDir() const { return dir_ + "/out"; }
  std::string logPath() const { return dir_ + "/ippeve.log"; }

  // For the next job: seconds per page; a paper jam after the current page.
  void setPageSeconds(double secs);
  void setJam(bool on);

  void stop();

 private:
  IppEvePrinter() = default;
  std::string dir_;
  uint16_t port_ = 0;
  ChildProcess bus_;
  ChildProcess printer_;
};

class Snmpd {
 public:
  // Starts snmpd on udp address:port (community "public" unless given) in
  // dir, answering the printer values of values.txt (initially a ready,
  // idle printer: hrDeviceStatus 2, hrPrinterStatus 3, error bits 00 00),
  // and waits until it answers (up to 10 s).
  static Result<std::unique_ptr<Snmpd>> start(const std::string& dir, const std::string& address,
                                              uint16_t port = 161, const std::string& community = "public");
  // The same agent answering on several addresses at once (one agent
  // standing in for many printers).
  static Result<std::unique_ptr<Snmpd>> startOn(const std::string& dir, const std::vector<std::string>& addresses,
                                                uint16_t port = 161, const std::string& community = "public");
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;
  ~Snmpd() { stop(); }

  // Sets the three printer values: hrDeviceStatus, hrPrinterStatus and the
  // error bits as hex bytes ("40 00"); errorHex "-" leaves that object out.
  void setPrinter(int deviceStatus, int printerStatus, const std::string& errorHex);
  // Sets (or with type "" removes) one value: OID, type, value as in
  // values.txt. The agent answers the new value from its next request.
  void set(const std::string& oid, const std::string& type, const std::string& value);

  void stop();

 private:
  Snmpd() = default;
  void writeValues();

  std::string dir_;
  std::vector<std::string> lines_;  // "OID TYPE VALUE"
  ChildProcess agent_;
};

}  // namespace tp::test
