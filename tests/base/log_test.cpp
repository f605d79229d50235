/*
 * Checks how a log entry is turned into one line of text, and that a replaced sink receives the
 * finished line.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

using namespace tp;

TEST(Log, LogfmtLine) {
  std::string line = log::formatLine(log::Level::Info, "Tarnwey Print started",
                                     {{"version", "0.2.6"}, {"listen", ":8631"}, {"queues", 2}, {"empty", ""}});
  // Values without spaces stay bare even with dots or colons, while an empty value is written as a
  // pair of quotes. The fraction of a second may be missing.
  std::regex want(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?Z level=INFO msg="Tarnwey Print started" version=0\.2\.6 listen=:8631 queues=2 empty="")");
  EXPECT_TRUE(std::regex_match(line, want)) << line;

  std::string err = log::formatLine(log::Level::Error, "http", {log::Attr(Error("listen tcp :80: address in use"))});
  EXPECT_NE(err.find(" level=ERROR msg=http err=\"listen tcp :80: address in use\""), std::string::npos) << err;
  std::string warn = log::formatLine(log::Level::Warn, "x", {{"k", "a=b"}, {"n", "line\nbreak"}});
  EXPECT_NE(warn.find("level=WARN msg=x k=\"a=b\" n=\"line\\nbreak\""), std::string::npos) << warn;
}

TEST(Log, SinkCapturesWholeLines) {
  std::vector<std::string> lines;
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  log::warn("security event", {{"event", "session_limit"}});
  // The sink holds a reference to the local vector, so it is removed before the vector goes out of
  // scope.
  log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"security event\" event=session_limit"), std::string::npos);
}
