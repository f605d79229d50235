/*
 * Answers look-ups between file extensions and media types from two maps that are built together
 * on first use. load fills them from /etc/mime.types, or from the built-in list when that file
 * cannot be opened; the two sources are not merged. Keys are held in lower case, and look-ups
 * lower their argument to match.
 */
#include "base/media_types.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/format.h"

namespace tp {

namespace {

struct Table {
  std::map<std::string, std::string> typeByExt;                // ".pdf" -> type
  std::map<std::string, std::vector<std::string>> extsByType;  // type -> sorted extensions

  void add(const std::string& type, const std::string& ext) {
    typeByExt.emplace(ext, type);  // the first line naming an extension wins
    // The reverse list takes the extension for each type that names it: after the lines "a/x foo"
    // and "b/y foo", .foo maps to a/x but is listed under both.
    auto& v = extsByType[type];
    if (std::find(v.begin(), v.end(), ext) == v.end()) v.push_back(ext);
  }
};

// Used when /etc/mime.types is missing.
constexpr std::pair<const char*, const char*> kBuiltIn[] = {
    {"application/pdf", "pdf"},    {"image/jpeg", "jpeg jpg"}, {"image/png", "png"},
    {"image/tiff", "tif tiff"},    {"image/gif", "gif"},       {"text/plain", "txt"},
    {"text/html", "htm html"},     {"application/postscript", "ps eps"},
    {"application/vnd.ms-xpsdocument", "xps"}, {"application/zip", "zip"},
    {"image/svg+xml", "svg"},      {"text/css", "css"},        {"text/javascript", "js"},
};

Table load() {
  Table t;
  std::ifstream in("/etc/mime.types");
  if (in) {
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      type = asciiLower(type);
      while (words >> ext) t.add(type, "." + asciiLower(ext));
    }
  } else {
    for (const auto& [type, exts] : kBuiltIn) {
      std::istringstream words(exts);
      std::string ext;
      while (words >> ext) t.add(type, "." + ext);
    }
  }
  for (auto& [type, v] : t.extsByType) std::sort(v.begin(), v.end());
  return t;
}

const Table& table() {
  // The language runs this initialisation once even when several threads arrive together. The
  // table is only read afterwards, so it needs no lock, and later changes to the file are not
  // seen.
  static const Table t = load();
  return t;
}

}  // namespace

std::string mediaTypeByExtension(std::string_view ext) {
  const auto& m = table().typeByExt;
  auto it = m.find(asciiLower(ext));
  return it == m.end() ? std::string() : it->second;
}

std::vector<std::string> extensionsByMediaType(std::string_view type) {
  // Without a semicolon find gives npos and the whole text is kept. "Image/JPEG ; q=1" is looked
  // up as image/jpeg.
  std::string_view bare = type.substr(0, type.find(';'));
  while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
  while (!bare.empty() && (bare.front() == ' ' || bare.front() == '\t')) bare.remove_prefix(1);
  const auto& m = table().extsByType;
  auto it = m.find(asciiLower(bare));
  return it == m.end() ? std::vector<std::string>() : it->second;
}

// Scans from the end, so a separator met before any dot means no extension: "a.d/file" gives none,
// "x.tar.gz" gives ".gz" and ".profile" is returned whole. The view points into name's text.
std::string_view fileExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace tp
