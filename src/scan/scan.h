// Scan routing: copiers send their scans by e-mail to the scan receiver;
// each recipient address names where the files go (a shared folder, a
// person's mailbox through the relay, or a cloud destination).
//
// This header holds the rules: who may send (scanAllowedFrom), what a
// recipient means (scanTargetFor), which files a message carries
// (scanAttachments), how they are named and saved (safeName, saveScans).
// The receiver itself is in scan/receiver.h, e-mail delivery in
// scan/email.h.
//
// Threads: every function here may be called from any thread; none keeps
// state. scanAllowedFrom may block on a name look-up and saveScans on the
// disk: call them from a worker, never from an I/O thread.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tp {

// A resolved recipient; exactly one field is set.
struct ScanTarget {
  std::optional<UserCfg> user;            // e-mail the scan to this person
  std::optional<ScanFolder> folder;       // save it into this folder
  std::optional<ScanDestination> cloud;   // upload it to this destination
};

// One file taken out of a message.
struct ScanFile {
  std::string name;  // as the message gave it
  std::string data;
};

// The addresses a host name resolves to, as texts; empty when it does not.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;
// The system resolver (getaddrinfo).
std::vector<std::string> resolveHost(const std::string& host);

// Whether a client (its IP address as text) may send scans: with
// allowed_from set, exactly when the address is one of its entries (text
// comparison); otherwise when it equals a printer's snmp_host or one of the
// addresses that host name resolves to (a failed look-up skips the printer).
bool scanAllowedFrom(const Config& cfg, const std::string& address, const HostResolver& resolve = resolveHost);

// The destination of a recipient address ("Jane <jane@x>", "<jane@x>",
// "jane@x"). At the scan domain: "folder-<key>" is the folder with that key
// (letter case ignored), else the cloud destination with that key, else the
// error "unknown folder"; any other local part is the person of that name or
// alias who has an e-mail address, else "unknown person". At any other
// domain: the person whose e-mail is that address (letter case ignored),
// else "unknown recipient"; no "@" is "unknown recipient".
Result<ScanTarget> scanTargetFor(const Config& cfg, const std::string& address);

// The first destination whose key equals key (letter case ignored), whose
// kind is a cloud kind and whose id is not empty; nullptr when none.
const ScanDestination* cloudDestination(const Config& cfg, std::string_view key);
// "onedrive", "sharepoint", "google_drive" or "dropbox".
bool isCloudKind(std::string_view kind);

// The files of a MIME message, in message order, walking nested
// multiparts: every part with a file name (Content-Disposition filename,
// RFC 2231 forms included), and unnamed application/* and image/* parts as
// "scan" plus the media type's first extension ("scan.pdf"). Base64 and
// quoted-printable are decoded. Errors: the message does not parse, "not a
// multipart message".
Result<std::vector<ScanFile>> scanAttachments(std::string_view message);

// A name that is safe as one file name: the last element of the path
// (backslashes count as separators, a drive letter is dropped), with
// <>:"/\|?* and control characters replaced by "_"; "scan" for an empty
// name, "." or "..".
std::string safeName(std::string_view name);

// "YYYY-MM-DD HH-MM" of t in local time (24-hour clock).
std::string scanStamp(std::time_t t);

// Saves the files into folder (made with its parents, mode 0755) as
// "<stamp> <safe name>", numbering "<stamp> <base> (2)<ext>", (3), ... when
// a name is taken; a file is never overwritten. Each file is synced before
// the next, and the folder at the end, so a saved scan survives a power
// cut. A file that cannot be written whole is removed before the error is
// returned (the copier sends again); files after it are not saved.
Status saveScans(const std::string& folder, const std::vector<ScanFile>& files, std::time_t t);

}  // namespace tp
