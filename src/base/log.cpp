/*
 * Formats one logfmt line per call and sends it to standard error, or to the sink while one is
 * set. The line is built before sinkMu is taken; the lock covers the output, so lines from several
 * threads do not mix.
 */
#include "base/log.h"

#include <unistd.h>

#include <mutex>

#include "base/format.h"
#include "base/utf8.h"

namespace tp::log {

namespace {
std::mutex sinkMu;
std::function<void(std::string_view)> sinkFn;

bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  size_t i = 0, len;
  while (i < v.size()) {
    char32_t cp = utf8::decode(v, i, len);
    if (cp == utf8::kInvalid || cp == ' ' || cp == '"' || cp == '=' || !utf8::isPrintable(cp)) return true;
    i += len;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v))
    out += quote(v);
  else
    out += v;
}
}  // namespace

std::string formatLine(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = "time=" + formatTime(now());
  // Milliseconds are enough in the log: cut the fraction to three digits.
  if (auto dot = line.find('.'); dot != std::string::npos) {
    // Only the time is in line so far, so the dot found is the fraction's: .123456Z becomes .123Z,
    // while .12Z stays as it is.
    size_t z = line.size() - 1;
    if (z - dot > 4) line = line.substr(0, dot + 4) + "Z";
  }
  line += " level=";
  line += level == Level::Info ? "INFO" : level == Level::Warn ? "WARN" : "ERROR";
  line += " msg=";
  appendValue(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    appendValue(line, a.value);
  }
  return line;
}

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = formatLine(level, msg, attrs);
  std::lock_guard lk(sinkMu);
  if (sinkFn) {
    // Runs with sinkMu held, so a sink must not log or call setSink itself.
    sinkFn(line);
    return;
  }
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    // One call may take only part of the line, hence the loop; on an error the rest of the line is
    // dropped.
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void setSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(sinkMu);
  sinkFn = std::move(sink);
}

}  // namespace tp::log
