// Reading JSON with the system's rules: member names matched without regard
// to letter case (an exact match wins), unknown members ignored, null leaves
// a field empty, and a value of the wrong type is an error.
//
// Include this header only in files that read JSON: it brings Boost.JSON.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tp::json {

// Parses a whole document. The error text is the parser's.
Result<boost::json::value> parse(std::string_view text);

// The member of `o` named `key` without regard to ASCII letter case.
const boost::json::value* member(const boost::json::object& o, std::string_view key);

// Reads the members of one object into fields. Each reader leaves its field
// unchanged when the member is missing or null; the first type mismatch is
// kept and reported by status(). `where` names the object in errors.
class ObjectReader {
 public:
  ObjectReader(const boost::json::value& v, std::string where);

  bool isObject() const { return obj_ != nullptr; }
  const boost::json::value* get(std::string_view key) const;

  void text(std::string_view key, std::string& out);
  void integer(std::string_view key, int64_t& out);
  void integer(std::string_view key, int& out);
  void boolean(std::string_view key, bool& out);
  void optInteger(std::string_view key, std::optional<int64_t>& out);
  void optBoolean(std::string_view key, std::optional<bool>& out);
  void textList(std::string_view key, std::vector<std::string>& out);
  // An object member: fn reads it (fn gets the member's value); absent or
  // null leaves `present` false.
  void object(std::string_view key, const std::function<Status(const boost::json::value&)>& fn,
              bool* present = nullptr);
  // A list of objects: fn reads each element in order.
  void objectList(std::string_view key, const std::function<Status(const boost::json::value&)>& fn);

  void fail(Error e);
  Status status() const;

 private:
  void typeError(std::string_view key, const char* want, const boost::json::value& got);

  const boost::json::object* obj_ = nullptr;
  std::string where_;
  std::optional<Error> err_;
};

// The JSON type name of a value, for messages.
const char* typeName(const boost::json::value& v);

}  // namespace tp::json
