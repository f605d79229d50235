#include "base/stop.h"

#include <condition_variable>
#include <mutex>

namespace tp {

namespace {
// condition_variable_any's waits that take a stop_token wake when the
// signal is raised; the predicate never holds, so only the signal or the
// time ends them.
struct StopWait {
  std::mutex mu;
  std::condition_variable_any cv;
};
}  // namespace

bool waitUntilStop(std::stop_token st) {
  StopWait w;
  std::unique_lock lk(w.mu);
  w.cv.wait(lk, st, [] { return false; });
  return st.stop_requested();
}

bool waitUntilStop(std::stop_token st, std::chrono::steady_clock::time_point deadline) {
  StopWait w;
  std::unique_lock lk(w.mu);
  w.cv.wait_until(lk, st, deadline, [] { return false; });
  return st.stop_requested();
}

bool waitUntilStop(std::stop_token st, Duration d) {
  return waitUntilStop(std::move(st), std::chrono::steady_clock::now() + d);
}

}  // namespace tp
