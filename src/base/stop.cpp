#include "base/stop.h"

#include <condition_variable>
#include <mutex>

namespace tp {

bool sleepFor(std::stop_token st, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace tp
