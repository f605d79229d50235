// The texts of cloud uploads: names, paths, headers and error messages.
#include <boost/json/value.hpp>
#include <cstdint>
#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "cloudscan/cloudscan.h"
#include "uri/uri.h"

namespace tp {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A missing member and one that is not a string both come back as empty text, so callers test only
// for empty.
std::string textOf(const boost::json::value* v) {
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::string apiMessage(std::string_view body) {
  auto parsed = json::parse(body);
  if (parsed && parsed->is_object()) {
    const auto& o = parsed->as_object();
    const boost::json::value* err = json::member(o, "error");
    // An empty text counts as absent and the search goes on: {"error":"","message":"Full"} gives
    // "Full".
    if (err && err->is_string() && !err->as_string().empty()) return std::string(err->as_string());
    if (err && err->is_object()) {
      std::string code = textOf(json::member(err->as_object(), "code"));
      std::string msg = textOf(json::member(err->as_object(), "message"));
      // Trimming removes the joining space when only one of the two is present.
      if (!code.empty() || !msg.empty()) return std::string(trim(code + " " + msg));
    }
    if (auto s = textOf(json::member(o, "error_summary")); !s.empty()) return s;
    if (auto s = textOf(json::member(o, "message")); !s.empty()) return s;
  }
  std::string_view t = trim(body);
  return std::string(t.substr(0, 200));
}

std::string cloudName(const std::string& fileName, std::time_t t) {
  return scanStamp(t) + " " + safeName(fileName);
}

std::string escapePath(std::string_view path) {
  std::string out;
  while (true) {
    size_t slash = path.find('/');
    std::string_view piece = trim(path.substr(0, slash));
    // A ".." piece is dropped, not resolved: "a//../b" becomes "a/b", not "b".
    if (!piece.empty() && piece != "." && piece != "..") {
      if (!out.empty()) out += '/';
      out += percentEncodeSegment(piece);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A drive id with a folder id wins over folderPath; without a drive id the folder id is ignored
// and the file goes to the signed-in user's own drive. The result carries no closing colon:
// graphUpload appends ":/content" or ":/createUploadSession".
std::string graphItemPath(const UploadGrant& g, const std::string& name) {
  std::string n = percentEncodeSegment(name);
  std::string p = escapePath(g.folderPath);
  if (!g.driveId.empty()) {
    std::string drive = "/drives/" + percentEncodeSegment(g.driveId);
    if (!g.folderId.empty()) return drive + "/items/" + percentEncodeSegment(g.folderId) + ":/" + n;
    if (p.empty()) return drive + "/root:/" + n;
    return drive + "/root:/" + p + "/" + n;
  }
  if (!p.empty()) return "/me/drive/root:/" + p + "/" + n;
  return "/me/drive/root:/" + n;
}

std::string dropboxArg(const std::string& path) {
  JsonWriter w;
  w.beginObject().field("autorename", true).field("mode", "add").field("mute", false).field("path", path).endObject();
  // The writer leaves valid UTF-8 as it is: escape it for a pure-ASCII
  // header value.
  std::string json = w.take();
  std::string out;
  for (size_t i = 0; i < json.size();) {
    unsigned char c = static_cast<unsigned char>(json[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    uint32_t cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0f : 0x1f);
    for (size_t k = 1; k < len && i + k < json.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(json[i + k]) & 0x3f);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff));
    } else {
      out += fmt::format("\\u{:04x}", cp);
    }
    i += len;
  }
  return out;
}

}  // namespace tp
