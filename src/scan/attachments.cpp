// Taking the scanned files out of a copier's message (GMime).
#include <gmime/gmime.h>

#include "base/media_types.h"
#include "scan/gmime.h"
#include "scan/scan.h"

namespace tp {

namespace {

// Deeper nesting than any copier writes is refused rather than walked.
constexpr int kMaxDepth = 32;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "type/subtype" in lower case, "" when the object has no content type.
std::string mediaTypeOf(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return {};
  char* t = g_mime_content_type_get_mime_type(ct);
  if (!t) return {};
  std::string out = lower(t);
  g_free(t);
  return out;
}

// The part's content with its transfer encoding undone (base64 and
// quoted-printable; others are taken as they are).
std::string contentOf(GMimePart* part) {
  GMimeDataWrapper* w = g_mime_part_get_content(part);
  if (!w) return {};
  GobjectPtr<GMimeStream> out(g_mime_stream_mem_new());
  GMimeContentEncoding enc = g_mime_part_get_content_encoding(part);
  if (enc == GMIME_CONTENT_ENCODING_BASE64 || enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
    g_mime_data_wrapper_write_to_stream(w, out.get());
  } else {
    GMimeStream* raw = g_mime_data_wrapper_get_stream(w);
    if (raw) {
      g_mime_stream_reset(raw);
      g_mime_stream_write_to_stream(raw, out.get());
    }
  }
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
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
    f.data = contentOf(GMIME_PART(part));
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
