#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

using namespace tp;

TEST(JsonWriter, IndentedOrderEmptyAndEscapes) {
  JsonWriter w(" ");
  w.beginObject()
      .field("name", "a<b>&c")
      .field("list", std::vector<std::string>{})
      .field("kept", std::vector<std::string>{}, true)
      .key("obj").beginObject().endObject()
      .key("arr").beginArray().integer(1).integer(-2).endArray()
      .field("ok", true)
      .key("none").null()
      .endObject();
  EXPECT_EQ(w.str(),
            "{\n"
            " \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            " \"list\": null,\n"
            " \"kept\": [],\n"
            " \"obj\": {},\n"
            " \"arr\": [\n"
            "  1,\n"
            "  -2\n"
            " ],\n"
            " \"ok\": true,\n"
            " \"none\": null\n"
            "}");
}

TEST(JsonWriter, StringEscapingTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"bad\xc3(", "\"bad\\ufffd(\""},
      {"\xf0\x9f\x96\xa8", "\"\xf0\x9f\x96\xa8\""},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter::appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, CompactAndSinkChunks) {
  std::string got;
  int calls = 0;
  JsonWriter w("", [&](std::string_view s) {
    got += s;
    calls++;
    return true;
  });
  w.beginArray();
  for (int i = 0; i < 100000; i++) w.beginObject().field("i", i).endObject();
  w.endArray();
  ASSERT_TRUE(w.flush());
  EXPECT_GT(calls, 1);  // written in chunks, not held whole
  EXPECT_EQ(got.substr(0, 16), "[{\"i\":0},{\"i\":1}");
  auto v = json::parse(got);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_array().size(), 100000u);
}

TEST(JsonWriter, SinkFailureIsReported) {
  JsonWriter w("", [](std::string_view) { return false; });
  w.beginArray();
  for (int i = 0; i < 100000; i++) w.string("xxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  w.endArray();
  EXPECT_FALSE(w.flush());
  EXPECT_TRUE(w.failed());
}

TEST(JsonReader, CaseInsensitiveNullsAndTypes) {
  auto v = json::parse(R"({"Listen": ":1", "HOLD_hours": 3, "tags": ["a", null], "gone": null, "extra": {"x": 1},
                           "flag": true, "maybe": 7})");
  ASSERT_TRUE(v);
  json::ObjectReader r(*v, "config");
  std::string listen = "keep", gone = "keep";
  int hold = 0;
  std::vector<std::string> tags;
  bool flag = false;
  std::optional<int64_t> maybe, absent;
  r.text("listen", listen);
  r.integer("hold_hours", hold);
  r.textList("tags", tags);
  r.text("gone", gone);
  r.boolean("flag", flag);
  r.optInteger("maybe", maybe);
  r.optInteger("absent", absent);
  ASSERT_TRUE(r.status());
  EXPECT_EQ(listen, ":1");
  EXPECT_EQ(hold, 3);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(gone, "keep");
  EXPECT_TRUE(flag);
  EXPECT_EQ(maybe, 7);
  EXPECT_FALSE(absent);

  std::string s;
  r.text("hold_hours", s);  // a number where text is wanted
  EXPECT_FALSE(r.status());
}

TEST(JsonReader, ExactNameWinsOverFold) {
  auto v = json::parse(R"({"KEY": 1, "key": 2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::member(v->as_object(), "key")->as_int64(), 2);
  EXPECT_FALSE(json::parse("{bad"));
}
