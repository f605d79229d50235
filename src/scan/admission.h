// Who may send scans, kept ready so that a greeting never waits on the
// network: the printers' host names looked up in the background, and the
// refusals logged at most once per address and minute.
//
// Design note (PrinterAddresses)
//
//   A name of the configuration in force (a printer's snmp_host) is
//   unknown until its first look-up ends, then known: the addresses of its
//   last answer, perhaps none. One background thread checks the
//   configuration every kCheckEvery and looks up, one after another and
//   each within its resolver's time limit, the names that are unknown
//   (new ones first) or due: an answer is due again kRefreshEvery after a
//   success and kRetryEvery after a failure. A failure other than "no such
//   name" (a time-out, a broken name server) keeps the addresses known
//   before, so a name server that is slow for a moment locks no printer
//   out; "no such name" forgets them. Names that have left the
//   configuration are forgotten. With allowed_from set nothing is looked
//   up.
//
//   Lock: mu_ guards the table only; it is never held across a look-up.
//
// Threads: every member may be called from any thread; known() never
// blocks on the network.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tp {

class PrinterAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  // Looks a name up within its own time limit (ending early on the stop
  // signal).
  using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host, std::stop_token stop)>;

  static constexpr auto kCheckEvery = std::chrono::seconds(2);
  static constexpr auto kRefreshEvery = std::chrono::minutes(5);
  static constexpr auto kRetryEvery = std::chrono::seconds(30);

  PrinterAddresses(std::function<ConfigPtr()> cfg, Resolver resolve);
  // stop().
  ~PrinterAddresses();
  PrinterAddresses(const PrinterAddresses&) = delete;
  PrinterAddresses& operator=(const PrinterAddresses&) = delete;

  // Starts the background thread (once); it ends on the stop signal or
  // stop(), whichever comes first.
  void start(std::stop_token stop = {});
  // Stops it and waits for it (within a moment: a look-up under way ends
  // on the stop signal).
  void stop();

  // What is known of host now; nullopt before its first look-up ended.
  std::optional<std::vector<std::string>> known(const std::string& host) const;

  // One pass of the background thread: the look-ups due now, on the
  // calling thread.
  void lookUpDue(std::stop_token stop);

 private:
  struct Entry {
    std::optional<std::vector<std::string>> addresses;
    Clock::time_point due{};
  };

  std::function<ConfigPtr()> cfg_;
  Resolver resolve_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> names_;
  std::jthread thread_;
};

// Remembers when each refused client was last logged, so that one client
// that keeps trying costs one log line a minute. At most kMaxAddresses are
// remembered; past that, refusals of new addresses are not logged until
// old entries have aged out (a flood of addresses cannot grow the table).
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kEvery = std::chrono::minutes(1);
  static constexpr size_t kMaxAddresses = 4096;

  explicit RefusalLog(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // Whether a refusal of address is to be logged now; if so, it is
  // remembered as logged.
  bool shouldLog(const std::string& address);

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_;
};

}  // namespace tp
