// portal-state.json: its exact form, and a damaged file.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "sync/sync_fixture.h"

namespace tp {
namespace {

TEST(State, ExactFormAndRoundTrip) {
  EXPECT_EQ(encodeState({}), "{\n \"pushed\": {}\n}");
  SyncState s;
  s.etag = "\"e1\"";
  s.pushed = {{2, "printed"}, {10, "expired"}};
  s.cards = {{"h1", "anna", true, *parseTime("2024-03-05T13:07:09.5Z")}};
  s.unknownSent = "a\nb";
  std::string text = encodeState(s);
  EXPECT_EQ(text,
            "{\n \"etag\": \"\\\"e1\\\"\",\n \"pushed\": {\n  \"10\": \"expired\",\n  \"2\": \"printed\"\n },\n"
            " \"cards\": [\n  {\n   \"hash\": \"h1\",\n   \"username\": \"anna\",\n   \"replace\": true,\n"
            "   \"at\": \"2024-03-05T13:07:09.5Z\"\n  }\n ],\n \"unknown_sent\": \"a\\nb\"\n}");
  auto back = decodeState(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);

  for (const char* bad : {"{", "[]", R"({"pushed": {"x": "printed"}})", R"({"pushed": {"1": 5}})",
                          R"({"cards": [{"at": "yesterday"}]})", R"({"etag": 1})"})
    EXPECT_FALSE(decodeState(bad).ok()) << bad;
  auto cased = decodeState(R"({"ETAG": "x", "Pushed": null, "extra": 1})");
  ASSERT_TRUE(cased.ok());
  EXPECT_EQ(cased->etag, "x");
}

TEST(State, DamagedFileStartsAfreshAndIsReplaced) {
  test::SyncSite site;
  test::writeFile(site.dir.file("portal-state.json"), "{\"pushed\": {");
  test::LogCapture log;
  Syncer syncer(*site.srv, site.configPath, site.options());
  EXPECT_TRUE(log.has("level=WARN msg=\"portal-state.json is damaged; starting afresh\" err="));
  EXPECT_EQ(syncer.state(), SyncState{});
  syncer.saveState();
  EXPECT_EQ(test::readFileOrEmpty(site.dir.file("portal-state.json")), "{\n \"pushed\": {}\n}");
  EXPECT_EQ(test::fileMode(site.dir.file("portal-state.json")), 0600u);
}

}  // namespace
}  // namespace tp
