/*
 * Keeps an exchange with the portal within its deadline, turns what goes wrong into an Error that
 * carries the portal's own text when it sent one, and packs report bodies with zlib.
 */
#include "sync/frame.h"

#include <zlib.h>

#include "base/json_reader.h"

namespace tp {

PortalCtx PortalCtx::within(Duration limit) const {
  PortalCtx c = *this;
  auto by = Steady::now() + std::chrono::duration_cast<Steady::duration>(limit);
  // Limits can shorten the deadline but not extend it: within(30 s) on a context with 10 s left
  // keeps the 10 s.
  if (by < c.until) c.until = by;
  return c;
}

Duration PortalCtx::left() const {
  if (until == Steady::time_point::max()) return Duration::max();
  auto d = until - Steady::now();
  return d > Steady::duration::zero() ? std::chrono::duration_cast<Duration>(d) : Duration::zero();
}

Error offlineError(const Error& cause) {
  return Error("the portal could not be reached: " + cause.message(), ErrorKind::Offline);
}

std::string answerText(std::string_view body) {
  // A JSON object cut short here does not parse, so the result is "" and answerError falls back to
  // the status line.
  if (body.size() > kMaxPortalAnswer) body = body.substr(0, kMaxPortalAnswer);
  auto v = json::parse(body);
  if (!v || !v->is_object()) return "";
  const boost::json::value* e = json::member(v->as_object(), "error");
  if (!e || !e->is_string()) return "";
  return std::string(e->as_string());
}

Error answerError(const HttpAnswer& a) {
  std::string text = answerText(a.body);
  if (text.empty()) text = a.statusLine;
  if (a.status == 401) return Error("Tarnwey Print does not accept this server any more (" + text + "); pair it again");
  return Error(text);
}

Result<std::string> gzipBytes(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("gzip: cannot start");
  std::string out;
  // Room for the whole result lets the single Z_FINISH call end the stream; any return code other
  // than Z_STREAM_END is a failure.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("gzip: compression failed");
  out.resize(n);
  return out;
}

}  // namespace tp
