/*
 * Converts SyncState to and from the JSON text of portal-state.json. Encoding leaves out most
 * empty members, and decoding takes an absent one as empty, so the two agree on short files. Both
 * card lists go through one writer and one reader. Decoding is all or nothing: a single bad card,
 * key or value gives an error in place of a partly filled state.
 */
#include "sync/state.h"

#include <charconv>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace tp {

namespace {

void writeCards(JsonWriter& w, std::string_view key, const std::vector<PendingCard>& cards) {
  if (cards.empty()) return;
  w.key(key).beginArray();
  for (const auto& c : cards) {
    w.beginObject()
        .field("hash", c.hash)
        .field("username", c.username)
        .field("replace", c.replace)
        .field("at", formatTime(c.at))
        .endObject();
  }
  w.endArray();
}

// Appends the card only once its fields and time have been read, so a card that fails leaves `out`
// as it was.
Status readCard(const boost::json::value& v, std::vector<PendingCard>& out, const char* where) {
  json::ObjectReader r(v, where);
  PendingCard c;
  std::string at;
  r.text("hash", c.hash);
  r.text("username", c.username);
  r.boolean("replace", c.replace);
  r.text("at", at);
  if (Status st = r.status(); !st) return st;
  // An absent or empty time is accepted and leaves the card at zeroTime().
  if (!at.empty()) {
    auto t = parseTime(at);
    if (!t) return Error(std::string(where) + ": time " + quote(at) + " does not parse", ErrorKind::Invalid);
    c.at = *t;
  }
  out.push_back(std::move(c));
  return {};
}

}  // namespace

std::string encodeState(const SyncState& s) {
  JsonWriter w(" ");
  w.beginObject();
  if (!s.etag.empty()) w.field("etag", s.etag);
  // Keys in byte order, as every object built from a table.
  std::map<std::string, std::string_view> pushed;
  // s.pushed is in numeric order, but texts sort by byte: ids 9 and 10 are written as "10", then
  // "9". The views point into s, which outlives this map.
  for (const auto& [id, state] : s.pushed) pushed.emplace(std::to_string(id), state);
  w.key("pushed").beginObject();
  for (const auto& [id, state] : pushed) w.field(id, state);
  w.endObject();
  writeCards(w, "cards", s.cards);
  writeCards(w, "mirrored", s.mirrored);
  if (!s.unknownSent.empty()) w.field("unknown_sent", s.unknownSent);
  w.endObject();
  return w.take();
}

Result<SyncState> decodeState(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return Error(v.error().message(), ErrorKind::Invalid);
  SyncState s;
  json::ObjectReader r(*v, "syncState");
  r.text("etag", s.etag);
  r.text("unknown_sent", s.unknownSent);
  r.objectList("cards", [&](const boost::json::value& x) { return readCard(x, s.cards, "pendingCard"); });
  r.objectList("mirrored", [&](const boost::json::value& x) { return readCard(x, s.mirrored, "pendingCard"); });
  // A missing or null "pushed" reads as no jobs reported.
  if (const boost::json::value* p = r.get("pushed"); p && !p->is_null()) {
    if (!p->is_object()) {
      r.fail(Error(std::string("json: cannot read ") + json::typeName(*p) + " into syncState.pushed", ErrorKind::Invalid));
    } else {
      for (const auto& kv : p->as_object()) {
        std::string_view key(kv.key());
        int64_t id = 0;
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
        // from_chars stops at the first character it cannot use, so the whole key must have been
        // consumed: "12a" stops after two characters and is refused, as is a number too large for
        // int64_t.
        if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
          r.fail(Error("json: job id " + quote(key) + " in pushed is not a number", ErrorKind::Invalid));
          break;
        }
        if (!kv.value().is_string()) {
          r.fail(Error(std::string("json: cannot read ") + json::typeName(kv.value()) +
                           " into syncState.pushed of type string",
                       ErrorKind::Invalid));
          break;
        }
        // Keys that differ only in leading zeros, such as "7" and "007", share one id, and the one
        // read later wins.
        s.pushed[id] = std::string(kv.value().as_string());
      }
    }
  }
  if (Status st = r.status(); !st) return Error(st.error().message(), ErrorKind::Invalid);
  return s;
}

}  // namespace tp
