// Printer and job attributes, the queue's URIs and UUID.
#include "ipp/attrs.h"

#include <gtest/gtest.h>

#include "ipp_fixture.h"
#include "site_config.h"
#include "store/store.h"

using namespace tp;
using namespace tp::test;

namespace {

// The tests compare this list with the answer as a whole vector, so order counts as much as
// content: a name that is missing, added or moved fails. Put a new attribute at the place where
// the answer carries it.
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
// Expected between the two other lists, and absent for the PDF-only queue. The last row does not
// depend on image/urf being configured: EverywhereOnlyWithItsFormats still finds it on a queue
// that offers PWG raster without URF.
const std::vector<std::string> kRasterAttrs = {"pwg-raster-document-resolution-supported",
                                               "pwg-raster-document-type-supported", "pwg-raster-document-sheet-back",
                                               "urf-supported"};
// What driverless clients look for, after the list above (a colour queue:
// pages-per-minute-color is there).
const std::vector<std::string> kDriverlessAttrs = {
    "printer-more-info", "printer-state-message", "printer-state-change-time", "printer-state-change-date-time",
    "printer-device-id", "printer-geo-location", "printer-organization", "printer-organizational-unit",
    "pages-per-minute", "pages-per-minute-color", "finishings-default", "finishings-supported",
    "orientation-requested-default", "orientation-requested-supported", "output-bin-default",
    "output-bin-supported", "print-quality-default", "print-quality-supported", "printer-resolution-default",
    "printer-resolution-supported", "print-content-optimize-default", "print-content-optimize-supported",
    "print-rendering-intent-default", "print-rendering-intent-supported", "identify-actions-default",
    "identify-actions-supported", "ipp-features-supported", "job-creation-attributes-supported",
    "job-ids-supported", "preferred-attributes-supported", "page-ranges-supported",
    "printer-get-attributes-supported", "media-col-default", "media-col-ready", "media-col-database",
    "media-col-supported", "media-size-supported", "media-bottom-margin-supported", "media-left-margin-supported",
    "media-right-margin-supported", "media-top-margin-supported", "media-source-supported", "media-type-supported"};

// Joins the lists in argument order, so the order of the arguments is the attribute order a test
// demands.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// queuePath goes unchanged into both the printer-uri and the HTTP path, so the caller must
// percent-encode it: the queue "Büro 2" is passed as "B%C3%BCro%202". `from` sets what the
// connection looks like to the server, such as TLS or a missing Host header.
Reply printerAttrs(IppSite& site, const std::string& queuePath, std::vector<std::string> requested = {},
                   const From& from = {}) {
  IppPtr req = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  // The host x differs from the hosts the tests expect back (print.example.test, localhost), so a
  // printer-uri-supported that merely echoed this value would be noticed.
  addText(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", "ipp://x/ipp/print/" + queuePath);
  // With an empty list the attribute is left out altogether, which is how a client asks for the
  // full set.
  if (!requested.empty()) addTexts(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", requested);
  return post(site.server(), "/ipp/print/" + queuePath, req.get(), "", from);
}

// Builds a job that is not yet in the store; its id comes from the job that create() returns. A
// test that checks times has to pass `created` and set `released` and `done` itself.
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
  // A fixed literal, not a second call, because clients may remember a printer by its UUID: if the
  // derivation changed, each queue would look like a new printer. The input has the form
  // site/queue, as the printer-uuid check in Values shows.
  EXPECT_EQ(uuidFrom("Head office/office"), "6ef02430-7250-48f9-aca3-a169b955a2ca");
  // White space around the name does not count, but the case of its letters does, as the next
  // check shows.
  EXPECT_EQ(uuidFrom("  Head office/office \n"), uuidFrom("Head office/office"));
  EXPECT_NE(uuidFrom("Head office/office"), uuidFrom("Head office/Office"));
  for (const char* name : {"", "a", "Site/q", "B\xc3\xbcro/\xd0\x9f"}) {
    std::string u = uuidFrom(name);
    // Must stop the test on failure, since the checks below index up to position 23 and would read
    // past the end of a shorter string.
    ASSERT_EQ(u.size(), 36u) << name;
    // Position 14 opens the third group and holds the UUID version; position 19 opens the fourth
    // and holds the variant bits. The standard would also allow 8, 9 or b there, but uuidFrom is
    // held to 'a'.
    EXPECT_EQ(u[14], '4') << name;
    EXPECT_EQ(u[19], 'a') << name;
    for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(u[i], '-') << name;
  }
}

TEST(QueueURI, SchemeHostAndEscaping) {
  QueueCfg q{.name = "B\xc3\xbcro 2/x", .mode = "hold", .printer = "", .family = ""};
  // Escaping works on UTF-8 bytes: ü is C3 BC and becomes %C3%BC, the space %20. The slash must
  // become %2F, or the name would split into two path segments.
  EXPECT_EQ(queueURI({.tls = false, .host = "print:8631", .remote = ""}, q), "ipp://print:8631/ipp/print/B%C3%BCro%202%2Fx");
  // TLS changes the scheme to ipps, while host and port are taken over as they came, including the
  // brackets of an IPv6 address.
  EXPECT_EQ(queueURI({.tls = true, .host = "[::1]:8632", .remote = ""}, q), "ipps://[::1]:8632/ipp/print/B%C3%BCro%202%2Fx");
  QueueCfg plain{.name = "office-1_a.b~c", .mode = "hold", .printer = "", .family = ""};
  // Without a host the URI falls back to localhost:8631. The marks - _ . ~ are unreserved in URIs
  // and stay unescaped.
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
  // Several stored states share one IPP state; a failed job, for instance, shows as held and not
  // as aborted. The "mystery" row pins the fallback: an unknown state gives pending with the
  // reason "none".
  for (const auto& c : cases) {
    EXPECT_EQ(ippJobState(c.state).state, c.ipp) << c.state;
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(ippJobState(c.state).reason, c.reason) << c.state;
  }
}

TEST(PrinterAttrs, OrderAndRasterRows) {
  IppSite site(kSiteJSON);
  Reply pdfOnly = printerAttrs(site, "office");
  ASSERT_EQ(pdfOnly.status(), IPP_STATUS_OK);
  // The operation group holds these two names and nothing else, charset first, as IPP requires of
  // a response.
  EXPECT_EQ(attrNames(pdfOnly.msg.get(), IPP_TAG_OPERATION),
            (std::vector<std::string>{"attributes-charset", "attributes-natural-language"}));
  // The fixed list first, unchanged, then what driverless clients want.
  EXPECT_EQ(attrNames(pdfOnly.msg.get(), IPP_TAG_PRINTER), concat({kPrinterAttrs, kDriverlessAttrs}));
  // application/octet-stream comes after the formats the queue is configured with; the raster
  // queue below shows the same with three configured formats.
  EXPECT_EQ(attrValues(pdfOnly.msg.get(), "document-format-supported"),
            (std::vector<std::string>{"application/pdf", "application/octet-stream"}));

  Reply raster = printerAttrs(site, "raster");
  EXPECT_EQ(attrNames(raster.msg.get(), IPP_TAG_PRINTER), concat({kPrinterAttrs, kRasterAttrs, kDriverlessAttrs}));
  EXPECT_EQ(attrValues(raster.msg.get(), "document-format-supported"),
            (std::vector<std::string>{"application/pdf", "image/urf", "image/pwg-raster", "application/octet-stream"}));
  // The default stays PDF even when the queue also takes raster formats.
  EXPECT_EQ(attrText(raster.msg.get(), "document-format-default"), "application/pdf");
  // attrText joins the values of an attribute with commas, so this one string checks the values,
  // their number and their order.
  EXPECT_EQ(attrText(raster.msg.get(), "pwg-raster-document-resolution-supported"), "300dpi,600dpi");
  EXPECT_EQ(attrText(raster.msg.get(), "urf-supported"), "V1.4,CP1,W8,SRGB24,RS300-600,DM1");
  EXPECT_EQ(attrText(raster.msg.get(), "operations-supported"),
            "Print-Job,Validate-Job,Create-Job,Send-Document,Cancel-Job,Get-Job-Attributes,Get-Jobs,"
            "Get-Printer-Attributes,Cancel-My-Jobs,Close-Job,Identify-Printer");
}

// What describes the queue to a driverless client: the release screen,
// why its jobs wait, what every copier does, the paper as collections.
TEST(PrinterAttrs, DriverlessValues) {
  IppSite site(kSiteJSON);
  Reply r = printerAttrs(site, "office");
  // Borrowed from r, so r has to outlive every use of m.
  ipp_t* m = r.msg.get();
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"printer-more-info", "http://print.example.test:8631/panel/"},
      {"printer-state-message", "Jobs wait here until their owner signs in at a copier"},
      {"printer-state-change-time", "1"},
      {"printer-device-id", "MFG:Tarnwey;MDL:Print;CMD:PDF;CLS:PRINTER;DES:Tarnwey Print;CLR:color;"},
      {"printer-geo-location", "unknown"},
      {"pages-per-minute", "1"},
      {"pages-per-minute-color", "1"},
      {"finishings-default", "none"},
      {"finishings-supported", "none"},
      {"orientation-requested-default", "no-value"},
      {"orientation-requested-supported", "portrait,landscape,reverse-landscape,reverse-portrait"},
      {"output-bin-supported", "auto"},
      {"print-quality-supported", "normal"},
      {"printer-resolution-default", "600dpi"},
      {"printer-resolution-supported", "600dpi"},
      {"identify-actions-supported", "display"},
      {"ipp-features-supported", "none"},  // no JPEG, no PWG raster
      {"job-creation-attributes-supported", "copies,sides,print-color-mode"},
      {"job-ids-supported", "true"},
      {"preferred-attributes-supported", "false"},
      {"page-ranges-supported", "false"},
      {"media-col-default",
       "{media-size={x-dimension=21000 y-dimension=29700} media-bottom-margin=423 media-left-margin=423 "
       "media-right-margin=423 media-top-margin=423 media-source=auto media-type=stationery}"},
      {"media-top-margin-supported", "423"},
      {"media-source-supported", "auto"},
  };
  // attrText turns each value type into text: integers as digits, an attribute without a value as
  // "no-value", a collection as its members in braces. Media sizes and margins are in hundredths
  // of a millimetre, so 21000 by 29700 is A4, 210 by 297 mm, and a margin of 423 is 4.23 mm.
  for (const auto& c : cases) EXPECT_EQ(attrText(m, c.name), c.text) << c.name;
  // One collection for each size of media-supported, in its order.
  EXPECT_EQ(attrText(m, "media-size-supported"),
            "{x-dimension=21000 y-dimension=29700},{x-dimension=29700 y-dimension=42000},"
            "{x-dimension=14800 y-dimension=21000},{x-dimension=21590 y-dimension=27940}");
  // Four, one for each size listed just above.
  EXPECT_EQ(ippGetCount(findAttr(m, "media-col-database")), 4);
  EXPECT_EQ(ippGetCount(findAttr(m, "media-col-ready")), 2) << "as media-ready";

