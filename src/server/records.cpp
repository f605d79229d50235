/*
 * Builds the errors a release or move ends with and writes the engine's records as JSON. A quota
 * or fault error carries its record as a payload, which the writers here can turn into JSON.
 * Writers nest: a fault writes its status, then its alternates through writeList, which calls the
 * record writer for each item.
 */
#include "server/records.h"

#include "base/format.h"

namespace tp {

namespace {

template <class T>
void writeList(JsonWriter& w, const std::vector<T>& list) {
  w.listOrNull(list, [](JsonWriter& out, const T& item) { writeJson(out, item); });
}

}  // namespace

Error quotaError(QuotaError q) {
  Error e{std::string(kQuotaMessage), ErrorKind::Quota};
  // With 3 pages left and 5 needed, the payload is written as remaining 3, needed 5.
  e.with(q);
  return e;
}

Error printerFault(PrinterFault f) {
  Error e{std::string(kFaultMessage), ErrorKind::PrinterFault};
  e.with(std::move(f));
  return e;
}

Error notAllowedHere() { return Error{std::string(kNotAllowedHere), ErrorKind::Permission}; }

// Kind and text must both match, so a Permission error with another message is not mistaken for
// this one.
bool isNotAllowedHere(const Error& e) { return e.kind() == ErrorKind::Permission && e.message() == kNotAllowedHere; }

void writeJson(JsonWriter& w, const ReleaseResult& r) {
  w.beginObject();
  w.field("id", r.id);
  w.field("state", r.state);
  if (!r.error.empty()) w.field("error", r.error);
  w.endObject();
}

void writeJson(JsonWriter& w, const RedirectResult& r) {
  w.beginObject();
  w.field("id", r.id);
  w.field("state", r.state);
  if (!r.error.empty()) w.field("error", r.error);
  if (r.pagesDone != 0) w.field("pages_done", r.pagesDone);
  w.endObject();
}

void writeJson(JsonWriter& w, const Policy& p) {
  w.beginObject();
  w.key("remaining_pages");
  // No allowance gives null and a used-up one gives 0, so a reader must not treat the two alike.
  if (p.remaining)
    w.integer(*p.remaining);
  else
    w.null();
  w.field("colour_allowed", p.colourAllowed);
  w.field("force_duplex", p.forceDuplex);
  w.endObject();
}

void writeJson(JsonWriter& w, const QuotaError& q) {
  w.beginObject();
  w.field("remaining", q.remaining);
  w.field("needed", q.needed);
  w.endObject();
}

void writeJson(JsonWriter& w, const Alternate& a) {
  w.beginObject();
  w.field("id", a.id);
  w.field("name", a.name);
  w.field("location", a.location);
  w.key("status");
  writeStatus(w, a.status);
  w.endObject();
}

void writeJson(JsonWriter& w, const PrinterFault& f) {
  w.beginObject();
  w.field("printer", f.printer);
  w.key("status");
  writeStatus(w, f.status);
  w.key("alternates");
  writeList(w, f.alternates);
  w.endObject();
}

void writeJson(JsonWriter& w, const std::vector<ReleaseResult>& list) { writeList(w, list); }
void writeJson(JsonWriter& w, const std::vector<RedirectResult>& list) { writeList(w, list); }
void writeJson(JsonWriter& w, const std::vector<Alternate>& list) { writeList(w, list); }

}  // namespace tp
