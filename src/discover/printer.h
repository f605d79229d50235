// The records of the printer search: one machine found (sent to the portal
// as it stands), what the IPP and SNMP probes learn, and the Prober seam
// the search asks through (the real one probes the network; unit tests
// script one).
//
// Values; any thread. A Prober must be safe to call from many threads at
// once: the search runs up to 64 probes side by side.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tp {

// One machine, on the network, installed on this computer, or both.
struct DiscoveredPrinter {
  std::string ip;        // its address (an installed queue's host name as written when it did not resolve)
  std::string uri;       // where to print: ipp://, socket://, or the installed queue's target
  std::string name;
  std::string make;      // a maker of the maker table, or empty
  std::string model;     // maker prefix removed
  std::string location;
  std::string serial;
  bool colour = false;
  bool duplex = false;
  std::vector<std::string> formats;  // written as [] when empty
  bool ipp = false;
  bool port9100 = false;
  bool snmp = false;
  std::string source;    // "network", "windows" or "both"
  std::optional<std::string> windowsQueue;  // the installed queue's name; null when none

  bool operator==(const DiscoveredPrinter&) const = default;
};

// What an IPP Get-Printer-Attributes answer told.
struct IppInfo {
  std::string uri;  // the ipp:// address that answered
  std::string makeModel;
  std::string location;
  bool colour = false;
  bool duplex = false;
  std::vector<std::string> formats;  // at most kMaxFormats

  bool operator==(const IppInfo&) const = default;
};

// What an SNMP agent told.
struct SnmpInfo {
  std::string sysDescr, sysName, location, deviceDescr, printerName, serial;
  int colorants = 0;       // 0 to kMaxColorants
  bool printerMib = false; // it answered from the Printer MIB

  bool operator==(const SnmpInfo&) const = default;
};

inline constexpr size_t kMaxFormats = 40;
inline constexpr int kMaxColorants = 16;

// How the search asks one address. Probe failures are never errors: an
// address that does not answer is simply not found.
class Prober {
 public:
  virtual ~Prober() = default;
  // Get-Printer-Attributes over the usual IPP paths on port 631; the info
  // and true when one of them named a make and model.
  virtual std::pair<IppInfo, bool> IPP(std::stop_token st, const std::string& address) = 0;
  // Whether a TCP connection to address:port can be made (and is closed
  // again at once).
  virtual bool Open(std::stop_token st, const std::string& address, int port) = 0;
  // SNMP v2c (community "public") on UDP port 161; the info and whether
  // the agent answered (a sysDescr or the Printer MIB).
  virtual std::pair<SnmpInfo, bool> SNMP(const std::string& address) = 0;
};

}  // namespace tp
