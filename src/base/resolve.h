// Host name look-ups with a time limit.
//
// The system resolver (getaddrinfo) cannot be given a time limit, and a
// name server that never answers holds its caller for as long as the
// resolver's own retries last. resolveHost runs the look-up on a thread
// of its own and waits for it at most the limit (or until the stop
// signal); a look-up that outlives its wait finishes on its thread and its
// answer is dropped. At most kMaxLookups look-ups run at once, so a dead
// name server cannot pile up threads.
//
// Threads: any thread; blocks for at most the limit. Never from an I/O
// thread.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/result.h"

namespace tp {

inline constexpr int kMaxLookups = 32;

// The addresses (IPv4 and IPv6, as numeric texts, each once, in the
// resolver's order) that name resolves to. An address literal gives
// itself in its usual spelling at once. Errors: kind Timeout when the
// resolver has not answered within limit; NotFound when the name does not
// exist or has no address; Cancelled on the stop signal; Generic for the
// resolver's other failures and when kMaxLookups look-ups are under way.
Result<std::vector<std::string>> resolveHost(const std::string& name, Duration limit, std::stop_token stop = {});

}  // namespace tp
