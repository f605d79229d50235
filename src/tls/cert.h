// The server's own HTTPS certificate: no administrator supplies one, so the
// server makes a self-signed ECDSA P-256 certificate and key in the
// configuration folder ("tls.crt" 0644, "tls.key" 0600), keeps using them
// while they are valid for more than 30 more days, and makes new ones
// otherwise.
//
// Blocking (disk, key generation); call from the start-up thread or a
// worker. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/result.h"

namespace tp {

inline constexpr std::string_view kCertFile = "tls.crt";
inline constexpr std::string_view kKeyFile = "tls.key";

// A certificate is replaced when it expires within this margin.
inline constexpr Duration kCertRenewMargin = std::chrono::hours(720);
// How long a new certificate is valid (5 x 365 days).
inline constexpr Duration kCertLifetime = std::chrono::hours(24 * 1825);

// Where a new certificate's names come from; each is replaceable in tests.
struct CertEnv {
  std::function<Time()> now;                                // tp::now
  std::function<std::string()> hostName;                    // this computer's host name
  std::function<std::vector<std::string>()> interfaceAddrs; // addresses of its network interfaces
};

// The names a new certificate carries, in order: "localhost", "127.0.0.1",
// "::1"; the host name and, when it has a "." after its first character,
// its first label; the extra names; every interface address except
// link-local ones (169.254.0.0/16, fe80::/10). Each candidate is trimmed and
// put in lower case; empty and repeated ones are skipped; those that read
// as IP addresses go into ips (in their usual text form), the others into
// dns.
struct CertNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};
CertNames certNames(std::string_view hostName, const std::vector<std::string>& extra,
                    const std::vector<std::string>& interfaceAddrs);

// A certificate and key that load as a matching pair.
struct CertPair {
  std::string certFile;  // folder/tls.crt
  std::string keyFile;   // folder/tls.key
  Time notAfter;
  bool made = false;     // made by this call
};

// Loads folder/tls.crt and folder/tls.key and returns them when they are a
// matching pair that expires more than 30 days from now. Otherwise (missing,
// damaged, not matching, expiring) makes a new key and certificate, writes
// tls.key (0600) and then tls.crt (0644) atomically, logs "made a new HTTPS
// certificate" (file, names), loads them again and returns them. A failure
// to make or write them, or to load what was written, is returned.
Result<CertPair> loadOrCreateCert(const std::string& folder, const std::vector<std::string>& extraNames,
                                  const CertEnv& env = {});

// Reads a certificate and key as a pair: both must parse and the key must
// be the certificate's. Gives the certificate's end of validity.
Result<Time> loadCertPair(const std::string& certFile, const std::string& keyFile);

}  // namespace tp
