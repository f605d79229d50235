// The IPP back-end against a scripted printer that records every request:
// the exact attributes sent, the document after them, and how answers that
// no real printer gives on demand are reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "forward/ipp_printer.h"
#include "ippcodec/message.h"
#include "support/http_stub.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace tp {
namespace {

using test::HttpStub;

// An IPP answer with the given status; fill adds attributes to it.
std::string answer(int status, int requestID, const std::function<void(ipp_t*)>& fill = nullptr) {
  IppPtr msg(ippNew());
  ippSetVersion(msg.get(), 2, 0);
  ippSetStatusCode(msg.get(), static_cast<ipp_status_t>(status));
  ippSetRequestId(msg.get(), requestID);
  ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
  if (fill) fill(msg.get());
  return encodeIpp(msg.get()).value();
}

std::string jobAnswer(int requestID, int jobID) {
  return answer(0, requestID, [&](ipp_t* m) {
    ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", jobID);
    ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 3);
  });
}

// "group name tag value[,value]" for every attribute, in order.
std::vector<std::string> describe(ipp_t* msg) {
  std::vector<std::string> out;
  for (ipp_attribute_t* a = ippFirstAttribute(msg); a; a = ippNextAttribute(msg)) {
    if (!ippGetName(a)) continue;
    std::string line = std::string(ippTagString(ippGetGroupTag(a))) + " " + ippGetName(a) + " " +
                       ippTagString(ippGetValueTag(a)) + " ";
    for (int i = 0; i < ippGetCount(a); i++) {
      if (i) line += ",";
      ipp_tag_t t = ippGetValueTag(a);
      line += (t == IPP_TAG_INTEGER || t == IPP_TAG_ENUM) ? std::to_string(ippGetInteger(a, i))
                                                          : std::string(ippGetString(a, i, nullptr));
    }
    out.push_back(line);
  }
  return out;
}

struct Decoded {
  IppPtr msg;
  std::string document;  // what followed the message
};

Decoded decodeRequest(const std::string& body) {
  auto msg = decodeIpp(body);
  EXPECT_TRUE(msg.ok()) << msg.error().message();
  if (!msg.ok()) return {};
  // The encoding is deterministic: the message's own length tells where
  // the document starts.
  size_t headLen = encodeIpp(msg->get())->size();
  return {std::move(msg.value()), body.substr(headLen)};
}

class IppClientTest : public ::testing::Test {
 protected:
  void serve(HttpStub::Handler h) {
    auto s = HttpStub::start(addr.str(), std::move(h));
    ASSERT_TRUE(s.ok()) << s.error().message();
    stub = std::move(s.value());
  }
  std::unique_ptr<IppPrinter> printer(const SendLimits& limits = {}) {
    return IppPrinter::create("ipp://" + addr.str() + ":" + std::to_string(stub->port()) + "/ipp/print", limits)
        .value();
  }
  SendJob job(const std::string& content) {
    std::string path = dir.file("doc.prn");
    test::writeFile(path, content);
    SendJob j;
    j.documentPath = path;
    j.owner = "anna";
    j.name = "Quarterly report.pdf";
    j.format = "application/pdf";
    return j;
  }

  test::LoopbackAddress addr;
  test::TempDir dir{"ipp-client"};
  std::unique_ptr<HttpStub> stub;
  std::stop_source stop;
};

