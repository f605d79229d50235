// TCP connections to printers: a dialler bounded by a time limit and the
// stop signal. Any thread; blocking (never call it from an I/O thread).
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "base/fd.h"
#include "base/format.h"
#include "base/result.h"

namespace tp {

// A connected socket.
using Socket = UniqueFd;

// Opens a TCP connection to host:port. The host is a name, an IPv4 address
// or an IPv6 address (without brackets); each address it resolves to is
// tried in turn until one connects, all within `limit`. The socket comes
// back in non-blocking mode.
//
// Errors: "dial tcp <host:port>: <reason>" for a refused or failed
// connection (kind Generic, errnoValue set), "dial tcp <host:port>: i/o
// timeout" (kind Timeout) when the limit passes, "dial tcp <host:port>:
// operation cancelled" (kind Cancelled) when the stop signal is raised, and
// "dial tcp <host:port>: lookup <host>: <reason>" when the name does not
// resolve.
Result<Socket> dialTcp(std::stop_token st, const std::string& host, uint16_t port, Duration limit);

// Steady-clock slices used while waiting on sockets, so that the stop
// signal is noticed within this much time.
inline constexpr Duration kStopCheckSlice = std::chrono::milliseconds(100);

}  // namespace tp
