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
  // host: a name or an IP address (IPv6 without brackets); port: 9100
  // unless the socket URI says otherwise.
  RawPrinter(std::string host, uint16_t port, const SendLimits& limits = {})
      : host_(std::move(host)), port_(port), limits_(limits) {}

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

  bool CanTrack() override { return false; }
  // "raw printing cannot cancel a job already sent"
  Status Cancel(std::stop_token st, int remoteID) override;
  // "raw printing cannot report job state"
  Result<JobStateInfo> JobState(std::stop_token st, int remoteID) override;
  // Connects (bounded by the stop signal and SendLimits::rawConnect),
  // writes the whole document, and waits until the machine has taken every
  // byte before closing, all within SendLimits::request from the connection
  // (a machine that accepts but never reads ends with "write tcp <addr>:
  // i/o timeout"). The stop signal also ends the transfer. Returns 0.
  Result<int> Send(std::stop_token st, const SendJob& job) override;

 private:
  std::string host_;
  uint16_t port_;
  SendLimits limits_;
};

}  // namespace tp
