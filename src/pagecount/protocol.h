// The conversation between the print server and its page counting program
// (tarnwey-pagecount), on one Unix socket of datagrams (SOCK_SEQPACKET)
// that is the program's standard input:
//  - the program, started and its PDF library loaded, sends "ready";
//  - each request is one datagram carrying one open, readable descriptor of
//    the document (SCM_RIGHTS); its bytes mean nothing;
//  - each answer is one datagram "<outcome> <pages> <cpu-ms>": the outcome
//    is "clean" (read without warnings), "warnings" (read, but the count may
//    be short) or "failed" (not readable as a PDF, pages 0); cpu-ms is the
//    processor time the program has used since it started;
//  - the end of the socket ends the program.
// Header only: the program and the server's pool both include it.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tp::pagecount {

// The program's file name; it lives beside tarnwey-print.
inline constexpr std::string_view kProgram = "tarnwey-pagecount";
inline constexpr std::string_view kReady = "ready";
// The longest answer there is, with room to spare.
inline constexpr size_t kMaxMessage = 64;

enum class Outcome { Clean, Warnings, Failed };

struct Answer {
  Outcome outcome = Outcome::Failed;
  int pages = 0;
  int64_t cpuMs = 0;
};

struct OutcomeName {
  Outcome outcome;
  std::string_view name;
};
inline constexpr OutcomeName kOutcomeNames[] = {
    {Outcome::Clean, "clean"}, {Outcome::Warnings, "warnings"}, {Outcome::Failed, "failed"}};

inline std::string formatAnswer(const Answer& a) {
  std::string out;
  for (const OutcomeName& n : kOutcomeNames)
    if (n.outcome == a.outcome) out = n.name;
  return out + " " + std::to_string(a.pages) + " " + std::to_string(a.cpuMs);
}

// The answer in text, or none when it is not exactly one well-formed answer.
inline std::optional<Answer> parseAnswer(std::string_view text) {
  auto word = [&text]() {
    size_t end = text.find(' ');
    std::string_view w = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return w;
  };
  auto number = [](std::string_view w, auto& out) {
    if (w.empty() || w.front() == '-' || w.front() == '+') return false;
    auto r = std::from_chars(w.data(), w.data() + w.size(), out);
    return r.ec == std::errc() && r.ptr == w.data() + w.size();
  };
  Answer a;
  std::string_view name = word(), pages = word(), cpu = text;
  bool known = false;
  for (const OutcomeName& n : kOutcomeNames) {
    if (n.name == name) {
      a.outcome = n.outcome;
      known = true;
    }
  }
  if (!known || !number(pages, a.pages) || !number(cpu, a.cpuMs)) return std::nullopt;
  return a;
}

}  // namespace tp::pagecount
