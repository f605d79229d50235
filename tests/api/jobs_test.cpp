// The documents routes: what the screen is shown, and how releases, moves
// and deletions answer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "base/io.h"
#include "server/parts.h"
#include "support/pdf.h"
#include "support/raw_sink.h"
#include "support/wait.h"

namespace tp::test {
namespace {

// The status objects carry check times of "now": compare the rest.
std::string withoutTimes(std::string json) {
  // The key is 11 characters long and ends with the opening quote of the time. With a match at 0
  // and a time of 4 characters, the closing quote is at 15; the replacement starts at 10 and
  // covers 15 - 0 - 11 + 2 = 6 characters, the time and both its quotes. The bare T that remains
  // no longer matches the key, so searching on from at + 1 can't find the same place twice.
  const std::string key = R"("checked":")";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    size_t end = json.find('"', at + key.size());
    json.replace(at + key.size() - 1, end - at - key.size() + 2, "T");
  }
  return json;
}

// Defined before the machine texts because they are built from it, and globals in one file are
// initialised in order of definition. The T has no quotes, as withoutTimes() leaves it.
const std::string kReady = R"({"state":"ready","reasons":null,"checked":T})";
const std::string kLobby = R"({"id":"lobby","name":"Lobby copier","location":"Ground floor","colour":true,"options":true,"status":)" + kReady + "}";
const std::string kRaw = R"({"id":"raw","name":"Raw copier","location":"","colour":true,"options":false,"status":)" + kReady + "}";
const std::string kSide = R"({"id":"side","name":"Side printer","location":"First floor","colour":false,"options":true,"status":)" + kReady + "}";

TEST_F(ApiTest, NothingWaitingStillListsMachinesAndAllowance) {
  WireReply anna = get("/api/jobs", signIn("1234"));
  ASSERT_EQ(anna.status, 200);
  // An empty list is written as null, not as []. anna is in "finance" and so sees "side", and her
  // null allowance means that no limit is set.
  EXPECT_EQ(withoutTimes(bodyJson(anna)),
            R"({"jobs":null,"printers":[)" + kLobby + "," + kRaw + "," + kSide +
                R"(],"allowance":{"remaining_pages":null,"colour_allowed":true,"force_duplex":false}})");
  // bob is not in the group that may release at "side"; he has 5 pages.
  WireReply bob = get("/api/jobs", signIn("5678"));
  EXPECT_EQ(withoutTimes(bodyJson(bob)),
            R"({"jobs":null,"printers":[)" + kLobby + "," + kRaw +
                R"(],"allowance":{"remaining_pages":5,"colour_allowed":true,"force_duplex":false}})");
}

TEST_F(ApiTest, WaitingDocumentsAreListedNewestFirst) {
  // The half second is there to be dropped: the answer shows 09:05:00Z. Adding the site's 12 hold
  // hours gives the expected expiry of 21:05:00Z. Every job below gets this same time, so "newest
  // first" has to be settled by the order in which they were made.
  created = parseTime("2025-03-04T09:05:00.5Z").value();
  // The owner has a domain prefix and a capital letter, and the document must still be listed for
  // "anna".
  int64_t held = addJob("SITE\\Anna", "Budget <Q1>.xlsx", 3, 2);
  // Sets fields that addJob() has no parameters for. The other jobs leave them unset, and their
  // entries then lack colour_mode and sides altogether.
  srv->store().update(held, [](Job& j) {
    j.colourMode = "monochrome";
    j.sides = "two-sided-long-edge";
    return Status();
  });
  int64_t failed = addJob("anna", "Minutes.docx", 0, 1, "failed");
  srv->store().update(failed, [](Job& j) {
    j.error = "the printer did not accept it: gone";
    return Status();
  });
  int64_t sent = addJob("anna", "Poster.pdf", 1, 1, "sent", "lobby");
  // This job and the next two must stay out of the answer: one is printed, one is cancelled and
  // one belongs to bob.
  addJob("anna", "Done.pdf", 1, 1, "printed", "lobby");
  addJob("anna", "Gone.pdf", 1, 1, "cancelled");
  addJob("bob", "Not hers.pdf", 1);

  WireReply r = get("/api/jobs", signIn("1234"));
  ASSERT_EQ(r.status, 200);
  std::string json = bodyJson(r);
  // Cuts the answer before the machine list, whose check times change from call to call.
  std::string jobs = json.substr(0, json.find(R"(,"printers")"));
  auto id = [](int64_t n) { return std::to_string(n); };
  // Held and failed documents offer a preview, the sent one does not. The error text appears only
  // on the failed entry and the printer only on the sent one.
  EXPECT_EQ(jobs,
            R"({"jobs":[)"
            R"({"id":)" + id(sent) + R"(,"name":"Poster.pdf","queue":"office","pages":1,"copies":1,"format":"application/pdf","state":"sent","printer":"lobby","created":"2025-03-04T09:05:00Z","expires":"2025-03-04T21:05:00Z","preview":false},)"
            R"({"id":)" + id(failed) + R"(,"name":"Minutes.docx","queue":"office","pages":0,"copies":1,"format":"application/pdf","state":"failed","error":"the printer did not accept it: gone","created":"2025-03-04T09:05:00Z","expires":"2025-03-04T21:05:00Z","preview":true},)"
            R"({"id":)" + id(held) + R"(,"name":"Budget \u003cQ1\u003e.xlsx","queue":"office","pages":3,"copies":2,"colour_mode":"monochrome","sides":"two-sided-long-edge","format":"application/pdf","state":"held","created":"2025-03-04T09:05:00Z","expires":"2025-03-04T21:05:00Z","preview":true}])");
}

