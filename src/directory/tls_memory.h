// The directories that once accepted StartTLS, remembered in the spool
// folder, so that one that later refuses it is never used in the clear.
//
// Design note. A directory that has never offered TLS is used in the clear
// (a small site's plain LDAP server). One that has accepted StartTLS and
// then refuses it is more likely a stand-in on the path than a server that
// lost its certificate: from then on its refusal is an error, until the
// directory settings change (an administrator who really turned TLS off
// says so by changing them).
//
// State: the file "directory-tls.json" in the spool folder, an object from
// directory URL to the fingerprint of the settings under which that URL
// accepted StartTLS (mode 0600, replaced whole). A record whose fingerprint
// differs from the settings in force counts as none. One process-wide lock
// guards reading, changing and writing the file; nothing else is shared.
// Any thread; never called under another lock.
#pragma once

#include <string>
#include <string_view>

#include "directory/settings.h"

namespace tp {

// The name of the record in the spool folder.
inline constexpr std::string_view kTlsMemoryFile = "directory-tls.json";

// The refusal of a directory that accepted StartTLS before.
inline constexpr std::string_view kStartTlsRefusedAgain =
    "the directory refused StartTLS, which it accepted before; refusing to send passwords in the clear";

// A fingerprint of the settings that matter to the connection and whom it
// reads: kind, URL, base DN, bind DN, user filter, group, card attribute
// and certificate checking; never the password (which a cached
// configuration does not hold, and which must not be guessable from the
// spool). 64 lower-case hexadecimal digits.
std::string settingsFingerprint(const DirectoryCfg& s);

// Whether the directory of these settings accepted StartTLS before, under
// these same settings. False without a spool folder or a record; a record
// that does not read counts as none (and is logged).
bool acceptedStartTlsBefore(const DirectoryCfg& s);

// Remembers that the directory of these settings accepted StartTLS; writes
// the file only when the record changes. Without a spool folder nothing is
// kept; a failure to write is logged, never returned (the connection is
// good either way).
void rememberStartTls(const DirectoryCfg& s);

}  // namespace tp
