// Reading the configuration file: JSON into the Config record, field by
// field as config/fields.h lists them.
#include <boost/json/value.hpp>

#include "base/files.h"
#include "base/json_reader.h"
#include "config/config.h"
#include "config/fields.h"
#include "config/json_value.h"

namespace tp {

namespace {

using configfile::Empty;
using configfile::RawJson;
using configfile::Record;
using json::ObjectReader;
using Value = boost::json::value;

// Declared ahead because FieldReader calls it for nested records, while its definition needs
// FieldReader.
template <Record T>
Status readRecord(const Value& v, T& rec);

// Reads one member into its field; see ObjectReader for the rules.
struct FieldReader {
  // Shared by all fields of one record. The operators return nothing; readRecord asks the reader
  // for the outcome at the end.
  ObjectReader& r;

  // The Empty argument matters only for writing. It is accepted and ignored here so that eachField
  // can call reader and writer alike.
  void operator()(std::string_view k, std::string& v, Empty = Empty::Write) { r.text(k, v); }
  void operator()(std::string_view k, int& v, Empty = Empty::Write) { r.integer(k, v); }
  void operator()(std::string_view k, int64_t& v, Empty = Empty::Write) { r.integer(k, v); }
  void operator()(std::string_view k, bool& v, Empty = Empty::Write) { r.boolean(k, v); }
  void operator()(std::string_view k, std::optional<int64_t>& v, Empty = Empty::Write) { r.optInteger(k, v); }
  void operator()(std::string_view k, std::optional<bool>& v, Empty = Empty::Write) { r.optBoolean(k, v); }
  void operator()(std::string_view k, std::vector<std::string>& v, Empty = Empty::Write) { r.textList(k, v); }

  template <Record T>
  void operator()(std::string_view k, T& v, Empty = Empty::Write) {
    r.object(k, [&](const Value& x) { return readRecord(x, v); });
  }

  template <Record T>
  void operator()(std::string_view k, std::optional<T>& v, Empty = Empty::Write) {
    // Filled aside and moved in only when the reader reports the member present, so an absent
    // record leaves the optional as it was.
    bool present = false;
    T rec;
    r.object(k, [&](const Value& x) { return readRecord(x, rec); }, &present);
    if (present) v = std::move(rec);
  }

  // A list of records; a null element is an empty record.
  template <Record T>
  void operator()(std::string_view k, std::vector<T>& v, Empty = Empty::Write) {
    // The new list replaces the field as a whole, and only if at least one element was read;
    // otherwise the field keeps its value.
    std::vector<T> list;
    bool seen = false;
    r.objectList(k, [&](const Value& e) {
      seen = true;
      return readRecord(e, list.emplace_back());
    });
    if (seen) v = std::move(list);
  }

  // Kept as compact JSON text, so that nothing in it is lost.
  void operator()(std::string_view k, RawJson<std::optional<std::string>> v, Empty = Empty::Write) {
    // RawJson is passed by value but holds a reference, so this assignment reaches the record's
    // own field.
    r.object(k, [&](const Value& x) {
      JsonWriter w;
      writeJsonValue(w, x);
      v.text = w.take();
      return okStatus();
    });
  }
};

template <Record T>
Status readRecord(const Value& v, T& rec) {
  ObjectReader r(v, configfile::recordName(rec));
  // Nested records come back through readRecord with a reader of their own, and their status
  // passes to the outer reader.
  configfile::eachField(rec, FieldReader{r});
  return r.status();
}

}  // namespace

// Parses without applying defaults or checks; path is not opened here, only used in messages and
// stored.
Result<Config> parseConfig(std::string_view text, const std::string& path) {
  const std::string context = "config " + path + ": ";
  auto v = json::parse(text);
  if (!v) return v.error().wrap(context);
  Config c;
  if (Status s = readRecord(*v, c); !s) return s.error().wrap(context);
  // Must be set before normalise runs, which derives the default spool folder from it.
  c.path = path;
  return c;
}

// Each step runs only if the one before succeeded, so a returned Config has been normalised.
Result<Config> loadConfig(const std::string& path, const ConfigRules& rules) {
  auto bytes = readFile(path);
  if (!bytes) return bytes.error();
  auto c = parseConfig(*bytes, path);
  if (!c) return c.error();
  if (Status s = c->normalise(rules); !s) return s.error();
  return c;
}

}  // namespace tp