  // A mono queue has no colour speed; the raster queue's formats show in
  // its device id.
  EXPECT_EQ(attrText(printerAttrs(site, "B%C3%BCro%202").msg.get(), "pages-per-minute-color"), "<missing>");
  // The CMD field follows the order of the configured formats, PDF, URF, PWG raster, and leaves
  // out application/octet-stream.
  EXPECT_EQ(attrText(printerAttrs(site, "raster").msg.get(), "printer-device-id"),
            "MFG:Tarnwey;MDL:Print;CMD:PDF,URF,PWGRaster;CLS:PRINTER;DES:Tarnwey Print;CLR:color;");
  // The release screen over TLS, and at the configured public address.
  EXPECT_EQ(attrText(printerAttrs(site, "office", {}, From{.tls = true, .host = ""}).msg.get(), "printer-more-info"),
            "https://localhost:8631/panel/");
  // Replacing zero characters inserts the new key in front of "tls_listen", and the trailing comma
  // keeps the JSON valid. This relies on kSiteJSON containing that key: if it were renamed, find
  // would give npos and replace would throw std::out_of_range.
  std::string withPublic = kSiteJSON;
  withPublic.replace(withPublic.find("\"tls_listen\""), 0, "\"public_url\": \"https://print.harbour.example/\", ");
  IppSite pub(withPublic);
  // The configured address wins over the request's host, which the same request without public_url
  // got back as print.example.test:8631. Its trailing slash is not doubled before "panel/".
  EXPECT_EQ(attrText(printerAttrs(pub, "office").msg.get(), "printer-more-info"),
            "https://print.harbour.example/panel/");
}

