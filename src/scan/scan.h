// Scan routing: copiers send their scans by e-mail to the scan receiver;
// each recipient address names where the files go (a shared folder, a
// person's mailbox through the relay, or a cloud destination).
//
// This header holds the rules: who may send (scanAdmission), what a
// recipient means (scanTargetFor), which files a message carries
// (scanAttachments), how they are named and saved (safeName, saveScans).
// The receiver itself is in scan/receiver.h, e-mail delivery in
// scan/email.h.
//
// Threads: every function here may be called from any thread; none keeps
// state. saveScans blocks on the disk: call it from a worker, never from
// an I/O thread. scanAdmission never looks a name up: it is given what the
// background look-ups (scan/admission.h) know.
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

// What is known now of the addresses a host name resolves to, without
// waiting: nullopt when the name has not been looked up yet, an empty list
// when it resolves to nothing.
using KnownAddresses = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;

enum class Admission {
  Allowed,
  Refused,
  NotKnownYet,  // refused for now: a printer's name has not been looked up yet
};

// Whether a client (its IP address as text) may send scans: with
// allowed_from set, exactly when the address is one of its entries (text
// comparison); otherwise when it equals a printer's snmp_host or one of the
// addresses known for that host name. A client that matches nothing while
// some printer's name has not been looked up yet is NotKnownYet.
Admission scanAdmission(const Config& cfg, const std::string& address, const KnownAddresses& known);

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
// "scan" plus the media type's first extension ("scan.pdf"). Base64
// (strictly, as base64DecodeStrict does) and quoted-printable are decoded. Errors:
// the message does not parse, "not a multipart message", a base64 part
// that is not base64 (the walk ends there).
Result<std::vector<ScanFile>> scanAttachments(std::string_view message);

// The longest file name, in bytes, that the file systems scans are saved
// to take.
inline constexpr size_t kMaxFileName = 255;
// An extension longer than this is not kept whole when a name is cut.
inline constexpr size_t kMaxExtension = 32;

// name cut to at most max bytes: the extension (from the last ".", at most
// kMaxExtension bytes) is kept and the text before it is cut at its end,
// on a UTF-8 character boundary; a longer extension is cut like the rest.
// A name that fits is returned as it is.
std::string shortenName(std::string_view name, size_t max = kMaxFileName);

// A name that is safe as one file name: the last element of the path
// (backslashes count as separators, a drive letter is dropped), with
// <>:"/\|?* and control characters replaced by "_", shortened to
// kMaxFileName bytes; "scan" for an empty name, "." or "..".
std::string safeName(std::string_view name);

// "YYYY-MM-DD HH-MM" of t in local time (24-hour clock).
std::string scanStamp(std::time_t t);

// Saves the files into folder (made with its parents, mode 0755) as
// "<stamp> <safe name>", numbering "<stamp> <base> (2)<ext>", (3), ... when
// a name is taken; a file is never overwritten. A name longer than
// kMaxFileName bytes has its base cut to fit (shortenName), so that no
// name is refused as too long. Each file is written to a hidden temporary
// file (".scan.tmp-...") and synced before it gets its name, and the folder
// is synced at the end, so a saved scan survives a power cut and a crash
// never leaves a partial one under a scan's name. A file that cannot be
// written whole leaves nothing behind (the copier sends again); files after
// it are not saved.
Status saveScans(const std::string& folder, const std::vector<ScanFile>& files, std::time_t t);

}  // namespace tp
