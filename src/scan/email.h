// E-mail delivery of a scan to a person: a short message of our own (a
// greeting and the files as base64 attachments) sent through the site's
// relay.
//
// Threads: deliverScan blocks on the relay (worker threads only); the
// writers are pure.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "scan/scan.h"
#include "smtp/client.h"

namespace tp {

// Sends the files of message (as the copier sent it) to the person through
// relay: port 0 means 587; STARTTLS with the certificate checked against
// host when starttls is set; AUTH PLAIN when a user name is set, only over
// TLS or to a relay on this computer ("unencrypted connection" otherwise,
// and no password on the wire); then MAIL, RCPT, DATA, the files taken
// from the message, the message written whole, the end of data, QUIT.
// Errors: "no email relay configured"; the relay's reply or the
// connection's error as they came. A failure part-way closes the
// connection without ending the data, so nothing partial is delivered.
Status deliverScan(const std::optional<SMTPRelay>& relay, const std::string& message, const UserCfg& person,
                   const smtp::ClientOptions& opts = {});

// The message: From "Tarnwey Print <from>", To the person, Subject "Your
// scan (5 Mar 14:07)", Date (RFC 5322, numeric zone), MIME-Version, a
// multipart/mixed body with boundary: the greeting text, then one base64
// attachment per file (Content-Type from the original name's extension,
// Content-Disposition with the safe name). CRLF line ends throughout.
std::string writeScanEmail(const std::string& from, const std::vector<ScanFile>& files, const UserCfg& person,
                           std::time_t t, const std::string& boundary);

// Standard base64 with padding in lines of 76 characters, each followed by
// CRLF; the last line holds the rest (empty for no bytes) and a CRLF too.
void writeBase64Lines(std::string& out, std::string_view bytes);

// The person as an RFC 5322 address: "\"Jane Doe\" <jane@x>", an RFC 2047
// encoded word for a name that is not plain ASCII, "<jane@x>" without a
// name.
std::string formatAddress(const std::string& name, const std::string& email);

// "attachment; filename=..." quoted when needed, RFC 2231 for non-ASCII.
std::string attachmentDisposition(const std::string& fileName);

}  // namespace tp
