/*
 * Writes printers, jobs and login methods as JSON objects straight into the caller's JsonWriter.
 * The printer list runs writePrinter on each machine the filter keeps, which in turn asks
 * takesOptions and the server for the rest. Nothing is stored between calls.
 */
#include "api/views.h"

#include <chrono>

#include "preview/preview.h"
#include "uri/uri.h"
#include "server/server.h"
#include "status/status.h"

namespace tp::api {

bool takesOptions(const PrinterCfg& p) {
  auto u = parsePrinterUri(p.uri);
  // An address that does not parse gives false; u must be tested first, as scheme() is read
  // through it.
  return u && u->scheme() != "socket";
}

void writePrinter(JsonWriter& w, Server& srv, const PrinterCfg& p) {
  w.beginObject();
  w.field("id", p.id);
  w.field("name", p.name);
  w.field("location", p.location);
  w.field("colour", p.colour);
  w.field("options", takesOptions(p));
  w.key("status");
  writeStatus(w, srv.statusOf(p.id, false));
  w.endObject();
}

void writePrinters(JsonWriter& w, Server& srv, const Config& cfg, const std::function<bool(const PrinterCfg&)>& shown) {
  // Holds pointers into cfg.printers, not copies, so cfg must stay unchanged until the list is
  // written.
  std::vector<const PrinterCfg*> list;
  for (const auto& p : cfg.printers)
    if (shown(p)) list.push_back(&p);
  w.listField("printers", list, [&srv](JsonWriter& out, const PrinterCfg* p) { writePrinter(out, srv, *p); });
}

void writeJob(JsonWriter& w, const Job& j, int holdHours) {
  w.beginObject();
  w.field("id", j.id);
  w.field("name", j.name);
  w.field("queue", j.queue);
  w.field("pages", j.pages);
  w.field("copies", j.copies);
  // An empty value leaves the key out rather than sending an empty string.
  if (!j.colourMode.empty()) w.field("colour_mode", j.colourMode);
  if (!j.sides.empty()) w.field("sides", j.sides);
  w.field("format", j.format);
  w.field("state", j.state);
  if (!j.printer.empty()) w.field("printer", j.printer);
  if (!j.error.empty()) w.field("error", j.error);
  w.field("created", formatTimeSeconds(j.created));
  // With holdHours 24, a job created on Monday at 10:00 expires on Tuesday at 10:00.
  w.field("expires", formatTimeSeconds(j.created + std::chrono::hours(holdHours)));
  w.field("preview", mayPreview(j));
  w.endObject();
}

void writeLogins(JsonWriter& w, const LoginMethods& l) {
  w.beginObject();
  w.field("card", l.card);
  w.field("pin", l.pin);
  w.field("password", l.password);
  w.endObject();
}

}  // namespace tp::api
