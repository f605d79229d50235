// The jobs.json format: exact bytes, what reading accepts, and its errors.
#include "store/job_json.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "store/store.h"
#include "store_fixture.h"

namespace tp {
namespace {

using namespace std::chrono;
using testing::TempDir;

}  // namespace

// Failing comparisons show the job as it is stored.
void PrintTo(const Job& j, std::ostream* os) {
  // googletest finds PrintTo by looking in the namespace of Job, which is why the function stands
  // outside the unnamed namespace; inside it, the lookup would miss it.
  std::string s;
  jobjson::appendJob(s, j);
  *os << s;
}

namespace {

// The nanoseconds are added to the seconds, also for negative ones: at(-1, 999999999) is one
// nanosecond before 1970.
Time at(int64_t secs, int64_t nanos = 0) { return Time(seconds(secs) + nanoseconds(nanos)); }

TEST(JobJsonTest, TimesMatchTheSystemFormat) {
  // Picked for the edges of the fraction: none, trailing zeros to drop (.5, .02), leading zeros to
  // keep (a single nanosecond), and both ends of the range.
  const Time cases[] = {
      zeroTime(),
      at(0),
      at(1765792681, 500000000),  // .5
      at(1765792681, 123456789),
      at(1765792681, 1),
      at(1765792681, 20000000),  // .02
      at(-1, 999999999),         // just before 1970
      Time::min() + nanoseconds(1),  // the first time after the zero time
      Time::max(),
  };
  for (Time t : cases) {
    std::string got;
    jobjson::appendQuotedTime(got, t);
    EXPECT_EQ(got, "\"" + formatTime(t) + "\"");
  }
}

// A store reading the fixture and saving it again writes the same bytes:
// field order, left-out fields, one-space indentation, escapes, UTF-8 kept,
// times with fractions only as needed, empty history as null.
TEST(JobJsonTest, SaveWritesTheFixtureBytesBack) {
  const std::string fixture = testing::slurp(testing::fixturePath("jobs.json"));
  ASSERT_FALSE(fixture.empty());
  TempDir dir;
  // Works on a copy, since the store writes into the folder it opens.
  testing::spit(dir / "jobs.json", fixture);
  auto store = openStore(dir.path());
  ASSERT_TRUE(store) << store.error().message();

  auto j3 = (*store)->get(3);
  ASSERT_TRUE(j3);
  EXPECT_EQ(j3->name, "Q3 <draft> & \"notes\" \u2013 M\u00fcller.pdf");
  EXPECT_EQ(j3->colourMode, "monochrome");
  EXPECT_EQ(j3->remoteId, 117);
  EXPECT_EQ(formatTime(j3->created), "2026-12-15T09:58:01.123456789Z");
  ASSERT_TRUE(j3->released);
  EXPECT_FALSE(j3->done);
  ASSERT_EQ(j3->history.size(), 3u);
  EXPECT_EQ(j3->history[1].what, "released to Copier 2\\first floor by anna");
  // The path is not among the fields that referenceJob writes; the loaded job must still have the
  // one that belongs to its id.
  EXPECT_EQ(j3->file, (*store)->docPath(3));
  auto j11 = (*store)->get(11);
  ASSERT_TRUE(j11);
  EXPECT_EQ(j11->created, zeroTime());
  EXPECT_TRUE(j11->done);

  // The change is empty on purpose: it makes the store save, while a real edit would alter the
  // bytes compared below.
  auto r = (*store)->update(7, [](Job&) { return okStatus(); });
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(testing::slurp(dir / "jobs.json"), fixture);
  EXPECT_EQ(testing::modeOf(dir / "jobs.json"), 0600u);
  EXPECT_FALSE(testing::exists(dir / "jobs.json.tmp"));
}

// The store's own encoder, written plainly with the JSON writer: the fast
// encoder must produce the same bytes for every kind of job.
void referenceJob(JsonWriter& w, const Job& j) {
  // With omitEmpty an empty text leaves out the whole field; without it the field is written as
  // "".
  auto text = [&](const char* k, const std::string& v, bool omitEmpty) {
    if (!omitEmpty || !v.empty()) w.field(k, v);
  };
  w.beginObject();
  w.field("id", j.id);
  text("queue", j.queue, false);
  text("owner", j.owner, false);
  text("host", j.host, false);
  text("name", j.name, false);
  text("format", j.format, false);
  text("family", j.family, true);
  w.field("bytes", j.bytes);
  w.field("pages", j.pages);
  w.field("copies", j.copies);
  text("sides", j.sides, true);
  text("colour_mode", j.colourMode, true);
  text("state", j.state, false);
  text("printer", j.printer, true);
  // Zero means no remote id and is left out, whereas zero bytes, pages and copies are written.
  if (j.remoteId != 0) w.field("remote_id", j.remoteId);
  text("error", j.error, true);
  // Written even for the zero time; the two optional times below appear only when set.
  w.field("created", formatTime(j.created));
  if (j.released) w.field("released", formatTime(*j.released));
  if (j.done) w.field("done", formatTime(*j.done));
  w.key("history");
  if (j.history.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& e : j.history) w.beginObject().field("at", formatTime(e.at)).field("what", e.what).endObject();
    w.endArray();
  }
  w.endObject();
}

// The map is sorted by id, so jobs come out in ascending order whatever order they were added in.
std::string reference(const std::map<int64_t, Job>& jobs, int64_t nextId) {
  JsonWriter w(" ");
  w.beginObject().field("next_id", nextId).key("jobs");
  if (jobs.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& [id, j] : jobs) referenceJob(w, j);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

// Builds one varied set and one large set of jobs, encodes each with both encoders, and then reads
// the varied set back.
TEST(JobJsonTest, FastEncoderMatchesTheJsonWriter) {
  // Each text tests one concern: emptiness, HTML characters, JSON escapes, control characters,
  // multi-byte text with a line separator, invalid UTF-8 and length.
  const std::string odd[] = {"", "plain", "<b>&amp;</b>", "quote \" and \\ back", "line\nfeed\ttab\x01",
                             "M\u00fcller \u2013 \u2028", "bad \xff\xfe utf-8", std::string(300, 'x')};
  std::map<int64_t, Job> jobs;
  const Time base = *parseTime("2026-12-15T23:59:59.999999999Z");
  // The differing divisors mix the optional fields. Job 9 takes odd[1], "plain", in all texts; job
  // 10 takes odd[2] in the required ones and leaves the others empty.
  for (int64_t id = 1; id <= 64; id++) {
    Job j;
    j.id = id * 1000003;
    const auto& t = odd[static_cast<size_t>(id) % std::size(odd)];
    j.queue = j.owner = j.host = j.name = j.format = t;
    j.family = j.sides = j.colourMode = j.printer = j.error = (id % 2) ? t : "";
    j.state = std::string(jobstate::all()[static_cast<size_t>(id) % 10]);
    // 2^40 does not fit in 32 bits, so a narrowed size would show.
    j.bytes = id % 3 ? int64_t{1} << 40 : 0;
    j.pages = static_cast<int>(-id);
    j.copies = static_cast<int>(id);
    j.remoteId = id % 4 ? id : 0;
    // The base is the last nanosecond of a day, so each offset rolls over every part of the time:
    // id 1 gives 2026-12-16T00:00:00.000000036Z.
    j.created = id % 5 ? base + nanoseconds(id * 37) : zeroTime();
    if (id % 3 == 0) j.released = base + hours(id);
    // About a hundred years back lands before 1970, where the count is negative.
    if (id % 7 == 0) j.done = base - hours(24 * 365 * 100);
    // The history length runs from 0, at id 45, to 44, so the null form is covered too.
    for (int64_t e = 0; e < id % 45; e++) j.note(odd[static_cast<size_t>(e) % std::size(odd)], base + milliseconds(e * 997));
    jobs.emplace(j.id, j);
  }
  // Enough jobs to cross the encoder's 1 MiB batches too.
  std::map<int64_t, Job> many;
  // The event texts alone are 3000 * 40 * 36 bytes, about 4.3 MB, which spans several batches.
  for (int64_t id = 1; id <= 3000; id++) {
    Job j = jobs.begin()->second;
    j.id = id;
    j.history.assign(40, JobEvent{base, "released to Copier 2nd floor by anna"});
    many.emplace(id, j);
  }
  for (const auto* set : {&jobs, &many}) {
    JsonWriter w(" ");
    jobjson::writeStore(w, *set, 123);
    std::string want = reference(*set, 123);
    // Sizes first, then a plain true or false: EXPECT_EQ would print megabytes of text on a
    // mismatch.
    ASSERT_EQ(w.str().size(), want.size());
    EXPECT_TRUE(w.str() == want);
    auto back = jobjson::parseStore(w.str());
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->jobs.size(), set->size());
  }
  // Reading gives back the records, invalid UTF-8 replaced.
  JsonWriter w(" ");
  jobjson::writeStore(w, jobs, 1);
  auto back = jobjson::parseStore(w.str());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->jobs.size(), jobs.size());
  size_t i = 0;
  // Takes each job by value, because its texts are repaired here to what reading should return.
  // The index i relies on the jobs being read back in map order.
  for (auto [id, j] : jobs) {
    for (std::string* t : {&j.queue, &j.owner, &j.host, &j.name, &j.format, &j.family, &j.sides, &j.colourMode,
                           &j.printer, &j.error})
      *t = utf8::toValid(*t);
    for (auto& e : j.history) e.what = utf8::toValid(e.what);
    EXPECT_EQ(back->jobs[i++], j);
  }
}