// Screens poll the list: what one is answered follows every change to the
// jobs at once, and each person is answered their own, whoever asked first.
TEST_F(ApiTest, ThePolledListFollowsEveryChangeAndIsEachPersonsOwn) {
  int64_t one = addJob("anna", "One.pdf", 1);
  const auto anna = signIn("1234");
  const auto bob = signIn("5678");
  // Keeps only the part before the machines, so that two polls can be compared as plain text
  // although check times differ.
  auto jobsOf = [&](const auto& who) {
    std::string json = bodyJson(get("/api/jobs", who));
    return json.substr(0, json.find(R"(,"printers")"));
  };
  const std::string first = jobsOf(anna);
  EXPECT_NE(first.find("One.pdf"), std::string::npos);
  EXPECT_EQ(jobsOf(anna), first);
  // Asked straight after anna's two polls, so an answer kept for her and given to the next caller
  // would show up here.
  EXPECT_EQ(jobsOf(bob), R"({"jobs":null)");
  // Changes only the name; neither the number of jobs nor their states differ, yet the next poll
  // has to show it.
  srv->store().update(one, [](Job& j) {
    j.name = "Renamed.pdf";
    return Status();
  });
  EXPECT_NE(jobsOf(anna).find("Renamed.pdf"), std::string::npos);
  // Both jobs are added before either person polls again, so each list has to take up its own new
  // one and leave out the other.
  addJob("anna", "Two.pdf", 1);
  addJob("bob", "Bobs.pdf", 1);
  EXPECT_NE(jobsOf(anna).find("Two.pdf"), std::string::npos);
  EXPECT_EQ(jobsOf(anna).find("Bobs.pdf"), std::string::npos);
  EXPECT_NE(jobsOf(bob).find("Bobs.pdf"), std::string::npos);
  srv->store().update(one, [](Job& j) {
    j.state = "cancelled";
    return Status();
  });
  EXPECT_EQ(jobsOf(anna).find("Renamed.pdf"), std::string::npos);
}

