// The jobs.json format: {"next_id": N, "jobs": [...]} with one space of
// indentation per level, jobs in ascending id order, each job's fields in
// a fixed order, empty optional fields left out, times as UTC RFC 3339
// with fractional seconds only as needed, an empty list as null.
//
// Internal to the store unit (the store and its file use it; tests check
// the exact bytes through it). Any thread; no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "store/job.h"

namespace tp::jobjson {

// Appends the time as formatTime writes it, inside double quotes, without
// allocating.
void appendQuotedTime(std::string& out, Time t);

// Appends one job as it stands inside the "jobs" list of the document
// (its braces included, indented for depth 2, without a separator).
void appendJob(std::string& out, const Job& j);

// Writes the whole store document into w (which should have the indent
// " "); the caller flushes. Jobs are written in the map's (id) order.
void writeStore(JsonWriter& w, const std::map<int64_t, Job>& jobs, int64_t nextId);

// The content of a jobs.json file, jobs in file order.
struct StoreData {
  int64_t nextId = 0;
  std::vector<Job> jobs;
};

// Reads a whole jobs.json text. Errors are the parser's or name the
// member that has the wrong type ("json: cannot read string into job.id of
// type integer"); the caller adds the file name. "jobs" and "history" may
// be null, [] or missing; member names match without regard to case.
Result<StoreData> parseStore(std::string_view text);

// Reads a whole jobs.json text as parseStore does, handing each job to
// `each` as soon as it is read (in file order) instead of collecting them;
// returns next_id (0 when missing). Reading goes straight from the text to
// the records, with no document tree in between.
Result<int64_t> readStore(std::string_view text, const std::function<void(Job&&)>& each);

// Reads one job record as appendJob writes it (the form of an entry of
// "jobs"), with the same rules.
Result<Job> parseJob(std::string_view text);

}  // namespace tp::jobjson
