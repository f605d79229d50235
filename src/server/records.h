// The records of the release engine as the panel API sends them, and the
// errors a release or a move ends with.
//
// JSON: every writer puts the fields in this order; `error` is left out
// when empty, `pages_done` when 0; an empty list is null.
//
// Errors the engine returns for a whole release or move:
//   "unknown printer %q"                               kind NotFound
//   kNotAllowedHere                                    kind Permission
//   "document %d not found"                            kind NotFound
//   "choose at least one document"                     kind Invalid
//   kQuotaMessage with a QuotaError payload            kind Quota
//   kFaultMessage with a PrinterFault payload          kind PrinterFault
// The panel API tells them apart with isNotAllowedHere() and
// Error::payload<QuotaError>() / payload<PrinterFault>().
//
// Plain data and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "status/status.h"

namespace tp {

inline constexpr std::string_view kNotAllowedHere = "You can't print at this machine. Ask the office.";
inline constexpr std::string_view kQuotaMessage = "Not enough pages left — ask for more in your Tarnwey portal";
inline constexpr std::string_view kFaultMessage = "the printer needs attention";

// What the person asked for on top of the document's own settings.
struct ReleaseOpts {
  bool mono = false;    // "mono": print in black and white
  bool duplex = false;  // "duplex": print two-sided
};

// The outcome for one document: {id, state, error}.
struct ReleaseResult {
  int64_t id = 0;
  std::string state;  // the job state after the attempt
  std::string error;  // why it was not sent, or why it failed

  bool operator==(const ReleaseResult&) const = default;
};

// The outcome of moving one document: {id, state, error, pages_done}.
struct RedirectResult {
  int64_t id = 0;
  std::string state;
  std::string error;
  int pagesDone = 0;  // pages the first machine had already printed

  bool operator==(const RedirectResult&) const = default;
};

// What a person's account allows: {remaining_pages, colour_allowed,
// force_duplex}; remaining_pages is null without a page allowance.
struct Policy {
  std::optional<int64_t> remaining;
  bool colourAllowed = true;
  bool forceDuplex = false;

  bool operator==(const Policy&) const = default;
};

// The payload of a quota error: {remaining, needed}.
struct QuotaError {
  int64_t remaining = 0;
  int64_t needed = 0;

  bool operator==(const QuotaError&) const = default;
};

// A machine offered instead of one in a fault: {id, name, location, status}.
struct Alternate {
  std::string id;
  std::string name;
  std::string location;
  PrinterStatus status;

  bool operator==(const Alternate&) const = default;
};

// The payload of a printer fault: {printer, status, alternates}.
struct PrinterFault {
  std::string printer;
  PrinterStatus status;
  std::vector<Alternate> alternates;

  bool operator==(const PrinterFault&) const = default;
};

// The colour mode and sides a document is sent with.
struct JobSettings {
  std::string colour;
  std::string sides;

  bool operator==(const JobSettings&) const = default;
};

// The errors, with their fixed texts, kinds and payloads.
Error quotaError(QuotaError q);
Error printerFault(PrinterFault f);
Error notAllowedHere();
bool isNotAllowedHere(const Error& e);

void writeJson(JsonWriter& w, const ReleaseResult& r);
void writeJson(JsonWriter& w, const RedirectResult& r);
void writeJson(JsonWriter& w, const Policy& p);
void writeJson(JsonWriter& w, const QuotaError& q);
void writeJson(JsonWriter& w, const Alternate& a);
void writeJson(JsonWriter& w, const PrinterFault& f);
// Lists: null when empty.
void writeJson(JsonWriter& w, const std::vector<ReleaseResult>& list);
void writeJson(JsonWriter& w, const std::vector<RedirectResult>& list);
void writeJson(JsonWriter& w, const std::vector<Alternate>& list);

}  // namespace tp
