// The spool key: 32 bytes that seal the data key of every sealed file in
// the spool (spool/seal.h). It comes from, in this order:
//  - the credential "spool-key" that systemd hands the service in
//    $CREDENTIALS_DIRECTORY (LoadCredentialEncrypted=, so that on a machine
//    with a TPM the key is sealed to it), as 32 bytes or 64 hexadecimal
//    digits; an empty credential counts as none;
//  - the file spool.key in the configuration folder (64 hexadecimal digits
//    and a newline, mode 0600), made at the first start with 32 random
//    bytes, crash-safely (written beside, synced and linked into place:
//    two processes starting at once agree on one key).
// A missing spool.key is never replaced silently while sealed documents
// are in the spool: they would become unreadable.
//
// Threads: any; blocks on the disk.
#pragma once

#include <string>

#include "base/result.h"
#include "spool/seal.h"

namespace tp {

inline constexpr const char* kSpoolKeyFile = "spool.key";
inline constexpr const char* kSpoolKeyCredential = "spool-key";

struct LoadedSpoolKey {
  SpoolKey key;
  std::string from;  // where it came from: the credential's or spool.key's path
  bool made = false;  // spool.key was made now
};

// The spool key for the configuration folder confDir and the spool folder
// spoolDir, with credentialsDir the value of $CREDENTIALS_DIRECTORY (empty:
// none). Errors: a damaged key ("<path> is damaged: ..."), a file that
// cannot be read or made, and a missing spool.key while sealed documents
// are in <spoolDir>/docs: "<path> is missing and N held documents are
// sealed with it: restore spool.key from a backup (or hand the service its
// spool-key credential), or move the spool folder <spoolDir> aside to start
// with a new key" (logged with the count before it is returned).
Result<LoadedSpoolKey> loadSpoolKey(const std::string& confDir, const std::string& spoolDir,
                                    const std::string& credentialsDir);

// How many files of the folder begin as sealed files do.
int countSealedFiles(const std::string& dir);

}  // namespace tp
