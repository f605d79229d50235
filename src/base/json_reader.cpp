/*
 * Parses JSON text into a Boost.JSON value tree and copies members of its objects into typed
 * fields. The parser drives ExactNumbers, whose callbacks push finished values on a stack that
 * parse releases as one tree. ObjectReader then looks members up by name, and its typed readers
 * all go through get, so missing and null behave alike. The first error is kept in err_, so a
 * caller can read all its fields and ask status once at the end.
 */
#include "base/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>  // Boost.JSON is header-only: compiled here, once.

#include <fmt/format.h>

#include <charconv>
#include <string>

#include "base/format.h"

namespace tp::json {

namespace {

// Builds a value like Boost.JSON's own parser, except for numbers with a
// fraction or an exponent: their text is converted again with
// std::from_chars, which rounds correctly. The library's own conversion is
// off by one unit in the last place for some long numbers, so a document
// read and written again would drift at every rewrite.
struct ExactNumbers {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
  using Ec = boost::system::error_code;
  using View = boost::json::string_view;

  boost::json::value_stack st;
  std::string number;  // the pieces of a number split across writes

  bool on_document_begin(Ec&) { return true; }
  bool on_document_end(Ec&) { return true; }
  bool on_object_begin(Ec&) { return true; }
  // Replaces the n members pushed last by one object, so nested containers are complete before
  // their parent is built.
  bool on_object_end(std::size_t n, Ec&) { return st.push_object(n), true; }
  bool on_array_begin(Ec&) { return true; }
  bool on_array_end(std::size_t n, Ec&) { return st.push_array(n), true; }
  // Parts of a key or string wait on the stack until on_key or on_string adds the last piece and
  // joins them.
  bool on_key_part(View s, std::size_t, Ec&) { return st.push_chars(s), true; }
  bool on_key(View s, std::size_t, Ec&) { return st.push_key(s), true; }
  bool on_string_part(View s, std::size_t, Ec&) { return st.push_chars(s), true; }
  bool on_string(View s, std::size_t, Ec&) { return st.push_string(s), true; }
  bool on_number_part(View s, Ec&) { return number.append(s.data(), s.size()), true; }
  // The parser's integer is exact and is kept, but pieces gathered by on_number_part must go, or
  // they would end up in front of the next double.
  bool on_int64(std::int64_t i, View, Ec&) { return number.clear(), st.push_int64(i), true; }
  bool on_uint64(std::uint64_t u, View, Ec&) { return number.clear(), st.push_uint64(u), true; }
  bool on_double(double d, View s, Ec&) {
    // s holds only the last piece, so the conversion has to run on the joined text: the pieces
    // "12." and "5e1" are converted as 12.5e1.
    number.append(s.data(), s.size());
    double exact = 0;
    auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Out of range keeps the library's answer (infinity or zero).
    if (err == std::errc() && end == number.data() + number.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, Ec&) { return st.push_bool(b), true; }
  bool on_null(Ec&) { return st.push_null(), true; }
  bool on_comment_part(View, Ec&) { return true; }
  bool on_comment(View, Ec&) { return true; }
};

}  // namespace

Result<boost::json::value> parse(std::string_view text) {
  boost::json::basic_parser<ExactNumbers> p{boost::json::parse_options{}};
  // The value stack must be reset before the first push.
  p.handler().st.reset();
  boost::system::error_code ec;
  // The argument false says that no more input follows, so a document cut short is an error and
  // not a pause.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete value; in "{} x" the x is left over, which makes the whole
  // text invalid.
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) return Error(ec.message(), ErrorKind::Invalid);
  return p.handler().st.release();
}

// Tries the exact name first and only then scans in order. For the key "id", {"ID":1,"Id":2}
// yields 1, but a member spelled "id" would win from any position. The pointer refers into o and
// is good only while o stays unchanged.
const boost::json::value* member(const boost::json::object& o, std::string_view key) {
  if (auto it = o.find(boost::json::string_view(key.data(), key.size())); it != o.end()) return &it->value();
  std::string lower = asciiLower(key);
  for (const auto& kv : o) {
    std::string_view k(kv.key().data(), kv.key().size());
    // Comparing sizes first spares the lower-case copy for names that cannot match.
    if (k.size() == lower.size() && asciiLower(k) == lower) return &kv.value();
  }
  return nullptr;
}

const char* typeName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// Keeps a pointer into v, so v must outlive the reader. A null v counts as an object without
// members: there is no error and fields keep their values. Any other type records an error at
// once, and with obj_ unset later reads find nothing.
ObjectReader::ObjectReader(const boost::json::value& v, std::string where) : where_(std::move(where)) {
  if (v.is_object())
    obj_ = &v.get_object();
  else if (!v.is_null())
    err_ = Error(fmt::format("json: cannot read {} into {}", typeName(v), where_), ErrorKind::Invalid);
}

const boost::json::value* ObjectReader::get(std::string_view key) const {
  if (!obj_) return nullptr;
  const boost::json::value* v = member(*obj_, key);
  if (v && v->is_null()) return nullptr;
  return v;
}

// With where_ "job", key "copies" and a string value, the text for an integer field is: json:
// cannot read string into job.copies of type integer.
void ObjectReader::typeError(std::string_view key, const char* want, const boost::json::value& got) {
  fail(Error(fmt::format("json: cannot read {} into {}.{} of type {}", typeName(got), where_, key, want),
             ErrorKind::Invalid));
}

// Later errors are dropped, so status reports the first problem in the order of the calls.
void ObjectReader::fail(Error e) {
  if (!err_) err_ = std::move(e);
}

Status ObjectReader::status() const {
  if (err_) return *err_;
  return {};
}

void ObjectReader::text(std::string_view key, std::string& out) {
  const auto* v = get(key);
  if (!v) return;
  if (!v->is_string()) return typeError(key, "string", *v);
  out.assign(v->get_string().data(), v->get_string().size());
}

namespace {
bool toInt64(const boost::json::value& v, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  return false;
}
}  // namespace

void ObjectReader::integer(std::string_view key, int64_t& out) {
  const auto* v = get(key);
  if (!v) return;
  if (!toInt64(*v, out)) typeError(key, "integer", *v);
}

void ObjectReader::integer(std::string_view key, int& out) {
  const auto* v = get(key);
  if (!v) return;
  int64_t x;
  // The range tests run only once toInt64 has set x. 2147483648 is one past INT32_MAX and gives a
  // type error instead of wrapping.
  if (!toInt64(*v, x) || x < INT32_MIN || x > INT32_MAX) return typeError(key, "integer", *v);
  out = static_cast<int>(x);
}

void ObjectReader::boolean(std::string_view key, bool& out) {
  const auto* v = get(key);
  if (!v) return;
  if (!v->is_bool()) return typeError(key, "bool", *v);
  out = v->get_bool();
}

void ObjectReader::optInteger(std::string_view key, std::optional<int64_t>& out) {
  const auto* v = get(key);
  if (!v) return;
  int64_t x;
  if (!toInt64(*v, x)) return typeError(key, "integer", *v);
  // Set only for a real value, so an empty optional still tells a missing or null member from a
  // written 0.
  out = x;
}

void ObjectReader::optBoolean(std::string_view key, std::optional<bool>& out) {
  const auto* v = get(key);
  if (!v) return;
  if (!v->is_bool()) return typeError(key, "bool", *v);
  out = v->get_bool();
}

void ObjectReader::textList(std::string_view key, std::vector<std::string>& out) {
  const auto* v = get(key);
  if (!v) return;
  if (!v->is_array()) return typeError(key, "list of strings", *v);
  // Collected aside, so that a wrong element in the middle leaves out as it was. An empty array is
  // a value and does replace out with an empty list.
  std::vector<std::string> list;
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      // A null element becomes an empty string, which keeps the positions of the others.
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return typeError(key, "list of strings", e);
    list.emplace_back(e.get_string().data(), e.get_string().size());
  }
  out = std::move(list);
}

void ObjectReader::object(std::string_view key, const std::function<Status(const boost::json::value&)>& fn,
                          bool* present) {
  if (present) *present = false;
  const auto* v = get(key);
  if (!v) return;
  if (!v->is_object()) return typeError(key, "object", *v);
  // Set before fn runs, so present is true even for an object that fn then rejects; a member of
  // the wrong type leaves it false.
  if (present) *present = true;
  if (Status s = fn(*v); !s) fail(s.error());
}

// Stops at the first bad element or failing fn, but whatever fn did for earlier elements stays
// done. Null elements are handed to fn as well; an ObjectReader made from one finds no members.
void ObjectReader::objectList(std::string_view key, const std::function<Status(const boost::json::value&)>& fn) {
  const auto* v = get(key);
  if (!v) return;
  if (!v->is_array()) return typeError(key, "list", *v);
  for (const auto& e : v->get_array()) {
    if (!e.is_object() && !e.is_null()) return typeError(key, "list of objects", e);
    if (Status s = fn(e); !s) return fail(s.error());
  }
}

}  // namespace tp::json
