#include "ipp/attrs.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "auth/hashes.h"
#include "base/text.h"
#include "ippcodec/message.h"
#include "uri/uri.h"

namespace tp {

namespace {

// The same in every installation, so that a queue keeps its UUID when the
// server is installed again.
constexpr std::string_view kUUIDKey = "vamqolt-brenx";

constexpr const char* kOctetStream = "application/octet-stream";

int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Values that live as long as the program are handed to libcups without a
// copy.
constexpr ipp_tag_t constTag(ipp_tag_t t) { return IPP_CONST_TAG(t); }

}  // namespace

std::string queueURI(const IppOrigin& origin, const QueueCfg& queue) {
  std::string uri = origin.tls ? "ipps://" : "ipp://";
  uri += origin.host.empty() ? kDefaultHost : std::string_view(origin.host);
  uri += "/ipp/print/";
  uri += percentEncodeSegment(queue.name);
  return uri;
}

std::string uuidFrom(std::string_view name) {
  std::string d = hmacHex(kUUIDKey, "uuid", name);
  return fmt::format("{}-{}-4{}-a{}-{}", d.substr(0, 8), d.substr(8, 4), d.substr(13, 3), d.substr(17, 3),
                     d.substr(20, 12));
}

IppJobState ippJobState(std::string_view state) {
  namespace js = jobstate;
  if (state == js::kIncoming) return {IPP_JSTATE_PENDING, "job-incoming"};
  if (state == js::kHeld || state == js::kFailed) return {IPP_JSTATE_HELD, "job-hold-until-specified"};
  if (state == js::kSending || state == js::kSent) return {IPP_JSTATE_PROCESSING, "job-printing"};
  if (state == js::kStalled) return {IPP_JSTATE_STOPPED, "printer-stopped"};
  if (state == js::kCancelled || state == js::kExpired) return {IPP_JSTATE_CANCELED, "job-canceled-by-user"};
  if (state == js::kPrinted || state == js::kDelivered) return {IPP_JSTATE_COMPLETED, "job-completed-successfully"};
  return {IPP_JSTATE_PENDING, "none"};
}

void addOpAttrs(ipp_t* msg) {
  ippAddString(msg, IPP_TAG_OPERATION, constTag(IPP_TAG_CHARSET), "attributes-charset", nullptr, "utf-8");
  ippAddString(msg, IPP_TAG_OPERATION, constTag(IPP_TAG_LANGUAGE), "attributes-natural-language", nullptr, "en-gb");
}

void addJobAttrs(ipp_t* msg, const std::string& queueUri, const Job& job, Time processStart) {
  // A separator starts a new group even right after another job's group.
  ippAddSeparator(msg);
  IppJobState st = ippJobState(job.state);
  ippAddInteger(msg, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", clampInt(job.id));
  ippAddString(msg, IPP_TAG_JOB, IPP_TAG_URI, "job-uri", nullptr, fmt::format("{}/{}", queueUri, job.id).c_str());
  ippAddString(msg, IPP_TAG_JOB, IPP_TAG_URI, "job-printer-uri", nullptr, queueUri.c_str());
  ippAddString(msg, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, ippName(job.name).c_str());
  ippAddString(msg, IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-user-name", nullptr, ippName(job.owner).c_str());
  ippAddInteger(msg, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", st.state);
  ippAddString(msg, IPP_TAG_JOB, constTag(IPP_TAG_KEYWORD), "job-state-reasons", nullptr, st.reason);
  ippAddInteger(msg, IPP_TAG_JOB, IPP_TAG_INTEGER, "time-at-creation",
                clampInt(wholeSeconds(job.created - processStart)));
}

RequestedAttrs::RequestedAttrs(ipp_t* request) {
  names_ = allStrings(request, IPP_TAG_OPERATION, "requested-attributes");
  all_ = names_.empty() || std::any_of(names_.begin(), names_.end(), [](const std::string& n) {
           return n == "all" || n == "printer-description";
         });
}

bool RequestedAttrs::wants(std::string_view name) const {
  return all_ || std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool queueHasColour(const Config& cfg, const QueueCfg& queue) {
  return std::any_of(cfg.printers.begin(), cfg.printers.end(), [&](const PrinterCfg& p) {
    return p.colour && (queue.printer.empty() || p.id == queue.printer);
  });
}

int addPrinterAttrs(ipp_t* msg, const PrinterFacts& f, const RequestedAttrs& want) {
  constexpr ipp_tag_t P = IPP_TAG_PRINTER;
  const std::string uri = queueURI(f.origin, f.queue);
  std::vector<std::string> formats = f.cfg.formatsFor(f.queue);
  std::string defaultFormat = formats.empty() ? kOctetStream : formats.front();
  formats.emplace_back(kOctetStream);
  const bool raster = std::any_of(formats.begin(), formats.end(), [](const std::string& m) {
    return m == "image/pwg-raster" || m == "image/urf";
  });
  const bool colour = queueHasColour(f.cfg, f.queue);

  ippAddSeparator(msg);
  int added = 0;
  // Whether the attribute goes into the answer (and counts it when it does).
  auto take = [&](const char* name) {
    if (!want.wants(name)) return false;
    added++;
    return true;
  };
  auto str = [&](ipp_tag_t tag, const char* name, const std::string& value) {
    if (take(name)) ippAddString(msg, P, tag, name, nullptr, value.c_str());
  };
  auto lit = [&](ipp_tag_t tag, const char* name, const char* value) {
    if (take(name)) ippAddString(msg, P, constTag(tag), name, nullptr, value);
  };
  auto lits = [&](ipp_tag_t tag, const char* name, std::initializer_list<const char*> values) {
    if (take(name)) ippAddStrings(msg, P, constTag(tag), name, static_cast<int>(values.size()), nullptr, values.begin());
  };
  auto integer = [&](ipp_tag_t tag, const char* name, int value) {
    if (take(name)) ippAddInteger(msg, P, tag, name, value);
  };
  auto boolean = [&](const char* name, bool value) {
    if (take(name)) ippAddBoolean(msg, P, name, value ? 1 : 0);
  };

  str(IPP_TAG_URI, "printer-uri-supported", uri);
  lit(IPP_TAG_KEYWORD, "uri-security-supported", f.origin.tls ? "tls" : "none");
  lit(IPP_TAG_KEYWORD, "uri-authentication-supported", "requesting-user-name");
  str(IPP_TAG_NAME, "printer-name", f.queue.name);
  str(IPP_TAG_TEXT, "printer-info", "Tarnwey Print \xc2\xb7 " + f.queue.name);
  str(IPP_TAG_TEXT, "printer-location", f.cfg.site);
  lit(IPP_TAG_TEXT, "printer-make-and-model", "Tarnwey Print");
  str(IPP_TAG_URI, "printer-uuid", "urn:uuid:" + uuidFrom(f.cfg.site + "/" + f.queue.name));
  integer(IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
  lit(IPP_TAG_KEYWORD, "printer-state-reasons", "none");
  boolean("printer-is-accepting-jobs", true);
  integer(IPP_TAG_INTEGER, "queued-job-count", f.heldJobs);
  integer(IPP_TAG_INTEGER, "printer-up-time", clampInt(wholeSeconds(f.now - f.processStart) + 1));
  lits(IPP_TAG_KEYWORD, "ipp-versions-supported", {"1.1", "2.0"});
  if (take("operations-supported")) {
    static constexpr int kOps[] = {IPP_OP_PRINT_JOB,          IPP_OP_VALIDATE_JOB, IPP_OP_CREATE_JOB,
                                   IPP_OP_SEND_DOCUMENT,      IPP_OP_CANCEL_JOB,   IPP_OP_GET_JOB_ATTRIBUTES,
                                   IPP_OP_GET_JOBS,           IPP_OP_GET_PRINTER_ATTRIBUTES};
    ippAddIntegers(msg, P, IPP_TAG_ENUM, "operations-supported", static_cast<int>(std::size(kOps)), kOps);
  }
  lit(IPP_TAG_CHARSET, "charset-configured", "utf-8");
  lit(IPP_TAG_CHARSET, "charset-supported", "utf-8");
  lit(IPP_TAG_LANGUAGE, "natural-language-configured", "en-gb");
  lit(IPP_TAG_LANGUAGE, "generated-natural-language-supported", "en-gb");
  str(IPP_TAG_MIMETYPE, "document-format-default", defaultFormat);
  if (take("document-format-supported")) {
    std::vector<const char*> values;
    values.reserve(formats.size());
    for (const auto& m : formats) values.push_back(m.c_str());
    ippAddStrings(msg, P, IPP_TAG_MIMETYPE, "document-format-supported", static_cast<int>(values.size()), nullptr,
                  values.data());
  }
  lit(IPP_TAG_KEYWORD, "pdl-override-supported", "attempted");
  lit(IPP_TAG_KEYWORD, "compression-supported", "none");
  boolean("multiple-document-jobs-supported", false);
  boolean("color-supported", colour);
  integer(IPP_TAG_INTEGER, "copies-default", 1);
  if (take("copies-supported")) ippAddRange(msg, P, "copies-supported", 1, kMaxCopies);
  lit(IPP_TAG_KEYWORD, "sides-default", "two-sided-long-edge");
  lits(IPP_TAG_KEYWORD, "sides-supported", {"one-sided", "two-sided-long-edge", "two-sided-short-edge"});
  lit(IPP_TAG_KEYWORD, "media-default", "iso_a4_210x297mm");
  lits(IPP_TAG_KEYWORD, "media-supported",
       {"iso_a4_210x297mm", "iso_a3_297x420mm", "iso_a5_148x210mm", "na_letter_8.5x11in"});
  lits(IPP_TAG_KEYWORD, "media-ready", {"iso_a4_210x297mm", "iso_a3_297x420mm"});
  lit(IPP_TAG_KEYWORD, "which-jobs-supported", "not-completed");
  lit(IPP_TAG_KEYWORD, "job-hold-until-default", "indefinite");
  if (colour) {
    lits(IPP_TAG_KEYWORD, "print-color-mode-supported", {"auto", "color", "monochrome"});
    lit(IPP_TAG_KEYWORD, "print-color-mode-default", "auto");
  } else {
    lits(IPP_TAG_KEYWORD, "print-color-mode-supported", {"monochrome"});
    lit(IPP_TAG_KEYWORD, "print-color-mode-default", "monochrome");
  }
  if (!raster) return added;
  if (take("pwg-raster-document-resolution-supported")) {
    static constexpr int kRes[] = {300, 600};
    ippAddResolutions(msg, P, "pwg-raster-document-resolution-supported", 2, IPP_RES_PER_INCH, kRes, kRes);
  }
  lits(IPP_TAG_KEYWORD, "pwg-raster-document-type-supported", {"sgray_8", "srgb_8"});
  lit(IPP_TAG_KEYWORD, "pwg-raster-document-sheet-back", "normal");
  lits(IPP_TAG_KEYWORD, "urf-supported", {"V1.4", "CP1", "W8", "SRGB24", "RS300-600", "DM1"});
  return added;
}

}  // namespace tp
