// Printer and job attributes, the queue's URIs and UUID.
#include "ipp/attrs.h"

#include <gtest/gtest.h>

#include "ipp_fixture.h"
#include "site_config.h"
#include "store/store.h"

using namespace tp;
using namespace tp::test;

namespace {

const std::vector<std::string> kPrinterAttrs = {
    "printer-uri-supported", "uri-security-supported", "uri-authentication-supported", "printer-name",
    "printer-info", "printer-location", "printer-make-and-model", "printer-uuid", "printer-state",
    "printer-state-reasons", "printer-is-accepting-jobs", "queued-job-count", "printer-up-time",
    "ipp-versions-supported", "operations-supported", "charset-configured", "charset-supported",
    "natural-language-configured", "generated-natural-language-supported", "document-format-default",
    "document-format-supported", "pdl-override-supported", "compression-supported",
    "multiple-document-jobs-supported", "color-supported", "copies-default", "copies-supported", "sides-default",
    "sides-supported", "media-default", "media-supported", "media-ready", "which-jobs-supported",
    "job-hold-until-default", "print-color-mode-supported", "print-color-mode-default"};
const std::vector<std::string> kRasterAttrs = {"pwg-raster-document-resolution-supported",
                                               "pwg-raster-document-type-supported", "pwg-raster-document-sheet-back",
                                               "urf-supported"};

Reply printerAttrs(IppSite& site, const std::string& queuePath, std::vector<std::string> requested = {},
                   const From& from = {}) {
  IppPtr req = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  addText(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", "ipp://x/ipp/print/" + queuePath);
  if (!requested.empty()) addTexts(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", requested);
  return post(site.server(), "/ipp/print/" + queuePath, req.get(), "", from);
}

Job storedJob(const std::string& queue, const std::string& state, Time created = zeroTime()) {
  Job j;
  j.queue = queue;
  j.owner = "anna";
  j.host = "192.0.2.7";
  j.name = "report.pdf";
  j.format = "application/pdf";
  j.state = state;
  j.created = created;
  return j;
}

}  // namespace

TEST(UuidFrom, StableShape) {
  EXPECT_EQ(uuidFrom("Head office/office"), "6ef02430-7250-48f9-aca3-a169b955a2ca");
  EXPECT_EQ(uuidFrom("  Head office/office \n"), uuidFrom("Head office/office"));
  EXPECT_NE(uuidFrom("Head office/office"), uuidFrom("Head office/Office"));
  for (const char* name : {"", "a", "Site/q", "B\xc3\xbcro/\xd0\x9f"}) {
    std::string u = uuidFrom(name);
    ASSERT_EQ(u.size(), 36u) << name;
    EXPECT_EQ(u[14], '4') << name;
    EXPECT_EQ(u[19], 'a') << name;
    for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(u[i], '-') << name;
  }
}

TEST(QueueURI, SchemeHostAndEscaping) {
  QueueCfg q{.name = "B\xc3\xbcro 2/x", .mode = "hold", .printer = "", .family = ""};
  EXPECT_EQ(queueURI({.tls = false, .host = "print:8631", .remote = ""}, q), "ipp://print:8631/ipp/print/B%C3%BCro%202%2Fx");
  EXPECT_EQ(queueURI({.tls = true, .host = "[::1]:8632", .remote = ""}, q), "ipps://[::1]:8632/ipp/print/B%C3%BCro%202%2Fx");
  QueueCfg plain{.name = "office-1_a.b~c", .mode = "hold", .printer = "", .family = ""};
  EXPECT_EQ(queueURI({}, plain), "ipp://localhost:8631/ipp/print/office-1_a.b~c");
}

TEST(IppJobState, Mapping) {
  struct Case {
    const char* state;
    ipp_jstate_t ipp;
    const char* reason;
  } cases[] = {
      {"incoming", IPP_JSTATE_PENDING, "job-incoming"},
      {"held", IPP_JSTATE_HELD, "job-hold-until-specified"},
      {"failed", IPP_JSTATE_HELD, "job-hold-until-specified"},
      {"sending", IPP_JSTATE_PROCESSING, "job-printing"},
      {"sent", IPP_JSTATE_PROCESSING, "job-printing"},
      {"stalled", IPP_JSTATE_STOPPED, "printer-stopped"},
      {"cancelled", IPP_JSTATE_CANCELED, "job-canceled-by-user"},
      {"expired", IPP_JSTATE_CANCELED, "job-canceled-by-user"},
      {"printed", IPP_JSTATE_COMPLETED, "job-completed-successfully"},
      {"delivered", IPP_JSTATE_COMPLETED, "job-completed-successfully"},
      {"mystery", IPP_JSTATE_PENDING, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ippJobState(c.state).state, c.ipp) << c.state;
    EXPECT_STREQ(ippJobState(c.state).reason, c.reason) << c.state;
  }
}

TEST(PrinterAttrs, OrderAndRasterRows) {
  IppSite site(kSiteJSON);
  Reply pdfOnly = printerAttrs(site, "office");
  ASSERT_EQ(pdfOnly.status(), IPP_STATUS_OK);
  EXPECT_EQ(attrNames(pdfOnly.msg.get(), IPP_TAG_OPERATION),
            (std::vector<std::string>{"attributes-charset", "attributes-natural-language"}));
  EXPECT_EQ(attrNames(pdfOnly.msg.get(), IPP_TAG_PRINTER), kPrinterAttrs);
  EXPECT_EQ(attrValues(pdfOnly.msg.get(), "document-format-supported"),
            (std::vector<std::string>{"application/pdf", "application/octet-stream"}));

  Reply raster = printerAttrs(site, "raster");
  std::vector<std::string> all = kPrinterAttrs;
  all.insert(all.end(), kRasterAttrs.begin(), kRasterAttrs.end());
  EXPECT_EQ(attrNames(raster.msg.get(), IPP_TAG_PRINTER), all);
  EXPECT_EQ(attrValues(raster.msg.get(), "document-format-supported"),
            (std::vector<std::string>{"application/pdf", "image/urf", "image/pwg-raster", "application/octet-stream"}));
  EXPECT_EQ(attrText(raster.msg.get(), "document-format-default"), "application/pdf");
  EXPECT_EQ(attrText(raster.msg.get(), "pwg-raster-document-resolution-supported"), "300dpi,600dpi");
  EXPECT_EQ(attrText(raster.msg.get(), "urf-supported"), "V1.4,CP1,W8,SRGB24,RS300-600,DM1");
  EXPECT_EQ(attrText(raster.msg.get(), "operations-supported"),
            "Print-Job,Validate-Job,Create-Job,Send-Document,Cancel-Job,Get-Job-Attributes,Get-Jobs,"
            "Get-Printer-Attributes");
}

TEST(PrinterAttrs, Values) {
  IppSite site(kSiteJSON);
  Reply r = printerAttrs(site, "office");
  ipp_t* m = r.msg.get();
  EXPECT_EQ(attrText(m, "printer-uri-supported"), "ipp://print.example.test:8631/ipp/print/office");
  EXPECT_EQ(attrText(m, "uri-security-supported"), "none");
  EXPECT_EQ(attrText(m, "printer-name"), "office");
  EXPECT_EQ(attrText(m, "printer-info"), "Tarnwey Print \xc2\xb7 office");
  EXPECT_EQ(attrText(m, "printer-location"), "Head office");
  EXPECT_EQ(attrText(m, "printer-uuid"), "urn:uuid:" + uuidFrom("Head office/office"));
  EXPECT_EQ(attrText(m, "printer-state"), "idle");
  EXPECT_EQ(attrText(m, "printer-is-accepting-jobs"), "true");
  EXPECT_EQ(attrInt(m, "printer-up-time"), 1);
  EXPECT_EQ(attrText(m, "copies-supported"), "1-999");
  EXPECT_EQ(attrText(m, "sides-default"), "two-sided-long-edge");
  EXPECT_EQ(attrText(m, "media-ready"), "iso_a4_210x297mm,iso_a3_297x420mm");
  EXPECT_EQ(attrText(m, "natural-language-configured"), "en-gb");

  // A queue without a printer of its own is colour when any printer is.
  EXPECT_EQ(attrText(m, "color-supported"), "true");
  EXPECT_EQ(attrText(m, "print-color-mode-supported"), "auto,color,monochrome");
  EXPECT_EQ(attrText(m, "print-color-mode-default"), "auto");
  // A queue on a mono printer is not.
  Reply mono = printerAttrs(site, "B%C3%BCro%202");
  EXPECT_EQ(attrText(mono.msg.get(), "color-supported"), "false");
  EXPECT_EQ(attrText(mono.msg.get(), "print-color-mode-supported"), "monochrome");
  EXPECT_EQ(attrText(mono.msg.get(), "print-color-mode-default"), "monochrome");
  EXPECT_EQ(attrText(mono.msg.get(), "printer-uri-supported"),
            "ipp://print.example.test:8631/ipp/print/B%C3%BCro%202");

  // Over TLS, and without a Host header.
  Reply secure = printerAttrs(site, "office", {}, From{.tls = true, .host = ""});
  EXPECT_EQ(attrText(secure.msg.get(), "printer-uri-supported"), "ipps://localhost:8631/ipp/print/office");
  EXPECT_EQ(attrText(secure.msg.get(), "uri-security-supported"), "tls");
}

TEST(PrinterAttrs, QueuedJobCountAndUpTime) {
  const Time start = now();
  IppSite site(kSiteJSON, "ipp",
               {.clock = [start] { return start + std::chrono::milliseconds(61500); }, .started = start});
  (void)site.store().create(storedJob("office", "held"));
  (void)site.store().create(storedJob("OFFICE", "held"));   // the name as configured or not
  (void)site.store().create(storedJob("office", "incoming"));
  (void)site.store().create(storedJob("office", "sent"));
  (void)site.store().create(storedJob("raster", "held"));
  Reply r = printerAttrs(site, "Office");
  EXPECT_EQ(attrInt(r.msg.get(), "queued-job-count"), 2);
  EXPECT_EQ(attrInt(r.msg.get(), "printer-up-time"), 62);
}

TEST(PrinterAttrs, RequestedAttributes) {
  IppSite site(kSiteJSON);
  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> want;  // empty: all of them
  } cases[] = {
      {{"printer-name", "printer-name"}, {"printer-name"}},
      {{"queued-job-count", "printer-name"}, {"printer-name", "queued-job-count"}},  // in the list's order
      {{"all", "printer-name"}, {}},
      {{"printer-description"}, {}},
      {{"urf-supported", "printer-state"}, {"printer-state"}},  // no raster rows on a PDF-only queue
  };
  for (const auto& c : cases) {
    Reply r = printerAttrs(site, "office", c.requested);
    EXPECT_EQ(attrNames(r.msg.get(), IPP_TAG_PRINTER), c.want.empty() ? kPrinterAttrs : c.want)
        << testing::PrintToString(c.requested);
  }
  // A group name selects nothing: the answer carries an empty printer group.
  for (auto requested : {std::vector<std::string>{"job-template"}, std::vector<std::string>{"no-such-attribute"}}) {
    Reply r = printerAttrs(site, "office", requested);
    ASSERT_EQ(r.status(), IPP_STATUS_OK);
    EXPECT_TRUE(attrNames(r.msg.get(), IPP_TAG_PRINTER).empty());
    ASSERT_GE(r.body.size(), 2u);
    EXPECT_EQ(r.body.substr(r.body.size() - 2), std::string("\x04\x03", 2)) << "empty printer group, then the end";
  }
}

TEST(JobAttrs, GroupOfOneJob) {
  const Time start = now();
  IppSite site(kSiteJSON, "ipp", {.started = start});
  // A job kept from before a restart was created before the process started.
  Job j = site.store().create(storedJob("office", "held", start - std::chrono::milliseconds(90500))).job;
  IppPtr req = newRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  addInt(req.get(), IPP_TAG_OPERATION, "job-id", static_cast<int>(j.id));
  Reply r = post(site.server(), "/ipp/print/raster", req.get());
  ASSERT_EQ(r.status(), IPP_STATUS_OK);
  ipp_t* m = r.msg.get();
  EXPECT_EQ(attrNames(m, IPP_TAG_JOB),
            (std::vector<std::string>{"job-id", "job-uri", "job-printer-uri", "job-name", "job-originating-user-name",
                                      "job-state", "job-state-reasons", "time-at-creation"}));
  // The URIs name the queue of the path, not the job's own queue.
  EXPECT_EQ(attrText(m, "job-uri"), "ipp://print.example.test:8631/ipp/print/raster/" + std::to_string(j.id));
  EXPECT_EQ(attrText(m, "job-printer-uri"), "ipp://print.example.test:8631/ipp/print/raster");
  EXPECT_EQ(attrText(m, "job-state"), "pending-held");
  EXPECT_EQ(attrText(m, "job-state-reasons"), "job-hold-until-specified");
  EXPECT_EQ(attrInt(m, "time-at-creation"), -90);
}