// A queue whose formats are those the driverless standard asks of every
// printer says so; the formats are never made up.
TEST(PrinterAttrs, EverywhereOnlyWithItsFormats) {
  std::string cfg = kSiteJSON;
  // Must match the text in kSiteJSON exactly, spaces included; otherwise find gives npos and
  // replace throws. It swaps URF for JPEG on the raster queue.
  const std::string from = "\"application/pdf\", \"image/urf\", \"image/pwg-raster\"";
  cfg.replace(cfg.find(from), from.size(), "\"application/pdf\", \"image/jpeg\", \"image/pwg-raster\"");
  IppSite site(cfg);
  Reply r = printerAttrs(site, "raster");
  // PDF, JPEG and PWG raster together earn the keyword; the office queue, with PDF alone, answers
  // "none" in DriverlessValues.
  EXPECT_EQ(attrText(r.msg.get(), "ipp-features-supported"), "ipp-everywhere");
  EXPECT_EQ(attrText(r.msg.get(), "document-format-supported"),
            "application/pdf,image/jpeg,image/pwg-raster,application/octet-stream");
  EXPECT_EQ(attrText(r.msg.get(), "urf-supported"), "V1.4,CP1,W8,SRGB24,RS300-600,DM1") << "with PWG raster";
  // The edit touched one queue's formats, so the other queue on the same site has to answer as
  // before.
  EXPECT_EQ(attrText(printerAttrs(site, "office").msg.get(), "document-format-supported"),
            "application/pdf,application/octet-stream");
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
  // The UUID is taken from the site name, a slash and the queue name, here "Head office" and
  // "office".
  EXPECT_EQ(attrText(m, "printer-uuid"), "urn:uuid:" + uuidFrom("Head office/office"));
  EXPECT_EQ(attrText(m, "printer-state"), "idle");
  EXPECT_EQ(attrText(m, "printer-is-accepting-jobs"), "true");
  // A printer that has just started reports 1, not 0: IPP defines printer-up-time as at least 1.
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
  // The three colour attributes have to agree: a mono queue offers monochrome alone, and its
  // default must be a mode it supports, so "auto" would be wrong here.
  EXPECT_EQ(attrText(mono.msg.get(), "color-supported"), "false");
  EXPECT_EQ(attrText(mono.msg.get(), "print-color-mode-supported"), "monochrome");
  EXPECT_EQ(attrText(mono.msg.get(), "print-color-mode-default"), "monochrome");
  EXPECT_EQ(attrText(mono.msg.get(), "printer-uri-supported"),
            "ipp://print.example.test:8631/ipp/print/B%C3%BCro%202");

  // Over TLS, and without a Host header.
  Reply secure = printerAttrs(site, "office", {}, From{.tls = true, .host = ""});
  // An empty host stands for a request without a Host header; the URI then uses localhost:8631 but
  // still takes its scheme, ipps, from the connection.
  EXPECT_EQ(attrText(secure.msg.get(), "printer-uri-supported"), "ipps://localhost:8631/ipp/print/office");
  EXPECT_EQ(attrText(secure.msg.get(), "uri-security-supported"), "tls");
}

