/*
 * Writes the attributes of print queues and their jobs into IPP answers, and derives the URIs,
 * UUIDs and job states that go into them. The request's requested-attributes become a choice
 * object, which the two main builders consult through a local take function before adding an
 * attribute; take also keeps the count they return. The caller owns the message and passes it in.
 * Text made at run time is copied by libcups, while text added under a constant tag is kept by
 * pointer and must last as long as the program.
 */
#include "ipp/attrs.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "auth/hashes.h"
#include "base/text.h"
#include "ippcodec/message.h"
#include "panel/panel.h"
#include "uri/uri.h"

namespace tp {

namespace {

// The same in every installation, so that a queue keeps its UUID when the
// server is installed again.
constexpr std::string_view kUUIDKey = "vamqolt-brenx";

constexpr const char* kOctetStream = "application/octet-stream";

// IPP integers are signed 32-bit values, so a larger number is held at the limit instead of
// wrapping: 3000000000 becomes 2147483647.
int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Truncates toward zero: 1.9 s gives 1 and -1.5 s gives -1.
int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Values that live as long as the program are handed to libcups without a
// copy.
constexpr ipp_tag_t constTag(ipp_tag_t t) { return IPP_CONST_TAG(t); }

// A paper size of media-supported in hundredths of millimetres.
struct MediaSize {
  const char* name;
  int width, length;
};
// The order matters: the first entry serves as the default and the first two as the loaded media.
// Names and order have to agree with media-default, media-ready and media-supported in
// addPrinterAttrs. The letter width, for example, is 8.5 in x 2540 = 21590.
constexpr MediaSize kMedia[] = {{"iso_a4_210x297mm", 21000, 29700},
                                {"iso_a3_297x420mm", 29700, 42000},
                                {"iso_a5_148x210mm", 14800, 21000},
                                {"na_letter_8.5x11in", 21590, 27940}};
// The margin on every side that copiers leave unprinted (1/6 inch, in
// hundredths of millimetres): a client that laid a page out to the edge
// would lose what the copier clips.
constexpr int kMargin = 423;
// Used as they stand for the members of a media-col, and with "-supported" appended for the
// printer attributes.
constexpr const char* kMarginNames[] = {"media-bottom-margin", "media-left-margin", "media-right-margin",
                                        "media-top-margin"};

// A media-size collection (x-dimension, y-dimension).
IppPtr mediaSize(const MediaSize& m) {
  // Members of a collection belong to no attribute group, hence IPP_TAG_ZERO here and in mediaCol.
  IppPtr size(ippNew());
  ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", m.width);
  ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", m.length);
  return size;
}

// A media-col collection: the size, the margins, any tray, plain paper.
IppPtr mediaCol(const MediaSize& m) {
  IppPtr col(ippNew());
  IppPtr size = mediaSize(m);
  // The collection keeps the size after the local pointer lets go of it on return.
  ippAddCollection(col.get(), IPP_TAG_ZERO, "media-size", size.get());
  for (const char* margin : kMarginNames) ippAddInteger(col.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, margin, kMargin);
  ippAddString(col.get(), IPP_TAG_ZERO, constTag(IPP_TAG_KEYWORD), "media-source", nullptr, "auto");
  ippAddString(col.get(), IPP_TAG_ZERO, constTag(IPP_TAG_KEYWORD), "media-type", nullptr, "stationery");
  return col;
}

// Appends a collection attribute with one value per size (the first
// `count` of kMedia), each made by `make`.
void addCollections(ipp_t* msg, const char* name, size_t count, IppPtr (*make)(const MediaSize&)) {
  // Stays null until the first value has created the attribute; a count of 0 therefore adds
  // nothing. The count must not exceed the length of kMedia.
  ipp_attribute_t* attr = nullptr;
  for (size_t i = 0; i < count; i++) {
    IppPtr value = make(kMedia[i]);  // libcups copies it
    if (!attr) {
      attr = ippAddCollection(msg, IPP_TAG_PRINTER, name, value.get());
    } else {
      // The current count is the index one past the last value, so this appends: with one value
      // present, the next goes to index 1. libcups may move the attribute as it grows, which is
      // why it takes the address of attr.
      ippSetCollection(msg, &attr, ippGetCount(attr), value.get());
    }
  }
}

// The media of media-supported as collections, with their margins, the
// trays and types: what clients lay pages out by.
template <typename Take>
void addMedia(ipp_t* msg, Take& take) {
  // The caller's own take is passed in by reference, so that attributes added here are counted in
  // the caller's total.
  constexpr ipp_tag_t P = IPP_TAG_PRINTER;
  if (take("media-col-default")) {
    IppPtr a4 = mediaCol(kMedia[0]);
    ippAddCollection(msg, P, "media-col-default", a4.get());
  }
  if (take("media-col-ready")) addCollections(msg, "media-col-ready", 2, mediaCol);  // as media-ready
  if (take("media-col-database")) addCollections(msg, "media-col-database", std::size(kMedia), mediaCol);
  if (take("media-col-supported")) {
    // Has to name the same members that mediaCol puts into a collection; one added there belongs
    // here too.
    static constexpr const char* kMembers[] = {"media-size", "media-bottom-margin", "media-left-margin",
                                               "media-right-margin", "media-top-margin", "media-source",
                                               "media-type"};
    ippAddStrings(msg, P, constTag(IPP_TAG_KEYWORD), "media-col-supported", static_cast<int>(std::size(kMembers)),
                  nullptr, kMembers);
  }
  if (take("media-size-supported")) addCollections(msg, "media-size-supported", std::size(kMedia), mediaSize);
  // 423 is the one margin offered, so a client finds no borderless choice of 0. The name is built
  // in a temporary string, which works because libcups copies attribute names.
  for (const char* margin : kMarginNames) {
    const std::string name = std::string(margin) + "-supported";
    if (take(name.c_str())) ippAddInteger(msg, P, IPP_TAG_INTEGER, name.c_str(), kMargin);
  }
  if (take("media-source-supported")) {
    ippAddString(msg, P, constTag(IPP_TAG_KEYWORD), "media-source-supported", nullptr, "auto");
  }
  if (take("media-type-supported")) {
    ippAddString(msg, P, constTag(IPP_TAG_KEYWORD), "media-type-supported", nullptr, "stationery");
  }
}

// The command set of printer-device-id for a format; none for formats
// that have no name there.
const char* commandSet(std::string_view format) {
  static constexpr std::pair<std::string_view, const char*> kSets[] = {
      {"application/pdf", "PDF"},          {"application/postscript", "POSTSCRIPT"},
      {"application/vnd.hp-pcl", "PCL"},   {"image/urf", "URF"},
      {"image/pwg-raster", "PWGRaster"},   {"image/jpeg", "JPEG"}};
  // The comparison is exact, letter case included. application/octet-stream is not in the table,
  // so it leaves no trace in the device id.
  for (const auto& [mime, set] : kSets) {
    if (mime == format) return set;
  }
  return nullptr;
}

// The IEEE 1284 device id of a queue: maker, model, the command sets of its
// formats and whether it prints colour.
std::string deviceId(const std::vector<std::string>& formats, bool colour) {
  // The comma goes in only before a second or later set: PDF, URF and octet-stream formats give
  // "CMD:PDF,URF;".
  std::string cmd;
  for (const auto& f : formats) {
    if (const char* set = commandSet(f)) cmd += (cmd.empty() ? "" : ",") + std::string(set);
  }
  return fmt::format("MFG:Tarnwey;MDL:Print;CMD:{};CLS:PRINTER;DES:Tarnwey Print;CLR:{};", cmd,
                     colour ? "color" : "mono");
}

// Whether a queue's formats are those the driverless standard requires of
// every printer (JPEG and PWG raster; PDF being optional).
bool everywhere(const std::vector<std::string>& formats) {
  // Other formats in the list make no difference, so the octet-stream entry that addPrinterAttrs
  // appends does no harm.
  auto has = [&](std::string_view m) { return std::find(formats.begin(), formats.end(), m) != formats.end(); };
  return has("image/jpeg") && has("image/pwg-raster");
}

time_t toTimeT(Time t) {
  return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// The scheme and host follow the origin, so clients get back a URI of the kind they came by;
// kDefaultHost stands in when the origin has no host. The queue name is encoded to remain a single
// path segment.
std::string queueURI(const IppOrigin& origin, const QueueCfg& queue) {
  std::string uri = origin.tls ? "ipps://" : "ipp://";
  uri += origin.host.empty() ? kDefaultHost : std::string_view(origin.host);
  uri += "/ipp/print/";
  uri += percentEncodeSegment(queue.name);
  return uri;
}

// The same name gives the same UUID, as nothing but the fixed key, the label and the name goes
// into the hash. Hex digits 12 and 16 are skipped and replaced by the version digit 4 and the
// variant digit a. A digest starting 0123456789abcdef0123456789abcdef gives
// 01234567-89ab-4def-a123-456789abcdef.
std::string uuidFrom(std::string_view name) {
  std::string d = hmacHex(kUUIDKey, "uuid", name);
  return fmt::format("{}-{}-4{}-a{}-{}", d.substr(0, 8), d.substr(8, 4), d.substr(13, 3), d.substr(17, 3),
                     d.substr(20, 12));
}

// Folds the server's own job states into the fewer ones IPP has; a failed job shows as held, and a
// state not listed here as pending with reason "none". The reasons must stay string literals,
// because addJobAttrs hands them to libcups without a copy.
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

// IPP wants the charset first and the language second in the operation group, so this has to run
// before other operation attributes are added.
void addOpAttrs(ipp_t* msg) {
  ippAddString(msg, IPP_TAG_OPERATION, constTag(IPP_TAG_CHARSET), "attributes-charset", nullptr, "utf-8");
  ippAddString(msg, IPP_TAG_OPERATION, constTag(IPP_TAG_LANGUAGE), "attributes-natural-language", nullptr, "en-gb");
}

// A configured publicURL takes precedence over the address the request came by. Its trailing
// slashes are dropped, so the panel prefix is joined to the same base however the setting was
// written.
std::string releaseScreenUrl(const Config& cfg, const IppOrigin& origin) {
  std::string base;
  if (!cfg.publicURL.empty()) {
    base = cfg.publicURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
  } else {
    base = origin.tls ? "https://" : "http://";
    base += origin.host.empty() ? kDefaultHost : std::string_view(origin.host);
  }
  return base + std::string(kPanelPrefix);
}

// A null request, or one that names no attributes, asks for everything. So does one that lists
// "all" or the given group next to other names.
RequestedAttrs::RequestedAttrs(ipp_t* request, std::string_view group) {
  if (request) names_ = allStrings(request, IPP_TAG_OPERATION, "requested-attributes");
  all_ = names_.empty() || std::any_of(names_.begin(), names_.end(), [&](const std::string& n) {
           return n == "all" || n == group;
         });
}

bool RequestedAttrs::wants(std::string_view name) const {
  return all_ || std::find(names_.begin(), names_.end(), name) != names_.end();
}

// The short list applies only when the request names nothing and the caller has not asked for
// everything by default. An explicit "all" still gets the full set.
JobAttrChoice::JobAttrChoice(ipp_t* request, bool allByDefault)
    : requested_(request, "job-description") {
  basic_ = !requested_.named() && !allByDefault;
}

bool JobAttrChoice::wants(std::string_view name) const {
  // Without the short list the request decides. With it, requested_ must not be asked, since it
  // answers yes to every name when none were given.
  if (!basic_) return requested_.wants(name);
  static constexpr std::string_view kBasic[] = {
      "job-id", "job-uri", "job-printer-uri", "job-name", "job-originating-user-name", "job-state",
      "job-state-reasons", "time-at-creation", "job-state-message"};
  return std::find(std::begin(kBasic), std::end(kBasic), name) != std::end(kBasic);
}

// Can be called for one job after another on the same message. Returns how many attributes were
// added; 0 means the message was left as it was.
int addJobAttrs(ipp_t* msg, const JobFacts& f, const Job& job, const JobAttrChoice& want) {
  constexpr ipp_tag_t J = IPP_TAG_JOB;
  int added = 0;
  // The separator goes in before the first attribute, so that a job of
  // which nothing is wanted leaves no empty group behind.
  auto take = [&](const char* name) {
    if (!want.wants(name)) return false;
    if (added++ == 0) ippAddSeparator(msg);  // a new group, even right after another job's
    return true;
  };
  // Times are seconds since the process started, so a job from an hour before the start gets
  // -3600.
  auto seconds = [&](std::optional<Time> t, const char* name) {
    if (!take(name)) return;
    if (t) {
      ippAddInteger(msg, J, IPP_TAG_INTEGER, name, clampInt(wholeSeconds(*t - f.processStart)));
    } else {
      // A wanted time that has not come yet, such as the completion of a held job, is answered as
      // no-value instead of being left out.
      ippAddOutOfBand(msg, J, IPP_TAG_NOVALUE, name);
    }
  };
  // Worked out once, so that the state, the reason and the held message agree with each other.
  IppJobState st = ippJobState(job.state);
  if (take("job-id")) ippAddInteger(msg, J, IPP_TAG_INTEGER, "job-id", clampInt(job.id));
  if (take("job-uri")) {
    // The formatted string lives only until the end of this call; the plain tag makes libcups copy
    // it, so constTag must not be used here.
    ippAddString(msg, J, IPP_TAG_URI, "job-uri", nullptr, fmt::format("{}/{}", f.queueUri, job.id).c_str());
  }
  if (take("job-printer-uri")) ippAddString(msg, J, IPP_TAG_URI, "job-printer-uri", nullptr, f.queueUri.c_str());
  if (take("job-name")) ippAddString(msg, J, IPP_TAG_NAME, "job-name", nullptr, ippName(job.name).c_str());
  if (take("job-originating-user-name")) {
    ippAddString(msg, J, IPP_TAG_NAME, "job-originating-user-name", nullptr, ippName(job.owner).c_str());
  }
  if (take("job-state")) ippAddInteger(msg, J, IPP_TAG_ENUM, "job-state", st.state);
  if (take("job-state-reasons")) {
    ippAddString(msg, J, constTag(IPP_TAG_KEYWORD), "job-state-reasons", nullptr, st.reason);
  }
  seconds(job.created, "time-at-creation");
  // The state is tested before take, because take counts the attribute and may open the group; in
  // the other order a job that is not held would be counted for an attribute it never gets.
  if (st.state == IPP_JSTATE_HELD && take("job-state-message")) {
    // Passed as a bare pointer without a copy, so the message has to be a null-terminated
    // constant.
    ippAddString(msg, J, constTag(IPP_TAG_TEXT), "job-state-message", nullptr, kHeldJobMessage.data());
  }
  seconds(job.released, "time-at-processing");
  seconds(job.done, "time-at-completed");
  if (take("job-printer-up-time")) {
    // The 1 keeps the up time from being 0 in the first second: 0.4 s after the start it reads 1.
    ippAddInteger(msg, J, IPP_TAG_INTEGER, "job-printer-up-time", clampInt(wholeSeconds(f.now - f.processStart) + 1));
  }
  return added;
}

// A queue tied to no printer has colour as soon as one configured printer does. A queue tied to a
// printer goes by that id alone, and an id that matches none gives no colour.
bool queueHasColour(const Config& cfg, const QueueCfg& queue) {
  return std::any_of(cfg.printers.begin(), cfg.printers.end(), [&](const PrinterCfg& p) {
    return p.colour && (queue.printer.empty() || p.id == queue.printer);
  });
}

int addPrinterAttrs(ipp_t* msg, const PrinterFacts& f, const RequestedAttrs& want) {
  constexpr ipp_tag_t P = IPP_TAG_PRINTER;
  const std::string uri = queueURI(f.origin, f.queue);
  std::vector<std::string> formats = f.cfg.formatsFor(f.queue);
  // Taken before octet-stream is appended, so the first configured format is the default. With
  // none configured, octet-stream is both the default and the sole supported format.
  std::string defaultFormat = formats.empty() ? kOctetStream : formats.front();
  formats.emplace_back(kOctetStream);
  // Either raster format brings in the whole block of PWG and URF attributes further down.
  const bool raster = std::any_of(formats.begin(), formats.end(), [](const std::string& m) {
    return m == "image/pwg-raster" || m == "image/urf";
  });
  const bool colour = queueHasColour(f.cfg, f.queue);

  // Added unconditionally, unlike in addJobAttrs, so the group is opened even if the request wants
  // nothing from it.
  ippAddSeparator(msg);
  int added = 0;
  // Whether the attribute goes into the answer (and counts it when it does).
  auto take = [&](const char* name) {
    if (!want.wants(name)) return false;
    added++;
    return true;
  };
  // For text built at run time: the plain tag has libcups copy the value, which may be gone after
  // the call.
  auto str = [&](ipp_tag_t tag, const char* name, const std::string& value) {
    if (take(name)) ippAddString(msg, P, tag, name, nullptr, value.c_str());
  };
  // For literals only: constTag makes libcups keep the pointer, so a c_str() of a local string
  // would dangle once the message is written out.
  auto lit = [&](ipp_tag_t tag, const char* name, const char* value) {
    if (take(name)) ippAddString(msg, P, constTag(tag), name, nullptr, value);
  };
  auto lits = [&](ipp_tag_t tag, const char* name, std::initializer_list<const char*> values) {
    // The list itself ends with the call, but libcups takes over the pointers in it, and the
    // literals they point to remain.
    if (take(name)) ippAddStrings(msg, P, constTag(tag), name, static_cast<int>(values.size()), nullptr, values.begin());
  };
  auto integer = [&](ipp_tag_t tag, const char* name, int value) {
    if (take(name)) ippAddInteger(msg, P, tag, name, value);
  };
  auto boolean = [&](const char* name, bool value) {
    if (take(name)) ippAddBoolean(msg, P, name, value ? 1 : 0);
  };

  str(IPP_TAG_URI, "printer-uri-supported", uri);
  // Clients pair this and uri-authentication-supported with printer-uri-supported by position, so
  // the three must keep the same number of values, here one.
  lit(IPP_TAG_KEYWORD, "uri-security-supported", f.origin.tls ? "tls" : "none");
  lit(IPP_TAG_KEYWORD, "uri-authentication-supported", "requesting-user-name");
  str(IPP_TAG_NAME, "printer-name", f.queue.name);
  str(IPP_TAG_TEXT, "printer-info", "Tarnwey Print \xc2\xb7 " + f.queue.name);
  str(IPP_TAG_TEXT, "printer-location", f.cfg.site);
  lit(IPP_TAG_TEXT, "printer-make-and-model", "Tarnwey Print");
  // Built from site and queue name, so changing either makes clients see a different printer.
  str(IPP_TAG_URI, "printer-uuid", "urn:uuid:" + uuidFrom(f.cfg.site + "/" + f.queue.name));
  integer(IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
  lit(IPP_TAG_KEYWORD, "printer-state-reasons", "none");
  boolean("printer-is-accepting-jobs", true);
  integer(IPP_TAG_INTEGER, "queued-job-count", f.heldJobs);
  integer(IPP_TAG_INTEGER, "printer-up-time", clampInt(wholeSeconds(f.now - f.processStart) + 1));
  lits(IPP_TAG_KEYWORD, "ipp-versions-supported", {"1.1", "2.0"});
  // Clients take this as the list of what they may send, so it has to keep in step with the
  // operations the server answers.
  if (take("operations-supported")) {
    static constexpr int kOps[] = {IPP_OP_PRINT_JOB,          IPP_OP_VALIDATE_JOB, IPP_OP_CREATE_JOB,
                                   IPP_OP_SEND_DOCUMENT,      IPP_OP_CANCEL_JOB,   IPP_OP_GET_JOB_ATTRIBUTES,
                                   IPP_OP_GET_JOBS,           IPP_OP_GET_PRINTER_ATTRIBUTES,
                                   IPP_OP_CANCEL_MY_JOBS,     IPP_OP_CLOSE_JOB,    IPP_OP_IDENTIFY_PRINTER};
    ippAddIntegers(msg, P, IPP_TAG_ENUM, "operations-supported", static_cast<int>(std::size(kOps)), kOps);
  }
  lit(IPP_TAG_CHARSET, "charset-configured", "utf-8");
  lit(IPP_TAG_CHARSET, "charset-supported", "utf-8");
  lit(IPP_TAG_LANGUAGE, "natural-language-configured", "en-gb");
  lit(IPP_TAG_LANGUAGE, "generated-natural-language-supported", "en-gb");
  str(IPP_TAG_MIMETYPE, "document-format-default", defaultFormat);
  if (take("document-format-supported")) {
    // These pointers borrow from formats, which must not change between here and the call; the
    // plain tag makes libcups copy the strings.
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
  // This name and the two lists after it repeat the entries of kMedia; a size added or reordered
  // there has to be changed here as well.
  lit(IPP_TAG_KEYWORD, "media-default", "iso_a4_210x297mm");
  lits(IPP_TAG_KEYWORD, "media-supported",
       {"iso_a4_210x297mm", "iso_a3_297x420mm", "iso_a5_148x210mm", "na_letter_8.5x11in"});
  lits(IPP_TAG_KEYWORD, "media-ready", {"iso_a4_210x297mm", "iso_a3_297x420mm"});
  lit(IPP_TAG_KEYWORD, "which-jobs-supported", "not-completed");
  lit(IPP_TAG_KEYWORD, "job-hold-until-default", "indefinite");
  // Follows the same flag as color-supported, so a queue without a colour printer never offers a
  // colour mode.
  if (colour) {
    lits(IPP_TAG_KEYWORD, "print-color-mode-supported", {"auto", "color", "monochrome"});
    lit(IPP_TAG_KEYWORD, "print-color-mode-default", "auto");
  } else {
    lits(IPP_TAG_KEYWORD, "print-color-mode-supported", {"monochrome"});
    lit(IPP_TAG_KEYWORD, "print-color-mode-default", "monochrome");
  }
  if (raster) {
    if (take("pwg-raster-document-resolution-supported")) {
      static constexpr int kRes[] = {300, 600};
      // The one array serves for both directions, which gives 300x300 and 600x600.
      ippAddResolutions(msg, P, "pwg-raster-document-resolution-supported", 2, IPP_RES_PER_INCH, kRes, kRes);
    }
    lits(IPP_TAG_KEYWORD, "pwg-raster-document-type-supported", {"sgray_8", "srgb_8"});
    lit(IPP_TAG_KEYWORD, "pwg-raster-document-sheet-back", "normal");
    if (take("urf-supported"))
      ippAddStrings(msg, P, constTag(IPP_TAG_KEYWORD), "urf-supported", static_cast<int>(kUrfSupported.size()), nullptr,
                    kUrfSupported.data());
  }

  // What driverless clients look for beyond the list above. A queue holds
  // jobs for whichever copier its owner signs in at, so it offers what
  // every copier does, and claims nothing it would drop.
  str(IPP_TAG_URI, "printer-more-info", releaseScreenUrl(f.cfg, f.origin));
  str(IPP_TAG_TEXT, "printer-state-message", std::string(kQueueStateMessage));
  // The state never changes: it is idle since the process started.
  integer(IPP_TAG_INTEGER, "printer-state-change-time", 1);
  if (take("printer-state-change-date-time")) {
    ippAddDate(msg, P, "printer-state-change-date-time", ippTimeToDate(toTimeT(f.processStart)));
  }
  str(IPP_TAG_TEXT, "printer-device-id", deviceId(formats, colour));
  // Answered as unknown, so a client that asks for the location still gets the attribute.
  if (take("printer-geo-location")) ippAddOutOfBand(msg, P, IPP_TAG_UNKNOWN, "printer-geo-location");
  lit(IPP_TAG_TEXT, "printer-organization", "");
  lit(IPP_TAG_TEXT, "printer-organizational-unit", "");
  // A held queue prints nothing itself; the least speed any copier has.
  integer(IPP_TAG_INTEGER, "pages-per-minute", 1);
  if (colour) integer(IPP_TAG_INTEGER, "pages-per-minute-color", 1);
  integer(IPP_TAG_ENUM, "finishings-default", IPP_FINISHINGS_NONE);
  integer(IPP_TAG_ENUM, "finishings-supported", IPP_FINISHINGS_NONE);
  // The document's own orientation is printed.
  if (take("orientation-requested-default")) ippAddOutOfBand(msg, P, IPP_TAG_NOVALUE, "orientation-requested-default");
  if (take("orientation-requested-supported")) {
    static constexpr int kOrientations[] = {IPP_ORIENT_PORTRAIT, IPP_ORIENT_LANDSCAPE, IPP_ORIENT_REVERSE_LANDSCAPE,
                                            IPP_ORIENT_REVERSE_PORTRAIT};
    // The count is written out and has to change along with kOrientations.
    ippAddIntegers(msg, P, IPP_TAG_ENUM, "orientation-requested-supported", 4, kOrientations);
  }
  lit(IPP_TAG_KEYWORD, "output-bin-default", "auto");
  lit(IPP_TAG_KEYWORD, "output-bin-supported", "auto");
  integer(IPP_TAG_ENUM, "print-quality-default", IPP_QUALITY_NORMAL);
  integer(IPP_TAG_ENUM, "print-quality-supported", IPP_QUALITY_NORMAL);
  // The default has to be among the supported resolutions, so this and the next attribute change
  // together.
  if (take("printer-resolution-default")) {
    ippAddResolution(msg, P, "printer-resolution-default", IPP_RES_PER_INCH, 600, 600);
  }
  if (take("printer-resolution-supported")) {
    ippAddResolution(msg, P, "printer-resolution-supported", IPP_RES_PER_INCH, 600, 600);
  }
  lit(IPP_TAG_KEYWORD, "print-content-optimize-default", "auto");
  lit(IPP_TAG_KEYWORD, "print-content-optimize-supported", "auto");
  lit(IPP_TAG_KEYWORD, "print-rendering-intent-default", "auto");
  lit(IPP_TAG_KEYWORD, "print-rendering-intent-supported", "auto");
  // Identify-Printer is answered; the server's log shows who asked.
  lit(IPP_TAG_KEYWORD, "identify-actions-default", "display");
  lit(IPP_TAG_KEYWORD, "identify-actions-supported", "display");
  // Claimed only when both JPEG and PWG raster are among the queue's formats; a queue with PDF
  // alone reports "none".
  lit(IPP_TAG_KEYWORD, "ipp-features-supported", everywhere(formats) ? "ipp-everywhere" : "none");
  // The job template attributes a job keeps.
  lits(IPP_TAG_KEYWORD, "job-creation-attributes-supported", {"copies", "sides", "print-color-mode"});
  boolean("job-ids-supported", true);
  boolean("preferred-attributes-supported", false);
  // page-ranges is not kept: the whole document is printed.
  boolean("page-ranges-supported", false);
  // The answer is the same whatever document-format a request names, as
  // the queue takes the same options for every format.
  lit(IPP_TAG_KEYWORD, "printer-get-attributes-supported", "document-format");
  // Shares the local take, so this has to come before the count is returned.
  addMedia(msg, take);
  return added;
}

}  // namespace tp
