// The portal request frame's shared pieces: the offline error, refusals,
// the limits on answers, gzip, and a caller's overall limit.
//
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/http_client.h"
#include "base/result.h"

namespace tp {

// Answer bytes read for a refusal text or the pairing answer.
inline constexpr size_t kMaxPortalAnswer = 65536;
// Answer bytes read for a configuration (a longer one is cut and then
// fails to parse).
inline constexpr size_t kMaxConfigAnswer = 32 << 20;
// Reports longer than this are sent gzip-compressed when the caller allows.
inline constexpr size_t kCompressAbove = 65536;

// A stop signal with an optional overall deadline: what a caller hands to
// a portal exchange. Every request of it is bounded by both.
struct PortalCtx {
  using Steady = std::chrono::steady_clock;
  std::stop_token stop;
  Steady::time_point until = Steady::time_point::max();

  // The same signal with a deadline no later than limit from now.
  PortalCtx within(Duration limit) const;
  // The time left before the deadline (max when none).
  Duration left() const;
};

// The portal could not be reached: kind Offline, text "the portal could
// not be reached: " and the cause's text. Recognised by kind through any
// wrapping (Error::is(ErrorKind::Offline)).
Error offlineError(const Error& cause);

// A refusing answer as an error: the answer's JSON "error" text, or the
// status line when that is empty; for 401 "Tarnwey Print does not accept
// this server any more (%s); pair it again".
Error answerError(const HttpAnswer& a);

// The "error" text of an answer body (at most kMaxPortalAnswer bytes of
// it), or "" when it is not such JSON.
std::string answerText(std::string_view body);

// gzip at the default level.
Result<std::string> gzipBytes(std::string_view data);

}  // namespace tp
