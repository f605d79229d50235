// How the panel API shows machines and documents to the release screen
// (private to the api unit).
#pragma once

#include <functional>

#include "base/json_writer.h"
#include "config/config.h"
#include "store/job.h"

namespace tp {
class Server;
}

namespace tp::api {

// apiPrinter: {id, name, location, colour, options, status}. options: the
// machine takes black-and-white and two-sided settings (its address parses
// and is not a raw "socket" one). status: the last known status.
void writePrinter(JsonWriter& w, Server& srv, const PrinterCfg& p);
// "printers": the configured machines that `shown` accepts, in the
// configuration's order; null when none is shown.
void writePrinters(JsonWriter& w, Server& srv, const Config& cfg, const std::function<bool(const PrinterCfg&)>& shown);
bool takesOptions(const PrinterCfg& p);

// apiJob: {id, name, queue, pages, copies, colour_mode?, sides?, format,
// state, printer?, error?, created, expires, preview}; created and expires
// in whole seconds UTC, expires = created + holdHours; preview: a preview
// of its first page can be asked for (mayPreview).
void writeJob(JsonWriter& w, const Job& j, int holdHours);

// LoginMethods: {card, pin, password}.
void writeLogins(JsonWriter& w, const LoginMethods& l);

}  // namespace tp::api
