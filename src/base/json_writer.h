// A streaming JSON writer with the system's rules: fields in the order they
// are written, \u003c \u003e \u0026 (and U+2028, U+2029) inside strings,
// invalid UTF-8 written as U+FFFD, "{}" and "[]" for empty containers, and
// indentation of a chosen width ("" for compact output).
//
// Output collects in a buffer; with a sink set, full chunks go to the sink
// as they are made, so a large document never sits whole in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tp {

class JsonWriter {
 public:
  // A sink receives chunks of output; it returns false to report a failure,
  // after which the writer drops further output and failed() is true.
  using Sink = std::function<bool(std::string_view)>;

  explicit JsonWriter(std::string indent = "", Sink sink = nullptr);

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(int64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // A value that is already JSON text (compact), written unchanged.
  JsonWriter& raw(std::string_view json);

  // Shorthands: key followed by a value.
  JsonWriter& field(std::string_view k, std::string_view v) { return key(k).string(v); }
  JsonWriter& field(std::string_view k, const char* v) { return key(k).string(v); }
  JsonWriter& field(std::string_view k, int64_t v) { return key(k).integer(v); }
  JsonWriter& field(std::string_view k, int v) { return key(k).integer(v); }
  JsonWriter& field(std::string_view k, bool v) { return key(k).boolean(v); }
  // A list of texts; an empty list is written as null unless emptyAsArray.
  JsonWriter& field(std::string_view k, const std::vector<std::string>& v, bool emptyAsArray = false);
  // A list of anything else: null when it is empty, otherwise an array
  // whose elements writeOne(*this, item) writes in order.
  template <class List, class WriteOne>
  JsonWriter& listOrNull(const List& items, WriteOne&& writeOne) {
    if (items.empty()) return null();
    beginArray();
    for (const auto& item : items) writeOne(*this, item);
    return endArray();
  }
  template <class List, class WriteOne>
  JsonWriter& listField(std::string_view k, const List& items, WriteOne&& writeOne) {
    return key(k).listOrNull(items, std::forward<WriteOne>(writeOne));
  }

  // Hands what is buffered to the sink. Returns false when the sink failed.
  bool flush();
  bool failed() const { return failed_; }

  // The output so far (without a sink: all of it).
  const std::string& str() const { return buf_; }
  std::string take() { return std::move(buf_); }

  // The string escaping on its own, quotes included.
  static void appendString(std::string& out, std::string_view s);

 private:
  void beforeValue();
  void newline();
  void maybeFlush();

  struct Level {
    bool array;
    bool empty = true;
  };
  std::string indent_;
  Sink sink_;
  std::string buf_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
  bool failed_ = false;
};

}  // namespace tp
