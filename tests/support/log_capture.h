// Keeps the log lines written while it lives (the process's log sink is
// replaced, and cleared again at the end). Header only: needs the base unit.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace tp::test {

class LogCapture {
 public:
  // also, when set, sees every line as well (after it is kept).
  explicit LogCapture(std::function<void(std::string_view)> also = nullptr) {
    log::setSink([this, also = std::move(also)](std::string_view line) {
      {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
      }
      if (also) also(line);
    });
  }
  ~LogCapture() { log::setSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The lines so far, forgotten here.
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  // Whether a line so far contains part.
  bool has(std::string_view part) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tp::test
