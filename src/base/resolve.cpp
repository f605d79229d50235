/*
 * Resolves host names within a time limit, although getaddrinfo itself can be neither cancelled
 * nor timed. resolveHost runs it on a detached thread and waits for the answer, the stop signal or
 * the limit. Both sides hold the Lookup through a shared_ptr, so the caller may leave while the
 * thread still runs. gLookups bounds how many such threads exist.
 */
#include "base/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/stop.h"

namespace tp {

namespace {

// Look-up threads alive, abandoned ones included.
std::atomic<int> gLookups{0};

// One look-up, shared by its thread and the caller that waits for it.
struct Lookup {
  std::string name;
  std::stop_source finished;  // raised by the thread when the answer is in
  std::mutex mu;
  bool answered = false;
  int rc = 0;
  std::vector<std::string> addresses;
};

// getaddrinfo's answer as numeric texts; its error code, 0 on success.
int lookUp(const std::string& name, int flags, std::vector<std::string>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string s(buf);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  freeaddrinfo(res);
  // An answer without any usable address counts as an unknown name, so 0 promises at least one
  // entry in out.
  return out.empty() ? EAI_NONAME : 0;
}

// Only codes saying that the name or its addresses do not exist become NotFound; others, such as
// EAI_AGAIN, stay Generic.
Error lookupError(const std::string& name, int rc) {
  std::string text = fmt::format("look-up of {}: {}", quote(name), gai_strerror(rc));
  bool missing = rc == EAI_NONAME
#ifdef EAI_NODATA
                 || rc == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
                 || rc == EAI_ADDRFAMILY
#endif
      ;
  return Error(std::move(text), missing ? ErrorKind::NotFound : ErrorKind::Generic);
}

}  // namespace

Result<std::vector<std::string>> resolveHost(const std::string& name, Duration limit, std::stop_token stop) {
  std::vector<std::string> out;
  if (name.empty()) return Error("look-up of an empty host name", ErrorKind::NotFound);
  // A literal needs no name server.
  if (lookUp(name, AI_NUMERICHOST, out) == 0) return out;
  if (stop.stop_requested()) return Error("look-up cancelled", ErrorKind::Cancelled);

  // fetch_add returns the count before this call: if the limit were 8 with 8 threads alive, it
  // would return 8, and this look-up would be refused and its slot given back.
  if (gLookups.fetch_add(1) >= kMaxLookups) {
    gLookups.fetch_sub(1);
    return Error(fmt::format("look-up of {}: too many look-ups under way", quote(name)));
  }
  auto l = std::make_shared<Lookup>();
  l->name = name;
  try {
    std::thread([l] {
      std::vector<std::string> found;
      int rc = lookUp(l->name, 0, found);
      {
        std::lock_guard g(l->mu);
        l->answered = true;
        l->rc = rc;
        l->addresses = std::move(found);
      }
      // Raised after the answer is stored and the lock released, so the woken caller finds it
      // complete.
      l->finished.request_stop();
      // The slot is held until getaddrinfo has returned, even if the caller left long before.
      gLookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // The thread did not start, so its own decrement will not run.
    gLookups.fetch_sub(1);
    return Error(fmt::format("look-up of {}: {}", quote(name), e.what()));
  }

  // The answer, the stop signal or the limit, whichever comes first.
  waitUntilStop(EitherStop(stop, l->finished.get_token()).token(), limit);
  std::lock_guard g(l->mu);
  // Tested before the stop signal and the limit, so an answer that arrives at the last moment is
  // still used.
  if (l->answered) {
    if (l->rc != 0) return lookupError(name, l->rc);
    return std::move(l->addresses);
  }
  if (stop.stop_requested()) return Error("look-up cancelled", ErrorKind::Cancelled);
  return Error(fmt::format("look-up of {} took longer than {}", quote(name), formatDuration(limit)),
               ErrorKind::Timeout);
}

}  // namespace tp
