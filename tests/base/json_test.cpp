/*
 * Tests the JSON writer and reader, separately and against each other. The writer is checked for
 * exact text, then for handing its output to a sink in chunks and reporting a sink that fails. The
 * reader tests cover lookup of names by case, nulls, wrong types and number conversion. Numbers
 * are compared by their bits, since a file read and written again must not change even in the last
 * place.
 */
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>

using namespace tp;

TEST(JsonWriter, IndentedOrderEmptyAndEscapes) {
  JsonWriter w(" ");
  // An empty list is written as null unless the third argument of field is true, which keeps it as
  // [].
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
  // An empty indent gives compact output. The sink returns true to say that it took the chunk.
  JsonWriter w("", [&](std::string_view s) {
    got += s;
    calls++;
    return true;
  });
  w.beginArray();
  for (int i = 0; i < 100000; i++) w.beginObject().field("i", i).endObject();
  w.endArray();
  // Comes before got is examined, so that the last chunk has reached the sink.
  ASSERT_TRUE(w.flush());
  EXPECT_GT(calls, 1);  // written in chunks, not held whole
  EXPECT_EQ(got.substr(0, 16), "[{\"i\":0},{\"i\":1}");
  auto v = json::parse(got);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_array().size(), 100000u);
}

TEST(JsonWriter, SinkFailureIsReported) {
  // The calls after the failure need no checks of their own: the writer remembers it, and flush
  // and failed report it at the end.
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
  // The starting values show what a read leaves alone: a null for "gone" keeps "keep", whereas a
  // null inside the list becomes an empty string.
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
  // A name that is not there is no error; the optional stays empty.
  r.optInteger("absent", absent);
  ASSERT_TRUE(r.status());
  EXPECT_EQ(listen, ":1");
  EXPECT_EQ(hold, 3);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(gone, "keep");
  EXPECT_TRUE(flag);
  EXPECT_EQ(maybe, 7);
  EXPECT_FALSE(absent);

  // Done last, because the failure stays in the status shared by the reads of r.
  std::string s;
  r.text("hold_hours", s);  // a number where text is wanted
  EXPECT_FALSE(r.status());
}

TEST(JsonReader, ExactNameWinsOverFold) {
  auto v = json::parse(R"({"KEY": 1, "key": 2})");
  ASSERT_TRUE(v);
  // Both names match when case is ignored; the exact one wins although "KEY" stands first.
  EXPECT_EQ(json::member(v->as_object(), "key")->as_int64(), 2);
  EXPECT_FALSE(json::parse("{bad"));
}

namespace {
// The double a document's number reads as, whatever kind the reader chose.
double readNumber(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  // EXPECT does not leave the function, so a failed parse has to return here before v is read.
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  return static_cast<double>(v->get_uint64());
}
}  // namespace

// A number written in its shortest form reads back as the same double, bit
// for bit, so a file read and written again never drifts.
TEST(JsonReader, NumbersReadBackExactly) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal is already rounded
  // before it is formatted.
  const double hard[] = {
      1.8446744666666666e+61,   // one unit in the last place off with the library's conversion
      0.1, 0.30000000000000004, 1.0000000000000002, 9007199254740993.0, 1e23, 8.98846567431158e307,
      1.7976931348623157e308,   // the largest double
      2.2250738585072014e-308,  // the smallest normal
      2.2250738585072009e-308,  // the largest subnormal
      4.9406564584124654e-324,  // the smallest subnormal
      1.2345678901234567e-300, 6.02214076e23, 123456789012345678e100, 9.109383701528e-31,
  };
  for (double d : hard) {
    for (double x : {d, -d}) {
      // The shortest text that still identifies x; a whole number may come out without a fraction
      // and be read as an integer, which readNumber converts.
      std::string text = fmt::format("{}", x);
      EXPECT_EQ(std::bit_cast<uint64_t>(readNumber(text)), std::bit_cast<uint64_t>(x)) << text;
    }
  }
  // The same over spread-out bit patterns: every finite double's shortest
  // form, fraction and exponent alike.
  uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned overflow wraps, and the fixed start makes each run try the same patterns.
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    double x = std::bit_cast<double>(bits);
    // Infinities and NaN have no JSON form.
    if (!std::isfinite(x)) continue;
    std::string text = fmt::format("{}", x);
    ASSERT_EQ(std::bit_cast<uint64_t>(readNumber(text)), bits) << text;
  }
}

TEST(JsonReader, NumberEdgeForms) {
  auto neg = json::parse("-0.0");
  ASSERT_TRUE(neg && neg->is_double());
  // -0.0 == 0.0 is true, so the sign is checked on its own; an integer could not carry it.
  EXPECT_TRUE(std::signbit(neg->get_double()));
  // A number too large for a double reads as infinity with its sign, one too small as zero, and
  // neither is a parse error.
  auto huge = json::parse("[1e400, -1e400, 1e-400]");
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(huge->as_array()[0].get_double()));
  EXPECT_TRUE(std::isinf(huge->as_array()[1].get_double()));
  EXPECT_EQ(huge->as_array()[2].get_double(), 0.0);
  EXPECT_FALSE(json::parse("1.5 2"));  // trailing data is an error, as before
  EXPECT_FALSE(json::parse("[1.5"));
}
