// This computer's CUPS queues, asked of a scheduler that takes the
// connection and never answers.
#include <gtest/gtest.h>

#include <future>

#include "installed/installed.h"
#include "support/raw_sink.h"

namespace tp {
namespace {

TEST(CupsPrinters, TheWholeQueryEndsWithinItsLimit) {
  auto silent = test::RawSink::start("127.0.0.1", 0, test::RawSink::Mode::Keep);
  ASSERT_TRUE(silent.ok()) << silent.error().message();
  const std::string server = "127.0.0.1:" + std::to_string((*silent)->port());
  auto query = std::async(std::launch::async, [&] { return cupsPrinters(server, {}, std::chrono::seconds(1)); });
  const bool ended = query.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The scheduler going away ends a query that the limit did not.
  if (!ended) silent->reset();
  auto r = query.get();
  ASSERT_TRUE(ended) << "the query outlived its limit";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cups: " + server + " did not answer within 1s");
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  EXPECT_GE((*silent)->accepted(), 1u);
}

}  // namespace
}  // namespace tp
