// The raw socket back-end (socket URIs, the port-9100 protocol): the
// document is written to a TCP connection exactly as stored; the job's
// settings are not sent, and the machine gives no job id, state or cancel.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "forward/printer.h"

namespace tp {

class RawPrinter : public Printer {
 public:
  // addr: the host of the socket URI with its port when it has one
  // ("10.0.0.5", "10.0.0.5:9101", "[fe80::1]").
  RawPrinter(std::string addr, const SendLimits& limits = {}) : addr_(std::move(addr)), limits_(limits) {}

  const std::string& addr() const { return addr_; }

  bool canTrack() override { return false; }
  // "raw printing cannot cancel a job already sent"
  Status cancel(std::stop_token st, int remoteId) override;
  // "raw printing cannot report job state"
  Result<JobStateInfo> jobState(std::stop_token st, int remoteId) override;
  // Connects (bounded by the stop signal and SendLimits::rawConnect),
  // writes the whole document, and waits until the machine has taken every
  // byte before closing, all within SendLimits::request from the connection
  // (a machine that accepts but never reads ends with "write tcp <addr>:
  // i/o timeout"). The stop signal also ends the transfer. Returns 0.
  Result<int> send(std::stop_token st, const SendJob& job) override;

 private:
  std::string addr_;
  SendLimits limits_;
};

// The host and port a raw address is dialled at: the port when given,
// otherwise 9100; brackets of an IPv6 address removed; an address with
// several colons and no brackets is an IPv6 address without a port.
// Error (kind Invalid) for a bracket that does not close or a bad port.
Result<std::pair<std::string, uint16_t>> rawDialAddress(std::string_view addr);

}  // namespace tp