TEST(PrinterAttrs, QueuedJobCountAndUpTime) {
  // The site gets a clock frozen 61.5 seconds after its start, so the up-time below does not
  // depend on how fast the test runs.
  const Time start = now();
  IppSite site(kSiteJSON, "ipp",
               {.clock = [start] { return start + std::chrono::milliseconds(61500); }, .started = start});
  (void)site.store().create(storedJob("office", "held"));
  (void)site.store().create(storedJob("OFFICE", "held"));   // the name as configured or not
  (void)site.store().create(storedJob("office", "incoming"));
  (void)site.store().create(storedJob("office", "sent"));
  (void)site.store().create(storedJob("raster", "held"));
  // Asked for with yet another spelling: the path finds the queue regardless of case, just as the
  // jobs stored under "office" and "OFFICE" belong to the same queue.
  Reply r = printerAttrs(site, "Office");
  // Two of the five jobs count, the held ones of this queue. The incoming one, the sent one and
  // the one held in the raster queue do not.
  EXPECT_EQ(attrInt(r.msg.get(), "queued-job-count"), 2);
  // The begun second counts: 61.5 seconds after the start gives 62.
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
      {{"media-col-database", "printer-more-info", "printer-state-message"},
       {"printer-more-info", "printer-state-message", "media-col-database"}},
  };
  // An empty `want` means the full list here, so a case that expects no attributes cannot go into
  // this table; the loop further down handles those.
  for (const auto& c : cases) {
    Reply r = printerAttrs(site, "office", c.requested);
    // The answer keeps the server's order, whatever the order of the request, and a name asked for
    // twice comes once. "all" beside a single name still gives the full list.
    EXPECT_EQ(attrNames(r.msg.get(), IPP_TAG_PRINTER), c.want.empty() ? concat({kPrinterAttrs, kDriverlessAttrs}) : c.want)
        << testing::PrintToString(c.requested);
  }
  // A group name selects nothing: the answer carries an empty printer group.
  for (auto requested : {std::vector<std::string>{"job-template"}, std::vector<std::string>{"no-such-attribute"}}) {
    Reply r = printerAttrs(site, "office", requested);
    // Asking for nothing the printer knows is no error; the status stays OK.
    ASSERT_EQ(r.status(), IPP_STATUS_OK);
    EXPECT_TRUE(attrNames(r.msg.get(), IPP_TAG_PRINTER).empty());
    // Guards the next line: with fewer than two bytes the unsigned subtraction would wrap around
    // and substr would throw.
    ASSERT_GE(r.body.size(), 2u);
    // Looks at the raw bytes because attrNames is empty both for an empty group and for no group.
    // 0x04 opens the printer group and 0x03 ends the message, so nothing lies between them.
    EXPECT_EQ(r.body.substr(r.body.size() - 2), std::string("\x04\x03", 2)) << "empty printer group, then the end";
  }
}

