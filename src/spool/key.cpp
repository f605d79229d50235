/*
 * Settles on the one key the spool works with, or gives an error instead of a key. loadSpoolKey
 * tries its sources in turn, and decodeKey turns the text of each into bytes; a source that exists
 * but is damaged or unreadable ends the search with its error, since going on could pick a
 * different key. Only when no source exists does countSealedFiles look at the held documents, and
 * a new key is made if it finds none that is sealed.
 */
#include "spool/key.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/random.h"

namespace tp {

namespace {

// 32 bytes as they are, or 64 hexadecimal digits (white space around them
// ignored).
Result<SpoolKey> decodeKey(const std::string& path, std::string_view text, bool rawAllowed) {
  SpoolKey k;
  // Raw bytes are matched by length before any trimming, since a random key may begin or end with
  // a byte that counts as white space. 64 digits never have this length, so the two forms cannot
  // be confused.
  if (rawAllowed && text.size() == k.bytes.size()) {
    std::memcpy(k.bytes.data(), text.data(), text.size());
    return k;
  }
  auto bytes = hexDecode(trimSpace(text));
  if (!bytes || bytes->size() != k.bytes.size())
    return Error(path + " is damaged: it must hold 64 hexadecimal digits", ErrorKind::Invalid);
  std::memcpy(k.bytes.data(), bytes->data(), bytes->size());
  return k;
}

}  // namespace

int countSealedFiles(const std::string& dir) {
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return 0;
  DIR* d = ::fdopendir(folder.release());
  if (!d) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A symbolic link fails to open here and is skipped, and O_NONBLOCK keeps a FIFO without a
    // writer from hanging the open.
    UniqueFd f(::openat(::dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!f.valid()) continue;
    char head[seal::kMagic.size()];
    // A file shorter than the magic gives a short read and is not counted.
    if (::pread(f.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
        seal::looksSealed(std::string_view(head, sizeof head)))
      n++;
  }
  ::closedir(d);
  return n;
}

Result<LoadedSpoolKey> loadSpoolKey(const std::string& confDir, const std::string& spoolDir,
                                    const std::string& credentialsDir) {
  if (!credentialsDir.empty()) {
    const std::string cred = joinPath(credentialsDir, kSpoolKeyCredential);
    auto text = readFile(cred);
    // The service unit sets "none" when no encrypted credential is there.
    if (text && !trimSpace(*text).empty() && trimSpace(*text) != "none") {
      auto k = decodeKey(cred, *text, true);
      if (!k) return k.error();
      return LoadedSpoolKey{*k, cred, false};
    }
    if (!text && text.error().errnoValue() != ENOENT) return text.error();
  }

  const std::string path = joinPath(confDir, kSpoolKeyFile);
  auto text = readFile(path);
  if (text) {
    auto k = decodeKey(path, *text, false);
    if (!k) return k.error();
    return LoadedSpoolKey{*k, path, false};
  }
  if (text.error().errnoValue() != ENOENT) return text.error();

  const std::string docs = joinPath(spoolDir, "docs");
  if (const int sealed = countSealedFiles(docs); sealed > 0) {
    log::error("spool key missing", {{"path", path}, {"sealed_documents", sealed}, {"dir", docs}});
    return Error(fmt::format("{} is missing and {} held documents are sealed with it: restore spool.key from a "
                             "backup (or hand the service its spool-key credential), or move the spool folder {} "
                             "aside to start with a new key",
                             path, sealed, spoolDir));
  }
  SpoolKey k;
  const std::string bytes = randomBytes(k.bytes.size());
  std::memcpy(k.bytes.data(), bytes.data(), bytes.size());
  // Creation fails if the file has appeared since it was looked for above. The key in k is then
  // dropped unused, because the other process may already be sealing with the one on disk.
  Status st = createFileExclusive(path, hexEncode(bytes) + "\n", 0600);
  if (st) return LoadedSpoolKey{k, path, true};
  if (st.error().errnoValue() != EEXIST) return st.error();
  // Another process made the key first: use theirs.
  auto again = readFile(path);
  if (!again) return again.error();
  auto theirs = decodeKey(path, *again, false);
  if (!theirs) return theirs.error();
  return LoadedSpoolKey{*theirs, path, false};
}

}  // namespace tp
