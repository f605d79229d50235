/*
 * Turns request bodies into typed structs in two steps: readBody collects the bytes up to a limit,
 * then a decoder for the route parses the text. The decoders share one template, which checks the
 * shape of the value and lets a small lambda copy the members it wants. Errors in members gather
 * in the object reader and are checked once after the lambda, so the lambdas carry no checks of
 * their own.
 */
#include "api/bodies.h"

#include <limits>

#include "base/io.h"
#include "base/json_reader.h"

namespace tp::api {

namespace {

// Parses one JSON value that must be an object or null, and hands its
// reader to fill.
template <class T, class Fill>
Result<T> decode(std::string_view text, const char* where, Fill fill) {
  auto v = json::parse(text);
  if (!v) return v.error();
  json::ObjectReader r(v.value(), where);
  // A body such as [] or 5 is refused here, while null goes on to fill.
  if (!r.isObject() && !v.value().is_null()) return Error("json: not an object", ErrorKind::Invalid);
  T out;
  fill(r, out);
  // One bad member drops the whole struct, including members already filled in.
  if (Status st = r.status(); !st) return st.error();
  return out;
}

// A list of whole numbers; any other element (a fraction, a text, a number
// outside 64 bits) fails the list.
void idList(json::ObjectReader& r, std::string_view key, std::vector<int64_t>& out) {
  const boost::json::value* v = r.get(key);
  // No value is no error: the list stays empty, and the caller has to cope with that.
  if (!v) return;
  if (!v->is_array()) {
    r.fail(Error("json: ids is not a list", ErrorKind::Invalid));
    return;
  }
  const auto& arr = v->get_array();
  out.reserve(arr.size());
  for (const auto& e : arr) {
    // 4 is taken, but 4.0 parses as a double and fails. 9223372036854775808 fits only uint64, one
    // above the int64 maximum, so it fails too instead of turning negative in the cast.
    if (e.is_int64()) {
      out.push_back(e.get_int64());
    } else if (e.is_uint64() && e.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out.push_back(static_cast<int64_t>(e.get_uint64()));
    } else {
      r.fail(Error("json: ids holds something other than whole numbers", ErrorKind::Invalid));
      return;
    }
  }
}

}  // namespace

Result<std::string> readBody(Reader& body, int64_t limit) {
  // A negative limit becomes 0, because the cast alone would turn -1 into the largest size_t and
  // lift the limit.
  return readAll(body, limit < 0 ? 0 : static_cast<size_t>(limit));
}

Result<LoginBody> decodeLogin(std::string_view json) {
  return decode<LoginBody>(json, "login", [](json::ObjectReader& r, LoginBody& b) {
    r.text("method", b.method);
    r.text("username", b.username);
    r.text("secret", b.secret);
    r.text("printer", b.printer);
  });
}

Result<ReleaseBody> decodeRelease(std::string_view json) {
  return decode<ReleaseBody>(json, "release", [](json::ObjectReader& r, ReleaseBody& b) {
    idList(r, "ids", b.ids);
    r.text("printer", b.printer);
    r.boolean("all", b.all);
    r.boolean("mono", b.mono);
    r.boolean("duplex", b.duplex);
  });
}

Result<RedirectBody> decodeRedirect(std::string_view json) {
  return decode<RedirectBody>(json, "redirect", [](json::ObjectReader& r, RedirectBody& b) {
    idList(r, "ids", b.ids);
    r.text("printer", b.printer);
    r.boolean("reprint", b.reprint);
    r.boolean("mono", b.mono);
    r.boolean("duplex", b.duplex);
  });
}

Result<CancelBody> decodeCancel(std::string_view json) {
  return decode<CancelBody>(json, "cancel", [](json::ObjectReader& r, CancelBody& b) { idList(r, "ids", b.ids); });
}

Result<LinkCardBody> decodeLinkCard(std::string_view json) {
  return decode<LinkCardBody>(json, "link-card", [](json::ObjectReader& r, LinkCardBody& b) {
    r.text("card", b.card);
    r.boolean("replace", b.replace);
  });
}

Result<PhoneCodeBody> decodePhoneCode(std::string_view json) {
  return decode<PhoneCodeBody>(json, "phone", [](json::ObjectReader& r, PhoneCodeBody& b) { r.text("code", b.code); });
}

}  // namespace tp::api
