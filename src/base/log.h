// The process's one structured log, on standard error, logfmt style:
//   time=2026-12-15T10:00:00.123Z level=INFO msg="Tarnwey Print started" version=0.2.6
// Messages are fixed texts; variable parts go into attributes; an error is
// always the attribute err. One write per line; safe from any thread.
// Never log a PIN, password, card number, token or document content.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tp::log {

enum class Level { Info, Warn, Error };

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral I>
  Attr(std::string k, I v) : key(std::move(k)), value(std::to_string(v)) {}
  // The error attribute: Attr(err) is err=<the error's text>.
  explicit Attr(const Error& e) : key("err"), value(e.message()) {}
};

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Info, msg, attrs); }
inline void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Warn, msg, attrs); }
inline void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Error, msg, attrs); }

// The line a call writes, without the line feed (exposed for tests).
std::string formatLine(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

// Tests capture the log: every line goes to the sink instead of standard
// error while it is set. Pass nullptr to restore standard error.
void setSink(std::function<void(std::string_view line)> sink);

}  // namespace tp::log
