// The remembered StartTLS of directories.
#include "directory/tls_memory.h"

#include <map>
#include <mutex>

#include "auth/hashes.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"

namespace tp {

namespace {

// Held over the whole read, compare and write in rememberStartTls, so that two threads recording
// different URLs cannot overwrite each other's record.
std::mutex memoryMu;

using Records = std::map<std::string, std::string>;  // URL -> settings fingerprint

std::string memoryPath(const DirectoryCfg& s) { return joinPath(s.spoolDir, std::string(kTlsMemoryFile)); }

// The records of the file; none when it is missing or does not read.
Records readRecordsLocked(const std::string& path) {
  Records out;
  auto text = readFile(path);
  if (!text) {
    // A missing file is the ordinary state before the first StartTLS and stays quiet; other read
    // errors are logged, and both give an empty map.
    if (text.error().kind() != ErrorKind::NotFound)
      log::warn("directory: the record of StartTLS could not be read", {log::Attr(text.error())});
    return out;
  }
  auto v = json::parse(*text);
  if (!v || !v->is_object()) {
    log::warn("directory: the record of StartTLS is damaged; it is written again at the next StartTLS",
              {{"path", path}});
    return out;
  }
  // Entries whose value is not a string are dropped here, and since rememberStartTls writes the
  // file from this map, they are gone after its next write.
  for (const auto& [url, fp] : v->as_object())
    if (fp.is_string()) out[std::string(url)] = std::string(fp.as_string());
  return out;
}

}  // namespace

// Field names, their order and the values all enter the hash, so a change to this list makes
// stored records stop matching: acceptedStartTlsBefore then answers false until rememberStartTls
// has run again.
std::string settingsFingerprint(const DirectoryCfg& s) {
  JsonWriter w;
  w.beginObject();
  w.field("kind", s.kind);
  w.field("url", s.url);
  w.field("base_dn", s.baseDN);
  w.field("bind_dn", s.bindDN);
  w.field("user_filter", s.userFilter);
  w.field("group_dn", s.groupDN);
  w.field("card_attribute", s.cardAttr);
  w.field("insecure_skip_verify", s.insecureTLS);
  w.endObject();
  return hmacHex("directory settings", "starttls", w.take());
}

bool acceptedStartTlsBefore(const DirectoryCfg& s) {
  if (s.spoolDir.empty() || s.url.empty()) return false;
  std::lock_guard lk(memoryMu);
  Records r = readRecordsLocked(memoryPath(s));
  auto it = r.find(s.url);
  return it != r.end() && it->second == settingsFingerprint(s);
}

void rememberStartTls(const DirectoryCfg& s) {
  if (s.spoolDir.empty() || s.url.empty()) return;
  const std::string fp = settingsFingerprint(s);
  const std::string path = memoryPath(s);
  std::lock_guard lk(memoryMu);
  Records r = readRecordsLocked(path);
  // There is one record per URL: the same fingerprint skips the write, a different one replaces
  // the old.
  if (auto it = r.find(s.url); it != r.end() && it->second == fp) return;
  r[s.url] = fp;
  JsonWriter w("  ");
  w.beginObject();
  for (const auto& [url, f] : r) w.field(url, f);
  w.endObject();
  std::string text = w.take();
  text += '\n';
  if (Status st = writeFileAtomic(path, text, 0600); !st)
    log::warn("directory: the record of StartTLS could not be written", {log::Attr(st.error())});
}

}  // namespace tp