TEST(JobJsonTest, EmptyStoreWritesNullJobs) {
  std::map<int64_t, Job> none;
  JsonWriter w(" ");
  jobjson::writeStore(w, none, 1);
  // No jobs are written as null, not as an empty list, and no newline follows the last brace.
  EXPECT_EQ(w.str(), "{\n \"next_id\": 1,\n \"jobs\": null\n}");
}

TEST(JobJsonTest, ReadingAcceptsNullEmptyAndAnyCase) {
  // All four describe the same job: 04:04:05+01:00 is 03:04:05Z, null entries in either list are
  // skipped, and unknown members are ignored.
  const char* texts[] = {
      R"({"next_id": 4, "jobs": [{"id": 2, "state": "held", "created": "2026-01-02T03:04:05Z", "history": null}]})",
      R"({"next_id": 4, "jobs": [{"id": 2, "state": "held", "created": "2026-01-02T03:04:05Z", "history": []}]})",
      R"({"NEXT_ID": 4, "Jobs": [{"ID": 2, "State": "held", "created": "2026-01-02T04:04:05+01:00"}]})",
      R"({"next_id": 4, "jobs": [null, {"id": 2, "state": "held", "created": "2026-01-02T03:04:05Z",
          "released": null, "unknown": {"x": 1}, "history": [null]}]})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto d = jobjson::parseStore(text);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->nextId, 4);
    ASSERT_EQ(d->jobs.size(), 1u);
    EXPECT_EQ(d->jobs[0].id, 2);
    EXPECT_EQ(d->jobs[0].state, "held");
    EXPECT_EQ(d->jobs[0].created, *parseTime("2026-01-02T03:04:05Z"));
    EXPECT_FALSE(d->jobs[0].released);
    EXPECT_TRUE(d->jobs[0].history.empty());
  }
  // An absent next_id reads as 0, and even a bare null counts as an empty store.
  for (const char* text : {"{}", R"({"jobs": null})", R"({"jobs": []})", "null"}) {
    auto d = jobjson::parseStore(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->nextId, 0);
    EXPECT_TRUE(d->jobs.empty());
  }
}