TEST_F(ApiTest, ReleaseAndMoveRefusals) {
  std::string anna = signIn("1234");
  std::string bob = signIn("5678");
  // Signed in with an empty printer name, so a release without a printer has no machine to fall
  // back on.
  std::string nowhere = signIn("2468", "");
  int64_t annas = addJob("anna", "Report.pdf", 2);
  // Six pages against bob's five remaining, which gives the "remaining":5 and "needed":6 of the
  // quota answers below.
  int64_t bobs = addJob("bob", "Long.pdf", 6);
  int64_t caras = addJob("cara", "Short.pdf", 1);

  struct Case {
    std::string what;
    std::string route;
    std::string token;
    std::string body;
    int status;
    std::string answer;
  };
  // At "side" bob's document fails twice, by group and by allowance, and the group answer wins.
  // Another person's document is answered as "not found", which doesn't reveal that it exists. In
  // the first row the listed id doesn't help: with "all" set, only held documents of the person
  // count. Leaving out the printer in a release means the machine signed in at, but a move has to
  // name one.
  std::vector<Case> cases = {
      {"all with nothing of hers held", "/api/release", anna, R"({"all":true,"printer":"raw","ids":[1]})", 400,
       ""},
      {"no printer, signed in without one", "/api/release", nowhere, "{\"ids\":[" + std::to_string(caras) + "]}", 400,
       R"({"error":"unknown printer \"\""})"},
      {"over the allowance", "/api/release", bob, "{\"ids\":[" + std::to_string(bobs) + "]}", 403,
       R"({"error":"Not enough pages left — ask for more in your Tarnwey portal","code":"quota","remaining":5,"needed":6})"},
      {"not allowed at that machine", "/api/release", bob, "{\"ids\":[" + std::to_string(bobs) + "],\"printer\":\"side\"}",
       403, R"({"error":"You can't print at this machine. Ask the office.","code":"not_allowed_here"})"},
      {"someone else's document", "/api/release", anna, "{\"ids\":[" + std::to_string(bobs) + "]}", 400,
       "{\"error\":\"document " + std::to_string(bobs) + " not found\"}"},
      {"ids that are not numbers", "/api/release", anna, R"({"ids":["1"]})", 400, R"({"error":"bad request"})"},
      {"a move without a machine", "/api/redirect", anna, "{\"ids\":[" + std::to_string(annas) + "]}", 400,
       R"({"error":"unknown printer \"\""})"},
      {"a move over the allowance", "/api/redirect", bob, "{\"ids\":[" + std::to_string(bobs) + "],\"printer\":\"lobby\"}",
       403, R"({"error":"Not enough pages left — ask for more in your Tarnwey portal","code":"quota","remaining":5,"needed":6})"},
      {"deleting someone else's", "/api/cancel", anna, "{\"ids\":[" + std::to_string(bobs) + "]}", 400,
       "{\"error\":\"document " + std::to_string(bobs) + " not found\"}"},
      {"deleting nothing", "/api/cancel", anna, R"({"ids":[]})", 400, R"({"error":"choose at least one document"})"},
  };
  // The first case: anna has nothing held when "all" is expanded.
  srv->store().update(annas, [](Job& j) {
    // Once sent, anna's only document is no longer held, so "all" comes out empty.
    j.state = "sent";
    j.printer = "lobby";
    return Status();
  });
  // The table leaves this row's answer blank, so the row has to stay at index 0 for the text to
  // reach it.
  cases[0].answer = R"({"error":"choose at least one document"})";
  // The cases share the same three jobs; this works because every request here is refused and
  // leaves them unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WireReply r = post(c.route, c.body, c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(bodyJson(r), c.answer);
  }
}

TEST_F(ApiTest, AFaultedMachineAnswersWithItsAlternates) {
  std::string anna = signIn("1234");
  int64_t id = addJob("anna", "Report.pdf", 2);
  status->set("lobby", PrinterStatus{"fault", {"no-paper"}, now()});
  // Names no printer, so it goes to "lobby", where anna signed in and which is now in a fault.
  WireReply r = post("/api/release", "{\"ids\":[" + std::to_string(id) + "]}", anna);
  EXPECT_EQ(r.status, 409);
  // "side" is offered because lobby's configuration names it as its alternate, it is ready, and
  // anna's group may release there.
  EXPECT_EQ(withoutTimes(bodyJson(r)),
            R"({"error":"printer_fault","fault":{"printer":"lobby","status":{"state":"fault","reasons":["no-paper"],"checked":T},"alternates":[)"
            R"({"id":"side","name":"Side printer","location":"First floor","status":{"state":"ready","reasons":null,"checked":T}}]}})");

  EXPECT_EQ(withoutTimes(bodyJson(get("/api/alternates?printer=lobby", anna))),
            R"({"alternates":[{"id":"side","name":"Side printer","location":"First floor","status":)" + kReady + "}]}");
  // An unknown machine and a missing parameter both answer with null, not with an error.
  EXPECT_EQ(bodyJson(get("/api/alternates?printer=nope", anna)), R"({"alternates":null})");
  EXPECT_EQ(bodyJson(get("/api/alternates", anna)), R"({"alternates":null})");

  // With the alternate down too there is none to offer.
  status->set("side", PrinterStatus{"offline", {"offline"}, now()});
  WireReply none = post("/api/release", "{\"ids\":[" + std::to_string(id) + "],\"printer\":\"lobby\"}", anna);
  EXPECT_EQ(none.status, 409);
  EXPECT_NE(none.body.find(R"("alternates":null)"), std::string::npos) << none.body;
  // A move to a machine in a fault never offers alternates.
  WireReply move = post("/api/redirect", "{\"ids\":[" + std::to_string(id) + "],\"printer\":\"side\"}", anna);
  EXPECT_EQ(move.status, 409);
  // An offline machine is answered as printer_fault as well; its real state is given inside the
  // status object.
  EXPECT_EQ(withoutTimes(bodyJson(move)),
            R"({"error":"printer_fault","fault":{"printer":"side","status":{"state":"offline","reasons":["offline"],"checked":T},"alternates":null}})");
  // Nothing was sent: the document is still held.
  EXPECT_EQ(srv->store().get(id)->state, "held");
}

