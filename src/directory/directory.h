// Directory access: opening the directory in force (an LDAP server with
// its service account, or the joined domain as this computer), reading all
// its people, and checking a person's password for sign-in.
//
// Each call opens its own connection and closes it before it returns;
// nothing is shared between calls but the read-only settings, so sign-ins
// and the sync may run at the same time. Every call blocks on the network
// (each step within 15 s, a whole search within 120 s): worker and
// background threads only, never an I/O thread, never under a lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/directory_user.h"
#include "base/result.h"
#include "directory/ldap_conn.h"
#include "directory/settings.h"

namespace tp {

// At most this many people are read from a directory.
inline constexpr size_t kMaxDirectoryPeople = 50000;
// Paged results ask for this many entries per page.
inline constexpr int kDirectoryPageSize = 500;

// An open directory connection.
struct DirSession {
  LdapConnection conn;
  std::string baseDN;  // where people are searched
  bool plain = false;  // the connection carries no encryption
  // Checks a person's password (this session's connection, entry DN, user
  // name, password).
  std::function<Status(LdapConnection& conn, const std::string& dn, const std::string& user,
                       const std::string& password)>
      checkUser;
};

// What directory work is handed by its caller: its time limits and how it
// opens a directory. Left as they are, the real ones (the limits of
// LdapLimits, the domain's controllers from DNS, openDirectoryReal); tests
// hand in their own.
struct DirectoryEnv {
  LdapLimits limits;
  // A domain's controllers, best first; unset: domainControllers.
  std::function<std::vector<std::string>(const std::string& domain)> controllers;
  // Opens a directory; unset: openDirectoryReal.
  std::function<Result<DirSession>(const DirectoryCfg&)> open;
};

// Opens the directory of the settings: kind "windows" through the domain's
// controllers (at most the first three, each bound as this computer with
// Kerberos), otherwise the LDAP server with a simple bind of the service
// account. An LDAP server that refuses StartTLS is used in the clear
// unless it accepted StartTLS before under the same settings (remembered
// in the spool folder, tls_memory.h): then nothing more is sent and the
// error is kStartTlsRefusedAgain. Errors: "the directory password has not arrived from Tarnwey
// Print yet", "could not reach the directory: %w", "the service account
// could not sign in to the directory: %w", "the computer could not sign in
// to the domain: %w", the LDAP signing message, "no domain controller
// found", "the domain controller did not say its base DN".
// Within the environment's limits, through its controllers.
Result<DirSession> openDirectoryReal(const DirectoryCfg& settings, const DirectoryEnv& env = {});
// Through the environment's `open`, else openDirectoryReal.
Result<DirSession> openDirectory(const DirectoryCfg& settings, const DirectoryEnv& env = {});

// What one reading of the directory found.
struct DirectoryRead {
  std::vector<DirectoryUser> people;  // in the order received, one per user name
  bool plain = false;                 // the connection was not encrypted
  std::optional<Error> error;         // set when reading failed
};

// Reads every person the settings select (paged, 500 a page), skipping
// entries without a user name and repeated user names. A search that finds
// nobody is no error: the list is empty (a group emptied on purpose is
// reported as empty). Errors: opening's, "the directory search failed:
// %w", "the directory has more than 50000 people for these settings; limit
// it with a group".
DirectoryRead searchDirectory(const DirectoryCfg& settings, const DirectoryEnv& env = {});

// Signs a person in with their directory password: the one entry whose
// sAMAccountName (or userPrincipalName, for a name with "@") is the user
// name (after any DOMAIN\), within the user filter and group, and whose
// password the directory accepts. A password with a NUL byte is refused
// at once. Every failure is "directory sign-in failed"; only a directory
// that cannot be opened is logged (warning "directory sign-in: the
// directory is not available"), and the first sign-in of the run over a
// connection without encryption to each directory (warning "directory
// sign-in: the connection to the directory is not encrypted").
Result<DirectoryUser> directoryLogin(const std::string& username, const std::string& password,
                                     const DirectoryCfg& settings, const DirectoryEnv& env = {});

// The person the directory knows by this name (as directoryLogin finds
// them, without a password): for people who signed in with their directory
// password once and linked a card, so that the card signs them in later
// while the directory still selects them. Errors: opening's, "not in the
// directory".
Result<DirectoryUser> directoryLookup(const std::string& username, const DirectoryCfg& settings,
                                      const DirectoryEnv& env = {});

}  // namespace tp
