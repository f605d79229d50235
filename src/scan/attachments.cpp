// Taking the scanned files out of a copier's message (GMime).
#include <gmime/gmime.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/media_types.h"
#include "scan/gmime.h"
#include "scan/scan.h"

namespace tp {

namespace {

// Deeper nesting than any copier writes is refused rather than walked.
constexpr int kMaxDepth = 32;

// "type/subtype" in lower case, "" when the object has no content type.
std::string mediaTypeOf(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return {};
  char* t = g_mime_content_type_get_mime_type(ct);
  if (!t) return {};
  std::string out = asciiLower(t);
  g_free(t);
  return out;
}

// Reads a GMime stream from its start in pieces, handing each to fn (a
// Status-returning callable); an error of fn or of the stream ends it.
template <class F>
Status readStream(GMimeStream* in, F fn) {
  if (!in) return okStatus();
  if (g_mime_stream_reset(in) != 0) return Error("the part could not be read");
  std::array<char, 64 * 1024> buf;
  for (;;) {
    gssize n = g_mime_stream_read(in, buf.data(), buf.size());
    if (n < 0) return Error("the part could not be read");
    if (n == 0) return okStatus();
    if (auto st = fn(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
  }
}

// Room for about the bytes the stream holds.
void reserveFor(std::string& out, GMimeStream* in, size_t num, size_t den) {
  gint64 len = in ? g_mime_stream_length(in) : -1;
  if (len > 0) out.reserve(static_cast<size_t>(len) / den * num + num);
}

// The part's content with its transfer encoding undone: base64 strictly by
// our own decoder (GMime's skips what is not base64 and would save the
// rest as the scan), quoted-printable by GMime; others as they are.
Result<std::string> contentOf(GMimePart* part) {
  GMimeDataWrapper* w = g_mime_part_get_content(part);
  std::string out;
  if (!w) return out;
  GMimeStream* raw = g_mime_data_wrapper_get_stream(w);
  GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(w);
  if (enc == GMIME_CONTENT_ENCODING_BASE64) {
    Base64StrictDecoder d;
    reserveFor(out, raw, 3, 4);
    if (auto st = readStream(raw, [&](std::string_view piece) { return d.feed(piece, out); }); !st) return st.error();
    if (auto st = d.finish(); !st) return st.error();
    return out;
  }
  if (enc != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
    reserveFor(out, raw, 1, 1);
    auto st = readStream(raw, [&](std::string_view piece) {
      out.append(piece);
      return okStatus();
    });
    if (!st) return st.error();
    return out;
  }
  GobjectPtr<GMimeStream> decoded(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(w, decoded.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded.get()));
  if (bytes) out.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  return out;
}

Status walk(GMimeMultipart* mp, std::vector<ScanFile>& files, int depth) {
  if (depth > kMaxDepth) return Error("multipart nesting too deep", ErrorKind::Invalid);
  int n = g_mime_multipart_get_count(mp);
  for (int i = 0; i < n; ++i) {
    GMimeObject* part = g_mime_multipart_get_part(mp, i);
    if (GMIME_IS_MULTIPART(part)) {
      if (auto st = walk(GMIME_MULTIPART(part), files, depth + 1); !st) return st;
      continue;
    }
    std::string type = mediaTypeOf(part);
    const char* fn = g_mime_object_get_content_disposition_parameter(part, "filename");
    std::string name = fn ? fn : "";
    if (name.empty() && !type.starts_with("application/") && !type.starts_with("image/")) continue;
    if (!GMIME_IS_PART(part)) continue;  // an attached message: not a scan
    ScanFile f;
    auto data = contentOf(GMIME_PART(part));
    if (!data) return data.error().wrap(fmt::format("part {}: ", i + 1));
    f.data = std::move(data.value());
    if (name.empty()) {
      auto exts = extensionsByMediaType(type);
      name = exts.empty() ? "scan" : "scan" + exts.front();
    }
    f.name = std::move(name);
    files.push_back(std::move(f));
  }
  return okStatus();
}

}  // namespace

Result<std::vector<ScanFile>> scanAttachments(std::string_view message) {
  gmimeInit();
  GobjectPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(message.data()), message.size()));
  GobjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GobjectPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) return Error("message does not parse", ErrorKind::Invalid);
  GMimeObject* body = g_mime_message_get_mime_part(msg.get());
  if (!body || !mediaTypeOf(body).starts_with("multipart/") || !GMIME_IS_MULTIPART(body)) {
    return Error("not a multipart message", ErrorKind::Invalid);
  }
  std::vector<ScanFile> files;
  if (auto st = walk(GMIME_MULTIPART(body), files, 0); !st) return st.error();
  return files;
}

}  // namespace tp
