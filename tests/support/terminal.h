// A program run in a real terminal: a tmux server of the test's own (its
// socket in a temporary folder), one pane 200 columns wide, keys typed
// with send-keys and the screen read with capture-pane. The program ends
// after two minutes at the latest, and the tmux server half a minute after
// the program, even when the test dies; the owner stops the server when it
// goes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "support/temp_dir.h"

namespace tp::test {

class Terminal {
 public:
  // Starts argv (argv[0] a full path) with env added to the environment
  // (INVOCATION_ID removed, so the program sees a person at a terminal).
  static Result<std::unique_ptr<Terminal>> start(const std::vector<std::string>& argv,
                                                 const std::vector<std::pair<std::string, std::string>>& env = {});
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Types the text and presses Enter.
  Status typeLine(const std::string& text);
  // Presses tmux keys ("Enter", "C-d").
  Status press(const std::string& key);
  // Everything the pane showed so far, scroll-back included, lines joined
  // where the terminal wrapped them.
  std::string screen();
  // Polls the screen until it holds text; false after limit.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit);
  // The program's exit status once it ended; nullopt after limit.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

 private:
  Terminal() = default;
  Result<std::string> tmux(const std::vector<std::string>& words);

  TempDir dir_{"term"};
};

}  // namespace tp::test
