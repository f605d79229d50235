// Writing the configuration file: every field in the order config/fields.h
// lists it, two-space indentation.
#include <boost/json/value.hpp>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "config/config.h"
#include "config/fields.h"
#include "config/json_value.h"

namespace tp {

namespace {

using configfile::Empty;
using configfile::RawJson;
using configfile::Record;

template <Record T>
void writeRecord(JsonWriter& w, const T& rec);

// Writes one field; an empty value marked Empty::Omit is left out.
struct FieldWriter {
  JsonWriter& w;

  void operator()(std::string_view k, const std::string& v, Empty e = Empty::Write) {
    if (e == Empty::Write || !v.empty()) w.field(k, v);
  }
  void operator()(std::string_view k, int64_t v, Empty e = Empty::Write) {
    if (e == Empty::Write || v != 0) w.field(k, v);
  }
  void operator()(std::string_view k, int v, Empty e = Empty::Write) { (*this)(k, int64_t{v}, e); }
  void operator()(std::string_view k, bool v, Empty e = Empty::Write) {
    if (e == Empty::Write || (e == Empty::Omit && v) || (e == Empty::OmitTrue && !v)) w.field(k, v);
  }
  void operator()(std::string_view k, const std::vector<std::string>& v, Empty e = Empty::Write) {
    if (e == Empty::Write || !v.empty()) w.field(k, v);
  }

  template <Record T>
  void operator()(std::string_view k, const T& v, Empty = Empty::Write) {
    w.key(k);
    writeRecord(w, v);
  }

  template <Record T>
  void operator()(std::string_view k, const std::vector<T>& v, Empty e = Empty::Write) {
    if (e == Empty::Write || !v.empty()) w.listField(k, v, [](JsonWriter& out, const T& x) { writeRecord(out, x); });
  }

  // Absent: null, or left out with Empty::Omit.
  template <class T>
  void operator()(std::string_view k, const std::optional<T>& v, Empty e = Empty::Write) {
    if (v) return (*this)(k, *v);
    if (e == Empty::Write) w.key(k).null();
  }

  // JSON kept as text, written back in the file's layout. Text that is not
  // a JSON object (only a caller's mistake can make it) is left out rather
  // than making the whole file unreadable.
  void operator()(std::string_view k, RawJson<const std::optional<std::string>> v, Empty = Empty::Write) {
    if (!v.text) return;
    auto parsed = json::parse(*v.text);
    if (!parsed || !parsed->is_object()) return;
    w.key(k);
    writeJsonValue(w, *parsed);
  }
};

template <Record T>
void writeRecord(JsonWriter& w, const T& rec) {
  w.beginObject();
  configfile::eachField(rec, FieldWriter{w});
  w.endObject();
}

}  // namespace

std::string encodeConfig(const Config& c) {
  JsonWriter w("  ");
  writeRecord(w, c);
  std::string out = w.take();
  out += '\n';
  return out;
}

Status saveConfig(const Config& c, const std::string& path) { return writeFileAtomic(path, encodeConfig(c), 0600); }

}  // namespace tp
