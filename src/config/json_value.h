// Writing a parsed JSON value (the directory settings, kept as read) with
// the system's writer, so that it takes the file's indentation and string
// escaping: members in the order read, integers as written, other numbers
// in their shortest round-trip form.
//
// Include only in files that already read JSON: it brings Boost.JSON.
#pragma once

#include <boost/json/value.hpp>

#include "base/json_writer.h"

namespace tp {

void writeJsonValue(JsonWriter& w, const boost::json::value& v);

}  // namespace tp
