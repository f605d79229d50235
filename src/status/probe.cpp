#include "status/probe.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "forward/net.h"
#include "status/snmp_session.h"

namespace tp {

namespace {

constexpr long kTimeoutMicros = 2'000'000;
constexpr int kRetries = 1;

const oid kDeviceStatus[] = {1, 3, 6, 1, 2, 1, 25, 3, 2, 1, 5, 1};
const oid kPrinterStatus[] = {1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1, 1};
const oid kErrorState[] = {1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 2, 1};

template <size_t N>
bool sameOid(const netsnmp_variable_list* v, const oid (&want)[N]) {
  return v->name_length == N && snmp_oid_compare(v->name, v->name_length, want, N) == 0;
}

// The number in a variable; 0 for anything that is not a number
// (noSuchObject, noSuchInstance, a string ...).
long numberOf(const netsnmp_variable_list* v) {
  switch (v->type) {
    case ASN_INTEGER:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      return v->val.integer ? *v->val.integer : 0;
    default:
      return 0;
  }
}

struct Pending {
  bool done = false;
  std::optional<SnmpReading> reading;
};

int onResponse(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
  // The library also reports a retransmission through the callback; only
  // an answer, the final time-out or a failure ends the request.
  if (op == NETSNMP_CALLBACK_OP_RESEND) return 1;
  auto* p = static_cast<Pending*>(magic);
  p->done = true;
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pdu || pdu->errstat != SNMP_ERR_NOERROR) return 1;
  SnmpReading r;
  for (netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable) {
    if (sameOid(v, kDeviceStatus)) {
      r.deviceStatus = numberOf(v);
    } else if (sameOid(v, kPrinterStatus)) {
      r.printerStatus = numberOf(v);
    } else if (sameOid(v, kErrorState) && v->type == ASN_OCTET_STR) {
      r.errorBits = std::string(reinterpret_cast<const char*>(v->val.string), v->val_len);
    }
  }
  p->reading = std::move(r);
  return 1;
}

class LargeFdSet {
 public:
  LargeFdSet() { netsnmp_large_fd_set_init(&set_, FD_SETSIZE); }
  LargeFdSet(const LargeFdSet&) = delete;
  LargeFdSet& operator=(const LargeFdSet&) = delete;
  ~LargeFdSet() { netsnmp_large_fd_set_cleanup(&set_); }
  netsnmp_large_fd_set* get() { return &set_; }

 private:
  netsnmp_large_fd_set set_;
};

class NetProbe : public StatusProbe {
 public:
  explicit NetProbe(uint16_t port) : port_(port) {}

  std::optional<SnmpReading> snmpGet(std::stop_token st, const std::string& host,
                                     const std::string& community) override {
    // Declared before the session: the session's close may still touch it.
    Pending pending;
    auto peer = snmpPeer(host, port_);
    if (!peer) return std::nullopt;
    auto session = SnmpSession::openV2c(*peer, community, kTimeoutMicros, kRetries);
    if (!session) return std::nullopt;
    void* h = session->handle();

    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    snmp_add_null_var(pdu, kDeviceStatus, std::size(kDeviceStatus));
    snmp_add_null_var(pdu, kPrinterStatus, std::size(kPrinterStatus));
    snmp_add_null_var(pdu, kErrorState, std::size(kErrorState));
    if (snmp_sess_async_send(h, pdu, onResponse, &pending) == 0) {
      snmp_free_pdu(pdu);
      return std::nullopt;
    }
    // The library's own synchronous wait cannot be interrupted; this is the
    // same loop in short slices, so that the stop signal ends it.
    LargeFdSet fds;
    while (!pending.done) {
      if (st.stop_requested()) return std::nullopt;
      // block = 1 on input: no wait of our own, so tv comes back as the
      // time to the library's next retransmission or time-out.
      int numfds = 0, block = 1;
      timeval tv{};
      NETSNMP_LARGE_FD_ZERO(fds.get());
      snmp_sess_select_info2_flags(h, &numfds, fds.get(), &tv, &block, NETSNMP_SELECT_NOALARMS);
      constexpr long kSliceMicros = std::chrono::duration_cast<std::chrono::microseconds>(kStopCheckSlice).count();
      if (block || tv.tv_sec > 0 || tv.tv_usec > kSliceMicros) tv = timeval{0, kSliceMicros};
      int n = netsnmp_large_fd_set_select(numfds, fds.get(), nullptr, nullptr, &tv);
      if (n > 0) {
        snmp_sess_read2(h, fds.get());
      } else if (n == 0) {
        snmp_sess_timeout(h);
      } else if (errno != EINTR) {
        return std::nullopt;
      }
    }
    return pending.reading;
  }

  bool tcpOpen(std::stop_token st, const std::string& host, uint16_t port, Duration limit) override {
    return dialTcp(st, host, port, limit).ok();
  }

 private:
  uint16_t port_;
};

}  // namespace

std::shared_ptr<StatusProbe> netProbe(uint16_t snmpPort) { return std::make_shared<NetProbe>(snmpPort); }

}  // namespace tp
