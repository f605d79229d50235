#include "config/json_value.h"

#include <fmt/format.h>

#include <cmath>

namespace tp {

void writeJsonValue(JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.null(); return;
    case boost::json::kind::bool_: w.boolean(v.get_bool()); return;
    case boost::json::kind::int64: w.integer(v.get_int64()); return;
    case boost::json::kind::uint64: w.raw(fmt::format("{}", v.get_uint64())); return;
    case boost::json::kind::double_: {
      double d = v.get_double();
      // The parser gives infinity for numbers beyond a double's range; JSON
      // has no word for it, so write the largest finite number instead.
      if (!std::isfinite(d)) d = std::signbit(d) ? -1.7976931348623157e308 : 1.7976931348623157e308;
      // Negative zero reads back as the integer 0: write that at once.
      if (d == 0) d = 0;
      w.raw(fmt::format("{}", d));
      return;
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      w.string(std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) writeJsonValue(w, e);
      w.endArray();
      return;
    case boost::json::kind::object:
      w.beginObject();
      for (const auto& kv : v.get_object()) {
        w.key(std::string_view(kv.key().data(), kv.key().size()));
        writeJsonValue(w, kv.value());
      }
      w.endObject();
      return;
  }
}

}  // namespace tp