// Reading goes from the text to the records without a document tree:
// texts and names that arrive in pieces, unknown members holding members
// of the same names, and the exact name winning over another spelling.
TEST(JobJsonTest, ReadingStraightIntoRecords) {
  // Each round adds 11 characters of JSON that decode to 5 bytes, so the name is 44000 characters
  // in the file and 20000 bytes once read.
  std::string longJson, longText;
  for (int i = 0; i < 4000; i++) {
    longJson += R"(a\"\n\u00fc)";
    longText += "a\"\n\xc3\xbc";
  }
  const std::string text = R"({"skip": {"jobs": [{"id": 99}], "id": [1, {"x": [2]}]}, "next_id": 9, "jobs": [
      {"ID": 1, "id": 7, "Name": "wrong", "name": ")" + longJson + R"(", "STATE": "failed", "st\u0061te": "held",
       "extra": [{"id": 5, "history": [1]}], "history": [{"what": "x", "WHAT": "y", "at": "2026-01-02T03:04:05Z"}],
       "State": "sent"}]})";
  auto d = jobjson::parseStore(text);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->nextId, 9);
  ASSERT_EQ(d->jobs.size(), 1u);
  const Job& j = d->jobs[0];
  EXPECT_EQ(j.id, 7);
  EXPECT_EQ(j.state, "held");
  EXPECT_TRUE(j.name == longText);
  ASSERT_EQ(j.history.size(), 1u);
  EXPECT_EQ(j.history[0].what, "x");
  EXPECT_EQ(j.history[0].at, *parseTime("2026-01-02T03:04:05Z"));

  // A journal record is one job object, nothing else.
  EXPECT_EQ(jobjson::parseJob(R"({"id": 3, "history": null})")->id, 3);
  // Unlike a whole store, a record may not be null. 4294967296 is 2^32, one more than 32 bits can
  // hold, and must be refused, not cut down to 0.
  for (const char* bad : {"null", "[]", "7", R"({"id": 3} x)", R"({"id": 3, "copies": 4294967296})"})
    EXPECT_FALSE(jobjson::parseJob(bad)) << bad;
}

TEST(JobJsonTest, UnreadableFilesFailToOpen) {
  struct Case {
    const char* text;
    const char* error;  // the whole message, or "" for any "jobs.json: " message
  };
  // Syntax errors are checked only by their prefix, type errors by the full message, which names
  // the path to the field. A file that exists but is empty is an error, not an empty store.
  const Case cases[] = {
      {"{\"next_id\": 3, \"jobs\": [", ""},
      {"", ""},
      {R"({"jobs": [{"id": "7"}]})", "jobs.json: json: cannot read string into job.id of type integer"},
      {R"({"jobs": {"id": 7}})", "jobs.json: json: cannot read object into store.jobs of type list"},
      {R"({"jobs": [{"id": 7, "created": "yesterday"}]})",
       "jobs.json: json: cannot parse \"yesterday\" as a time into job.created"},
      {R"({"jobs": [{"id": 7, "history": [{"at": 5}]}]})",
       "jobs.json: json: cannot read number into job.history.at of type string"},
      {"[1, 2]", "jobs.json: json: cannot read array into store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    testing::spit(dir / "jobs.json", c.text);
    auto store = openStore(dir.path());
    ASSERT_FALSE(store);
    // The rfind from position 0 can match only at the very start, which makes it a test for the
    // prefix.
    if (*c.error)
      EXPECT_EQ(store.error().message(), c.error);
    else
      EXPECT_EQ(store.error().message().rfind("jobs.json: ", 0), 0u) << store.error().message();
  }
}

}  // namespace
}  // namespace tp
