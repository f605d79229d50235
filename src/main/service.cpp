#include "main/service.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "main/run.h"
#include "platform/notify.h"

namespace tp {

namespace {
constexpr auto kStopWait = std::chrono::seconds(15);
}

int runForeground(const std::string& configPath, const ConfigRules& rules) {
  // Block the stop signals in every thread; this thread takes them with
  // sigtimedwait, so no handler runs in the middle of library code.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that closes its socket must not kill the process.
  signal(SIGPIPE, SIG_IGN);

  std::stop_source stop;
  std::promise<Status> done;
  std::future<Status> result = done.get_future();
  std::thread runner([&done, token = stop.get_token(), configPath, rules] {
    done.set_value(run(token, configPath, rules));
  });

  bool signalled = false;
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    timespec tick{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      signalled = true;
      break;
    }
  }

  if (signalled) {
    notifyStopping();
    stop.request_stop();
    if (result.wait_for(kStopWait) != std::future_status::ready) {
      // The run did not end in time; the service stop does not wait longer.
      log::warn("Tarnwey Print stop timed out", {{"waited", "15s"}});
      runner.detach();
      std::_Exit(0);
    }
    runner.join();
    return 0;
  }

  runner.join();
  Status st = result.get();
  if (!st) {
    log::error("Tarnwey Print stopped", {log::Attr(st.error())});
    return 1;
  }
  return 0;
}

}  // namespace tp