TEST_F(IppClientTest, PrintJobCarriesTheJobAndStreamsTheDocument) {
  serve([](const HttpStub::Request&) { return HttpStub::Response{200, "application/ipp", jobAnswer(1, 42)}; });
  auto p = printer();
  SendJob j = job("%PDF-1.4 the document bytes\n\x00\x01\xff" + std::string(300000, 'x'));
  j.copies = 2;
  j.sides = "two-sided-long-edge";
  j.colourMode = "monochrome";
  auto id = p->Send(stop.get_token(), j);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, 42);

  auto reqs = stub->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/ipp/print");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/ipp");
  Decoded d = decodeRequest(reqs[0].body);
  ASSERT_TRUE(d.msg);
  int major = 0, minor = 0;
  major = ippGetVersion(d.msg.get(), &minor);
  EXPECT_EQ(major * 10 + minor, 20);
  EXPECT_EQ(ippGetOperation(d.msg.get()), IPP_OP_PRINT_JOB);
  EXPECT_EQ(ippGetRequestId(d.msg.get()), 1);
  const std::string uri = p->uri();
  EXPECT_EQ(describe(d.msg.get()), (std::vector<std::string>{
                                       "operation-attributes-tag attributes-charset charset utf-8",
                                       "operation-attributes-tag attributes-natural-language naturalLanguage en-gb",
                                       "operation-attributes-tag printer-uri uri " + uri,
                                       "operation-attributes-tag requesting-user-name nameWithoutLanguage anna",
                                       "operation-attributes-tag job-name nameWithoutLanguage Quarterly report.pdf",
                                       "operation-attributes-tag document-format mimeMediaType application/pdf",
                                       "job-attributes-tag copies integer 2",
                                       "job-attributes-tag sides keyword two-sided-long-edge",
                                       "job-attributes-tag print-color-mode keyword monochrome",
                                   }));
  EXPECT_EQ(d.document, test::readFileOrEmpty(j.documentPath));
}

TEST_F(IppClientTest, PlainJobSendsNoJobAttributesAndOctetStreamForNoFormat) {
  serve([](const HttpStub::Request&) { return HttpStub::Response{200, "application/ipp", jobAnswer(1, 5)}; });
  auto p = printer();
  SendJob j = job("raw bytes");
  j.format = "";
  j.owner = std::string(300, 'a');  // fitted into an IPP name value
  ASSERT_TRUE(p->Send(stop.get_token(), j).ok());
  Decoded d = decodeRequest(stub->requests().at(0).body);
  auto attrs = describe(d.msg.get());
  ASSERT_EQ(attrs.size(), 6u);
  EXPECT_EQ(attrs[3], "operation-attributes-tag requesting-user-name nameWithoutLanguage " + std::string(255, 'a'));
  EXPECT_EQ(attrs[5], "operation-attributes-tag document-format mimeMediaType application/octet-stream");
  EXPECT_EQ(d.document, "raw bytes");
}

TEST_F(IppClientTest, JobIdComesFromTheJobGroupOrIsZero) {
  std::vector<std::string> answers = {
      answer(0, 1),  // no job-id at all
      answer(0, 2,
             [](ipp_t* m) {  // a job-id outside the job group does not count
               ippAddInteger(m, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", 99);
             }),
      answer(0, 3,
             [](ipp_t* m) {  // the first job-id with an integer value counts
               ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-id", nullptr, "x");
               ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 17);
             }),
  };
  size_t next = 0;
  serve([&](const HttpStub::Request&) { return HttpStub::Response{200, "application/ipp", answers.at(next++)}; });
  auto p = printer();
  for (int want : {0, 0, 17}) {
    auto id = p->Send(stop.get_token(), job("doc"));
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(*id, want);
  }
}

