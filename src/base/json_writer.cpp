/*
 * Builds JSON text in buf_ and hands it on in chunks when a sink is set. Keys and values first go
 * through beforeValue, which places commas and line breaks from two pieces of state: the stack of
 * open containers and afterKey_. The caller has to nest correctly, with a key before each member's
 * value and an end call for each begin call, since the order is not checked.
 */
#include "base/json_writer.h"

#include "base/utf8.h"

namespace tp {

namespace {
constexpr size_t kChunk = 256 * 1024;
const char* kHex = "0123456789abcdef";
}  // namespace

JsonWriter::JsonWriter(std::string indent, Sink sink) : indent_(std::move(indent)), sink_(std::move(sink)) {}

void JsonWriter::newline() {
  buf_ += '\n';
  // Indents by the current depth, so the end methods pop their level before calling this; the
  // closing bracket then lines up with the line that opened it.
  for (size_t i = 0; i < stack_.size(); i++) buf_ += indent_;
}

void JsonWriter::beforeValue() {
  // A value right after its key needs no comma or line break, because key has already placed them.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) buf_ += ',';
  l.empty = false;
  if (!indent_.empty()) newline();
}

void JsonWriter::maybeFlush() {
  // Tested only after a whole token, so a chunk can be larger than kChunk by the length of the
  // last items written.
  if (sink_ && buf_.size() >= kChunk) flush();
}

bool JsonWriter::flush() {
  // Without a sink the buffer is the result and must stay for str and take.
  if (!sink_) return !failed_;
  if (!failed_ && !buf_.empty() && !sink_(buf_)) failed_ = true;
  // Cleared after a failure too, so output made after the sink has failed does not pile up in
  // memory.
  buf_.clear();
  return !failed_;
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  buf_ += '{';
  stack_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && !indent_.empty()) newline();
  buf_ += '}';
  maybeFlush();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  buf_ += '[';
  stack_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && !indent_.empty()) newline();
  buf_ += ']';
  maybeFlush();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendString(buf_, k);
  buf_ += indent_.empty() ? ":" : ": ";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendString(buf_, s);
  maybeFlush();
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
  beforeValue();
  buf_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  beforeValue();
  buf_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  buf_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  buf_ += json;
  maybeFlush();
  return *this;
}

JsonWriter& JsonWriter::field(std::string_view k, const std::vector<std::string>& v, bool emptyAsArray) {
  key(k);
  if (v.empty() && !emptyAsArray) return null();
  beginArray();
  for (const auto& s : v) string(s);
  return endArray();
}

void JsonWriter::appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A run that needs no escape goes in with one append.
      size_t end = i;
      while (end < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[end]);
        if (d >= 0x80 || d < 0x20 || d == '"' || d == '\\' || d == '<' || d == '>' || d == '&') break;
        end++;
      }
      if (end > i) {
        out.append(s, i, end - i);
        i = end;
        continue;
      }
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    size_t len;
    char32_t cp = utf8::decode(s, i, len);
    if (cp == utf8::kInvalid) {
      out += "\\ufffd";
      // Steps over one byte only, so decoding resumes at the next possible start; two stray 0xff
      // bytes give two replacement characters.
      i++;
      continue;
    }
    // JSON allows these two unescaped, but JavaScript counts them as line terminators.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

}  // namespace tp
