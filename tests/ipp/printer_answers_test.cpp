// Get-Printer-Attributes over the real listener, where answers are kept
// and sent again (from the I/O thread): each answer carries its own
// request's id and version, says what the handler alone says, and follows
// the held jobs and the configuration as they change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipp/service.h"
#include "live_site.h"
#include "site_config.h"
#include "store/store.h"
#include "support/loopback.h"

using namespace tp;
using namespace tp::test;

namespace {

IppPtr gpaRequest(int id, const std::string& uri, const std::vector<std::string>& requested, int minor = 0) {
  IppPtr r = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, id);
  if (minor != 0) ippSetVersion(r.get(), 1, minor);
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", uri);
  if (!requested.empty()) addTexts(r.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", requested);
  return r;
}

// One request over a connection of its own, through the listener; the
// answer's bytes as they came.
std::string wireAnswer(LiveSite& live, ipp_t* request) {
  auto wire = encodeIpp(request);
  EXPECT_TRUE(wire.ok());
  LoopbackClient c(live.plainAddr(), 10);
  EXPECT_TRUE(c.send("POST /ipp/print/office HTTP/1.1\r\nHost: print.example.test:8631\r\nContent-Type: "
                     "application/ipp\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(wire->size()) + "\r\n\r\n" + *wire));
  const std::string answer = c.readToEnd();
  const size_t end = answer.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

IppPtr overTheWire(LiveSite& live, ipp_t* request) { return decode(wireAnswer(live, request)); }

// Every printer attribute with its values, printer-up-time left out (it
// moves with the clock).
std::vector<std::string> printerFacts(ipp_t* msg) {
  std::vector<std::string> out;
  for (const std::string& name : attrNames(msg, IPP_TAG_PRINTER)) {
    if (name == "printer-up-time") continue;
    std::string line = name + "=";
    for (const std::string& v : attrValues(msg, name.c_str(), IPP_TAG_PRINTER)) line += v + ",";
    out.push_back(line);
  }
  return out;
}

Job heldJob() {
  Job j;
  j.queue = "office";
  j.owner = "anna";
  j.host = "192.0.2.7";
  j.name = "report.pdf";
  j.format = "application/pdf";
  j.state = jobstate::kHeld;
  return j;
}

TEST(PrinterAnswers, KeptAnswersCarryTheirRequestAndFollowChanges) {
  LiveSite live(kSiteJSON, "answers");
  const std::string uri = live.ippUri("office");

  // What the handler answers on its own, without the listener's cache.
  IppPtr direct = gpaRequest(1, uri, {"all"});
  Reply fresh = post(live.server(), "/ipp/print/office", direct.get(), "", From{});
  ASSERT_TRUE(fresh.msg);

  // Asked again and again: the same facts, each time with that request's id
  // and version.
  for (int id : {7, 8, 9}) {
    IppPtr req = gpaRequest(id, uri, {"all"}, id == 9 ? 1 : 0);
    IppPtr a = overTheWire(live, req.get());
    ASSERT_TRUE(a);
    EXPECT_EQ(ippGetStatusCode(a.get()), IPP_STATUS_OK);
    EXPECT_EQ(ippGetRequestId(a.get()), id);
    int minor = 0;
    EXPECT_EQ(ippGetVersion(a.get(), &minor), id == 9 ? 1 : 2);
    EXPECT_EQ(minor, id == 9 ? 1 : 0);
    EXPECT_EQ(printerFacts(a.get()), printerFacts(fresh.msg.get()));
    EXPECT_EQ(attrInt(a.get(), "queued-job-count"), 0);
  }
  // What a request asks for is part of what the answer is kept under.
  IppPtr state = gpaRequest(10, uri, {"printer-state"});
  IppPtr a = overTheWire(live, state.get());
  ASSERT_TRUE(a);
  EXPECT_EQ(attrNames(a.get(), IPP_TAG_PRINTER), std::vector<std::string>{"printer-state"});
  IppPtr unknown = gpaRequest(11, uri, {"no-such-attribute"});
  for (int i = 0; i < 2; i++) {
    const std::string body = wireAnswer(live, unknown.get());
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body.substr(body.size() - 2), std::string("\x04\x03", 2)) << "empty printer group, then the end";
  }

  // A job held, then cancelled: the count follows at once.
  IppPtr all = gpaRequest(12, uri, {"queued-job-count"});
  JobResult made = live.server().store().create(heldJob());
  ASSERT_TRUE(made.status.ok());
  a = overTheWire(live, all.get());
  ASSERT_TRUE(a);
  EXPECT_EQ(attrInt(a.get(), "queued-job-count"), 1);
  ASSERT_TRUE(live.server()
                  .store()
                  .update(made.job.id, [](Job& j) { return j.moveTo(jobstate::kCancelled); })
                  .status.ok());
  a = overTheWire(live, all.get());
  ASSERT_TRUE(a);
  EXPECT_EQ(attrInt(a.get(), "queued-job-count"), 0);

  // A new configuration: the next answer is built from it.
  std::string renamed = kSiteJSON;
  renamed.replace(renamed.find("Head office"), 11, "Branch office");
  live.server().swapConfig(IppSite::parse(renamed, live.site().file("tarnwey-print.json")));
  IppPtr where = gpaRequest(13, uri, {"printer-location"});
  a = overTheWire(live, where.get());
  ASSERT_TRUE(a);
  EXPECT_EQ(attrText(a.get(), "printer-location"), "Branch office");
}

}  // namespace