TEST_F(IppClientTest, JobStateAndCancelAskForTheJobWithSuccessiveRequestIds) {
  std::vector<std::string> answers = {
      answer(0, 1,
             [](ipp_t* m) {
               ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 5);
               ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-impressions-completed", 2);
             }),
      answer(0, 2),  // nothing said: zeros
      answer(0, 3),
  };
  size_t next = 0;
  serve([&](const HttpStub::Request&) { return HttpStub::Response{200, "application/ipp", answers.at(next++)}; });
  auto p = printer();
  auto st = p->JobState(stop.get_token(), 12);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->state, 5);
  EXPECT_EQ(st->pagesPrinted, 2);
  st = p->JobState(stop.get_token(), 12);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->state, 0);
  EXPECT_EQ(st->pagesPrinted, 0);
  ASSERT_TRUE(p->Cancel(stop.get_token(), 12).ok());

  auto reqs = stub->requests();
  ASSERT_EQ(reqs.size(), 3u);
  Decoded get = decodeRequest(reqs[0].body), cancel = decodeRequest(reqs[2].body);
  EXPECT_EQ(ippGetOperation(get.msg.get()), IPP_OP_GET_JOB_ATTRIBUTES);
  EXPECT_EQ(ippGetRequestId(get.msg.get()), 1);
  EXPECT_EQ(ippGetRequestId(decodeRequest(reqs[1].body).msg.get()), 2);
  auto getAttrs = describe(get.msg.get());
  ASSERT_EQ(getAttrs.size(), 5u);
  EXPECT_EQ(getAttrs[3], "operation-attributes-tag job-id integer 12");
  EXPECT_EQ(getAttrs[4], "operation-attributes-tag requested-attributes keyword job-state,job-impressions-completed");
  EXPECT_EQ(ippGetOperation(cancel.msg.get()), IPP_OP_CANCEL_JOB);
  EXPECT_EQ(ippGetRequestId(cancel.msg.get()), 3);
  auto cancelAttrs = describe(cancel.msg.get());
  ASSERT_EQ(cancelAttrs.size(), 5u);
  EXPECT_EQ(cancelAttrs[3], "operation-attributes-tag job-id integer 12");
  EXPECT_EQ(cancelAttrs[4], "operation-attributes-tag requesting-user-name nameWithoutLanguage tarnwey-print");
}

TEST_F(IppClientTest, AnswersThatAreNotSuccessBecomeErrors) {
  struct Case {
    HttpStub::Response response;
    std::string error;
    int refusal;  // IppRefusal payload, 0 for none
  };
  const std::vector<Case> cases = {
      {{401, "text/html", "<h1>no</h1>"}, "printer answered HTTP 401", 0},
      {{500, "application/ipp", answer(0, 1)}, "printer answered HTTP 500", 0},
      {{200, "text/html", "<html>not ipp</html>"}, "printer reply: ", 0},
      {{200, "application/ipp", answer(0, 1).substr(0, 12)}, "printer reply: unexpected end of message", 0},
      {{200, "application/ipp", answer(0x0404, 1)}, "printer refused: client-error-not-possible", 0x0404},
      {{200, "application/ipp", answer(0x040A, 1)}, "printer refused: client-error-document-format-not-supported",
       0x040A},
  };
  size_t next = 0;
  serve([&](const HttpStub::Request&) {
    return next < cases.size() ? cases[next++].response : HttpStub::Response{403, "text/plain", "forbidden"};
  });
  auto p = printer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto id = p->Send(stop.get_token(), job("doc"));
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message().substr(0, c.error.size()), c.error);
    const IppRefusal* r = id.error().payload<IppRefusal>();
    EXPECT_EQ(r ? r->status : 0, c.refusal);
  }
  // The other operations report the same way.
  auto st = p->JobState(stop.get_token(), 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "printer answered HTTP 403");
  EXPECT_EQ(p->Cancel(stop.get_token(), 1).error().message(), "printer answered HTTP 403");
}

TEST_F(IppClientTest, BusyPrinterIsAskedAgainWithGrowingPauses) {
  int busyLeft = 2;
  serve([&](const HttpStub::Request& r) {
    int reqID = ippGetRequestId(decodeIpp(r.body).value().get());
    if (busyLeft-- > 0) return HttpStub::Response{200, "application/ipp", answer(IPP_STATUS_ERROR_BUSY, reqID)};
    return HttpStub::Response{200, "application/ipp", jobAnswer(reqID, 8)};
  });
  SendLimits limits;
  limits.busyFirstPause = std::chrono::milliseconds(5);
  auto p = printer(limits);
  SendJob j = job(std::string(100000, 'd'));
  auto id = p->Send(stop.get_token(), j);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, 8);
  auto reqs = stub->requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < reqs.size(); i++) {
    Decoded d = decodeRequest(reqs[i].body);
    EXPECT_EQ(ippGetRequestId(d.msg.get()), int(i + 1));
    EXPECT_EQ(d.document, std::string(100000, 'd')) << "attempt " << i + 1 << " carries the whole document";
  }
}

