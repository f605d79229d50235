// The printers installed on this computer: its print queues that print to a
// machine on the network, as a quick first list for the printer search.
//
// On Linux the queues are this computer's CUPS queues (read through
// libcups: each destination's device-uri and printer-make-and-model). The
// list a Windows helper gives (the JSON of the printer and port cmdlets) is
// read by parseWindowsPrinters into the same records, so that both sources
// end in one mapping: a queue's port or device address becomes a host and
// a print address (socket://, ipp://, ipps://, lpd://).
//
// Software printers (PDF, XPS, fax, ...), queues shared by other computers
// and queues that print to this computer are left out.
//
// Threads: any but an I/O thread (the look-ups and libcups block).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "discover/printer.h"

namespace tp {

// One usable installed queue.
struct InstalledPrinter {
  std::string queue;   // its name as the system shows it
  std::string host;    // the machine's host name or address, as found
  std::string uri;     // lpd://, ipp://, ipps:// or socket://
  std::string driver;  // its driver or make-and-model text

  bool operator==(const InstalledPrinter&) const = default;
};

// Compiles the virtual-queue and address-in-port-name patterns now.
void compileInstalledPatterns();

// A software printer (PDF, XPS, OneNote, fax, ...): the virtual-queue
// pattern matches the queue's name or its driver.
bool isVirtualQueue(std::string_view name, std::string_view driver);

// The records of a Windows printer list (JSON: {"printers": one or many
// {Name, PortName, DriverName, Type}, "ports": one or many {Name,
// PrinterHostAddress, PortNumber, Description}}), a leading byte-order mark
// and surrounding white space ignored; empty output is an empty list.
// Error: "printer list: %w" when the JSON does not read.
Result<std::vector<InstalledPrinter>> parseWindowsPrinters(std::string_view output, const std::set<std::string>& own);

// A port record's PortNumber: a JSON number, a JSON text, or absent.
struct PortNumber {
  std::optional<double> number;
  std::optional<std::string> text;
};

// Where a queue prints, from its port: the port record's host address and
// port number (515 lpd, 631 ipp, else socket, 9100 by default), else a port
// name that is an ipp/ipps/http/https URI, else an IPv4 address inside the
// port name (socket on 9100). (host, uri); both empty when none.
std::pair<std::string, std::string> portTarget(const std::string& portName, const std::string& hostAddress,
                                               const PortNumber& portNumber);

// The target of a CUPS device URI: socket, ipp, ipps, http, https and lpd
// URIs with a host, without their options; others (usb, dnssd, file, ...)
// give none.
std::pair<std::string, std::string> deviceTarget(const std::string& deviceUri);

// The print address of an ipp, ipps, http or https URI with a host (a
// device URI, a port named by a URI): scheme ipps for https and ipps, ipp
// otherwise; the port kept unless 631, 80 or 443; the path as printPath
// gives it, "/ipp/print" when that is empty or "/". (host, uri); both
// empty for any other URI.
std::pair<std::string, std::string> ippTarget(std::string_view uri);

// The path of a print address from a URI's path and query: the query goes
// (options for this computer's own print back-end, such as
// "?reserve=none" or "?waitjob=false", which no printer takes).
std::string printPath(std::string_view target);

// An IPv6 address (not IPv4-mapped) in square brackets; anything else
// (IPv4 addresses, host names, texts with a port) unchanged.
std::string hostForUri(const std::string& host);

// "localhost", "127.0.0.1", "::1", the host name in lower case and every
// address of this computer's interfaces.
std::set<std::string> ownAddresses();

// The address of a host: an address literal in its canonical form, else a
// DNS look-up within 2 s (the first IPv4 address, else the first of any
// kind); "" when none.
using HostLookup = std::function<std::string(const std::string& host)>;
std::string lookupHost(const std::string& host);

// The installed queues as search records ("windows" source, the queue's
// name in windowsQueue, make and model from the driver), one per machine:
// a second queue to the same address is left out.
std::vector<DiscoveredPrinter> fromInstalled(const std::vector<InstalledPrinter>& list, const HostLookup& lookup);

// The whole query of the installed printers (connection, request, answer).
inline constexpr Duration kInstalledQueryLimit = std::chrono::seconds(20);

// This computer's CUPS queues, asked with one CUPS-Get-Printers request of
// the CUPS scheduler at server ("host:port" or a socket path; "" for the
// one libcups is set to), as records, all within limit (the connection
// within 5 s of it). Queues of other computers (remote queues) are skipped
// like shared connections; software printers and queues printing to this
// computer (own) likewise. Errors: "cups: %s" when the scheduler cannot be
// asked; "cups: %s did not answer within %s" (kind Timeout) when the limit
// passed.
Result<std::vector<InstalledPrinter>> cupsPrinters(const std::string& server, const std::set<std::string>& own,
                                                   Duration limit = kInstalledQueryLimit);

}  // namespace tp
