/*
 * Opens net-snmp v2c sessions and builds the transport addresses they take. A caller passes the
 * result of snmpPeer to openV2c, which sets up the library if needed, opens the handle under
 * sessionMu and returns an owner; the owner's destructor closes the handle under the same mutex.
 */
#include "status/snmp_session.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"

namespace tp {

namespace {
std::mutex sessionMu;  // guards opening and closing sessions
}

void initSnmpLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // These switches must be set before init_snmp, which reads configuration files and persistent
    // state unless told not to.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    // An empty MIB list: numeric OIDs only, and no warnings about MIB files
    // that the system does not ship. (The MIBS environment variable would
    // do the same, but setting it races with other threads.)
    static char noMibs[] = "mibs :";
    netsnmp_config_remember(noMibs);
    snmp_disable_log();
    init_snmp("tarnwey-print");
  });
}

SnmpSession& SnmpSession::operator=(SnmpSession&& o) noexcept {
  if (this != &o) {
    // old takes the present handle and closes it on leaving this block. Without the check above,
    // moving an object into itself would close its own session and leave it empty.
    SnmpSession old(std::move(*this));
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

SnmpSession::~SnmpSession() {
  if (!handle_) return;
  std::lock_guard lk(sessionMu);
  snmp_sess_close(handle_);
}

Result<SnmpSession> SnmpSession::openV2c(const std::string& peer, const std::string& community, long timeoutMicros,
                                         int retries) {
  initSnmpLibrary();
  netsnmp_session s;
  snmp_sess_init(&s);
  // The session struct wants non-const pointers, so it gets local copies, which outlive the
  // snmp_sess_open call that reads them.
  std::string peerCopy = peer;
  std::string communityCopy = community;
  s.version = SNMP_VERSION_2c;
  s.peername = peerCopy.data();
  s.community = reinterpret_cast<u_char*>(communityCopy.data());
  s.community_len = communityCopy.size();
  s.timeout = timeoutMicros;
  s.retries = retries;
  // Declared outside the locked block, so that on the error return the lock is released before out
  // is destroyed; sessionMu is not recursive.
  SnmpSession out;
  {
    std::lock_guard lk(sessionMu);
    out.handle_ = snmp_sess_open(&s);
    if (!out.handle_) {
      int liberr = 0, syserr = 0;
      char* text = nullptr;
      snmp_error(&s, &liberr, &syserr, &text);
      // snmp_error allocates the text and leaves freeing it to the caller.
      std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
      return Error(fmt::format("snmp open {}: {}", peer, text ? asciiLower(text) : "failed"));
    }
  }
  return out;
}

Result<std::string> snmpPeer(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  if (rc != 0) return Error(fmt::format("lookup {}: {}", host, asciiLower(gai_strerror(rc))));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);
  char numeric[NI_MAXHOST];
  if (getnameinfo(list->ai_addr, list->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0)
    return Error(fmt::format("lookup {}: no numeric address", host));
  // Only the first address found is used. The brackets keep the colons of an IPv6 address apart
  // from the one before the port.
  if (list->ai_family == AF_INET6) return fmt::format("udp6:[{}]:{}", numeric, port);
  return fmt::format("udp:{}:{}", numeric, port);
}

}  // namespace tp