TEST_F(ApiTest, DeletingDocuments) {
  std::string anna = signIn("1234");
  int64_t held = addJob("anna", "Report.pdf", 2);
  int64_t sent = addJob("anna", "Sent.pdf", 2, 1, "sent", "lobby");
  WireReply r = post("/api/cancel", "{\"ids\":[" + std::to_string(held) + "," + std::to_string(sent) + "]}", anna);
  EXPECT_EQ(r.status, 200);
  // One refused document doesn't fail the call. The held one is cancelled, the sent one keeps its
  // state and gets an error text, and the results follow the order of the ids in the request.
  EXPECT_EQ(bodyJson(r), "{\"results\":[{\"id\":" + std::to_string(held) + ",\"state\":\"cancelled\"},{\"id\":" +
                             std::to_string(sent) + ",\"state\":\"sent\",\"error\":\"already sent to a printer\"}]}");
}

// Points the "raw" printer at a sink inside the test, so a release really delivers bytes over a
// socket.
class RawReleaseTest : public ApiTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp(), which would otherwise start the server with the unchanged site.
    // The sink has to be listening first, because its port goes into the configuration.
    startLater = true;
    ApiTest::SetUp();
    auto s = RawSink::start("127.0.0.1");
    ASSERT_TRUE(s.ok()) << s.error().message();
    sink = std::move(s.value());
    Config c = site();
    // Index 1 is "raw" in the order that site() lists the printers.
    c.printers[1].uri = "socket://127.0.0.1:" + std::to_string(sink->port());
    start(c);
  }
  // Destroyed with the fixture, after TearDown() has shut the server down, so the server never
  // outlives the machine it prints to.
  std::unique_ptr<RawSink> sink;
};

TEST_F(RawReleaseTest, AReleaseAnswersWithOneResultPerDocument) {
  std::string anna = signIn("1234", "raw");
  std::string pdf = makePdf(2);
  int64_t a = addJob("anna", "One.pdf", 2);
  int64_t b = addJob("anna", "Two.pdf", 2);
  for (int64_t id : {a, b}) {
    // addJob() makes only the record, so each job still needs its document. Reading uses the
    // reader up, hence a new one for each job.
    StringReader in(pdf);
    ASSERT_TRUE(srv->store().writeDoc(id, in, 1 << 20).status.ok());
  }
  // "all" with no printer: every held document, newest first, to the
  // machine signed in at.
  WireReply r = post("/api/release", R"({"all":true})", anna);
  EXPECT_EQ(r.status, 200);
  // b was added after a, so it comes first. Both are sent to "raw" because anna signed in there.
  EXPECT_EQ(bodyJson(r), "{\"results\":[{\"id\":" + std::to_string(b) + ",\"state\":\"delivered\"},{\"id\":" +
                             std::to_string(a) + ",\"state\":\"delivered\"}]}");
  // The sink may finish its side of a connection a little after the answer is sent, so the test
  // waits up to 10 seconds instead of checking once.
  EXPECT_TRUE(waitUntil([&] { return sink->finishedCount() == 2; }, std::chrono::seconds(10)));
  // Released again: the answer says so per document, not as an error of the call.
  WireReply again = post("/api/release", "{\"ids\":[" + std::to_string(a) + "]}", anna);
  EXPECT_EQ(again.status, 200);
  // The document keeps the state "delivered" and the error stands beside it, so a client has to
  // look at each result and not only at the status 200.
  EXPECT_EQ(bodyJson(again), "{\"results\":[{\"id\":" + std::to_string(a) +
                                 ",\"state\":\"delivered\",\"error\":\"already sent\"}]}");
}

}  // namespace
}  // namespace tp::test