TEST(JobAttrs, GroupOfOneJob) {
  // The clock stands still 30.5 seconds after the start, which fixes the up-time and lets job
  // times be stated exactly.
  const Time start = now();
  IppSite site(kSiteJSON, "ipp",
               {.clock = [start] { return start + std::chrono::milliseconds(30500); }, .started = start});
  // A job kept from before a restart was created before the process started.
  Job j = site.store().create(storedJob("office", "held", start - std::chrono::milliseconds(90500))).job;
  IppPtr req = newRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  // The job is in the office queue but is asked for under the raster path: the id alone finds it.
  // IPP integers have 32 bits, hence the cast.
  addInt(req.get(), IPP_TAG_OPERATION, "job-id", static_cast<int>(j.id));
  Reply r = post(site.server(), "/ipp/print/raster", req.get());
  ASSERT_EQ(r.status(), IPP_STATUS_OK);
  ipp_t* m = r.msg.get();
  // Without requested-attributes: all of them, the basic eight first.
  EXPECT_EQ(attrNames(m, IPP_TAG_JOB),
            (std::vector<std::string>{"job-id", "job-uri", "job-printer-uri", "job-name", "job-originating-user-name",
                                      "job-state", "job-state-reasons", "time-at-creation", "job-state-message",
                                      "time-at-processing", "time-at-completed", "job-printer-up-time"}));
  // The URIs name the queue of the path, not the job's own queue.
  EXPECT_EQ(attrText(m, "job-uri"), "ipp://print.example.test:8631/ipp/print/raster/" + std::to_string(j.id));
  EXPECT_EQ(attrText(m, "job-printer-uri"), "ipp://print.example.test:8631/ipp/print/raster");
  EXPECT_EQ(attrText(m, "job-state"), "pending-held");
  EXPECT_EQ(attrText(m, "job-state-reasons"), "job-hold-until-specified");
  EXPECT_EQ(attrText(m, "job-state-message"), "Held until you sign in at a copier");
  // Job times count from the start of the process, so an older job gets a negative one. 90.5
  // seconds before the start gives -90, not -91.
  EXPECT_EQ(attrInt(m, "time-at-creation"), -90);
  EXPECT_EQ(attrText(m, "time-at-processing"), "no-value") << "never handed to a printer";
  EXPECT_EQ(attrText(m, "time-at-completed"), "no-value");
  // On the same scale as printer-up-time, 30.5 seconds giving 31, so that a client can set the
  // job's times against it.
  EXPECT_EQ(attrInt(m, "job-printer-up-time"), 31);

  // A job that went to a printer and was printed has both times.
  Job printed = storedJob("office", "printed", start);
  // `released` feeds time-at-processing and `done` time-at-completed, both as seconds since the
  // start: 5 and 12.
  printed.released = start + std::chrono::seconds(5);
  printed.done = start + std::chrono::seconds(12);
  const int64_t id = site.store().create(printed).job.id;
  IppPtr req2 = newRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  addInt(req2.get(), IPP_TAG_OPERATION, "job-id", static_cast<int>(id));
  Reply done = post(site.server(), "/ipp/print/office", req2.get());
  EXPECT_EQ(attrInt(done.msg.get(), "time-at-processing"), 5);
  EXPECT_EQ(attrInt(done.msg.get(), "time-at-completed"), 12);
  // "<missing>" is what attrText gives when the attribute is not in the answer at all, unlike
  // "no-value" above, where it is present without a value.
  EXPECT_EQ(attrText(done.msg.get(), "job-state-message"), "<missing>") << "only a job that waits has one";
}