TEST_F(IppClientTest, BusyPrinterIsGivenUpOnWhenThePausesWouldExceedTheBudget) {
  serve([](const HttpStub::Request& r) {
    int reqID = ippGetRequestId(decodeIpp(r.body).value().get());
    return HttpStub::Response{200, "application/ipp", answer(IPP_STATUS_ERROR_BUSY, reqID)};
  });
  SendLimits limits;
  limits.busyFirstPause = std::chrono::milliseconds(10);
  // Pauses 10 + 10 ms fit into 35 ms; the third (20 ms) would not.
  limits.busyRetryFor = std::chrono::milliseconds(35);
  auto p = printer(limits);
  auto id = p->Send(stop.get_token(), job("doc"));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "printer refused: server-error-busy");
  EXPECT_EQ(stub->requests().size(), 3u);
}

TEST_F(IppClientTest, StopSignalEndsTheWaitForABusyPrinter) {
  serve([&](const HttpStub::Request& r) {
    stop.request_stop();  // raised while the printer is busy
    int reqID = ippGetRequestId(decodeIpp(r.body).value().get());
    return HttpStub::Response{200, "application/ipp", answer(IPP_STATUS_ERROR_BUSY, reqID)};
  });
  auto p = printer();  // a 1 s first pause: the stop signal must cut it short
  auto id = p->Send(stop.get_token(), job("doc"));
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(id.error().is(ErrorKind::Cancelled)) << id.error().message();
  EXPECT_EQ(stub->requests().size(), 1u);
}

// A path typed with a space, as the configuration accepts it, reaches the
// printer percent-encoded, in the HTTP request and in printer-uri alike.
TEST_F(IppClientTest, ConfiguredPathWithASpaceReachesThePrinter) {
  serve([](const HttpStub::Request&) { return HttpStub::Response{200, "application/ipp", jobAnswer(1, 7)}; });
  const std::string hostPort = addr.str() + ":" + std::to_string(stub->port());
  Config cfg;
  cfg.printers.resize(1);
  cfg.printers[0].id = "p1";
  cfg.printers[0].uri = "ipp://" + hostPort + "/ipp/my printer";
  ASSERT_TRUE(cfg.normalise());
  auto id = printerFor(cfg.printers[0])->Send(stop.get_token(), job("doc"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, 7);
  auto reqs = stub->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/ipp/my%20printer");
  Decoded d = decodeRequest(reqs[0].body);
  ASSERT_TRUE(d.msg);
  EXPECT_EQ(strAttr(d.msg.get(), IPP_TAG_OPERATION, "printer-uri"), "ipp://" + hostPort + "/ipp/my%20printer");
}

TEST_F(IppClientTest, TransportFailuresAndMissingDocumentsAreReported) {
  serve([](const HttpStub::Request&) { return HttpStub::Response{200, "application/ipp", jobAnswer(1, 1)}; });
  auto p = printer();
  SendJob missing = job("x");
  missing.documentPath = dir.file("gone.prn");
  auto id = p->Send(stop.get_token(), missing);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "open " + missing.documentPath + ": no such file or directory");
  EXPECT_TRUE(stub->requests().empty());

  auto port = test::freePort(addr.str());
  ASSERT_TRUE(port.ok());
  auto nobody = IppPrinter::create("ipp://" + addr.str() + ":" + std::to_string(*port) + "/ipp/print").value();
  auto st = nobody->JobState(stop.get_token(), 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("post http://" + addr.str() + ":" + std::to_string(*port) + "/ipp/print: ", 0),
            0u)
      << st.error().message();
}

TEST_F(IppClientTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  serve([](const HttpStub::Request&) { return HttpStub::Response{200, "application/ipp", jobAnswer(1, 3)}; });
  auto p = printer();
  // A proxy that does not exist: the request must not go there.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto id = p->Send(stop.get_token(), job("doc"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, 3);
}

}  // namespace
}  // namespace tp