// Get-Jobs and Get-Job-Attributes answer the attributes asked for; without
// requested-attributes Get-Jobs answers the basic eight (and the message of
// a held job), Get-Job-Attributes all.
TEST(JobAttrs, RequestedAttributes) {
  IppSite site(kSiteJSON);
  Job held = site.store().create(storedJob("office", "held")).job;
  // Nine names, not eight: the stored job is held, so its message joins the basic ones.
  const std::vector<std::string> basic = {"job-id", "job-uri", "job-printer-uri", "job-name",
                                          "job-originating-user-name", "job-state", "job-state-reasons",
                                          "time-at-creation", "job-state-message"};
  const std::vector<std::string> all = concat(
      {basic, {"time-at-processing", "time-at-completed", "job-printer-up-time"}});
  struct Case {
    ipp_op_t op;
    std::vector<std::string> requested;
    std::vector<std::string> want;
  } cases[] = {
      {IPP_OP_GET_JOBS, {}, basic},
      {IPP_OP_GET_JOBS, {"job-state", "job-id"}, {"job-id", "job-state"}},
      {IPP_OP_GET_JOBS, {"all"}, all},
      {IPP_OP_GET_JOBS, {"job-description"}, all},
      {IPP_OP_GET_JOBS, {"job-template"}, {}},  // a group name selects nothing: no job group
      {IPP_OP_GET_JOB_ATTRIBUTES, {}, all},
      {IPP_OP_GET_JOB_ATTRIBUTES, {"job-state-message", "job-printer-up-time"},
       {"job-state-message", "job-printer-up-time"}},
  };
  // Get-Jobs treats "job-description" like "all". As with printers, the names come back in the
  // server's order, so asking for job-state before job-id yields job-id first.
  for (const auto& c : cases) {
    IppPtr req = newRequest(c.op);
    // Get-Job-Attributes needs to know which job; Get-Jobs lists the queue named by the path.
    if (c.op == IPP_OP_GET_JOB_ATTRIBUTES) addInt(req.get(), IPP_TAG_OPERATION, "job-id", static_cast<int>(held.id));
    if (!c.requested.empty()) {
      addTexts(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", c.requested);
    }
    Reply r = post(site.server(), "/ipp/print/office", req.get());
    ASSERT_EQ(r.status(), IPP_STATUS_OK);
    EXPECT_EQ(attrNames(r.msg.get(), IPP_TAG_JOB), c.want) << ippOpString(c.op) << " "
                                                           << testing::PrintToString(c.requested);
    // Empty names alone would not tell an empty job group from none. Here the group must be gone,
    // whereas a printer answer keeps its empty group. With one job stored, a match gives exactly
    // one group.
    EXPECT_EQ(groupCount(r.msg.get(), IPP_TAG_JOB), c.want.empty() ? 0 : 1);
  }
}
