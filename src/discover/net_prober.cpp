/*
 * Asks one network address whether it is a printer, in three ways: a TCP connect, an IPP request
 * over HTTP and SNMP queries. netProber prepares the SNMP library and hands out the prober, whose
 * calls block the calling thread. IPP and SNMP return the details found with a flag that tells
 * whether a usable answer came. SNMP reads six single values in one request, then walks the
 * colorant table to count its entries.
 */
#include "discover/net_prober.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstring>
#include <string_view>

#include "base/http_client.h"
#include "base/text.h"
#include "discover/search.h"
#include "forward/net.h"
#include "ippcodec/message.h"
#include "status/snmp_session.h"

namespace tp {

namespace {

// The six names ending in 0 or 1 are complete and can be fetched with GET; kColorants has no row
// index, so it is walked instead.
constexpr oid kSysDescr[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
constexpr oid kSysName[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
constexpr oid kSysLocation[] = {1, 3, 6, 1, 2, 1, 1, 6, 0};
constexpr oid kDeviceDescr[] = {1, 3, 6, 1, 2, 1, 25, 3, 2, 1, 3, 1};
constexpr oid kPrinterName[] = {1, 3, 6, 1, 2, 1, 43, 5, 1, 1, 16, 1};
constexpr oid kSerial[] = {1, 3, 6, 1, 2, 1, 43, 5, 1, 1, 17, 1};
constexpr oid kColorants[] = {1, 3, 6, 1, 2, 1, 43, 12, 1, 1, 4};
constexpr long kBulkRepetitions = 10;

struct PduDeleter {
  void operator()(netsnmp_pdu* p) const { snmp_free_pdu(p); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduDeleter>;

// One request and its answer on a single session; nullptr when there is no
// usable answer (time-out after the retry, an error status, a transport
// error). Blocks for at most the session's time-out × (retries + 1).
PduPtr exchange(void* session, netsnmp_pdu* request) {
  netsnmp_pdu* answer = nullptr;
  int rc = snmp_sess_synch_response(session, request, &answer);  // frees request
  // Taken over before the checks, so an answer with an error status is freed too.
  PduPtr owned(answer);
  if (rc != STAT_SUCCESS || !owned || owned->errstat != SNMP_ERR_NOERROR) return nullptr;
  return owned;
}

// The lengths must agree as well, so a longer name that merely begins with the wanted one is no
// match.
template <size_t N>
bool is(const netsnmp_variable_list* v, const oid (&want)[N]) {
  return v->name_length == N && snmp_oid_compare(v->name, v->name_length, want, N) == 0;
}

// An object the device lacks comes back with another type than octet string and reads as "".
std::string textOf(const netsnmp_variable_list* v) {
  if (v->type != ASN_OCTET_STR || !v->val.string) return "";
  return cleanText(std::string_view(reinterpret_cast<const char*>(v->val.string), v->val_len), 200);
}

class NetProber : public Prober {
 public:
  bool Open(std::stop_token st, const std::string& address, int port) override {
    return dialTcp(st, address, static_cast<uint16_t>(port), kConnectLimit).ok();
  }

  std::pair<IppInfo, bool> IPP(std::stop_token st, const std::string& address) override {
    // A colon marks an IPv6 address, which URLs need in brackets to tell it from the port that
    // follows.
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    for (const char* path : kIppProbePaths) {
      const std::string printerUri = "ipp://" + host + path;
      IppPtr req(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
      ippSetVersion(req.get(), 2, 0);
      ippSetRequestId(req.get(), 1);
      // IPP requires the charset and then the language as the first two attributes of a request.
      ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
      ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en-gb");
      ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri.c_str());
      static const char* const wanted[] = {"printer-make-and-model", "printer-location", "color-supported",
                                           "sides-supported", "document-format-supported", "printer-uri-supported"};
      ippAddStrings(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(std::size(wanted)),
                    nullptr, wanted);
      auto body = encodeIpp(req.get());
      if (!body) return {};

      HttpRequest r;
      r.method = "POST";
      r.url = "http://" + host + ":631" + path;
      r.headers = {{"Content-Type", "application/ipp"}, {"Expect", ""}};
      r.hasBody = true;
      r.body = *body;
      r.limit = kIppProbeLimit;
      r.maxBody = [](long) { return kMaxIppProbeAnswer; };
      auto answer = client_.send(st, r);
      if (!answer) {
        if (st.stop_requested()) return {};
        continue;
      }
      if (answer->status != 200) continue;
      auto msg = decodeIpp(answer->body);
      // IPP status codes below 0x0100 are successes, so 0x0001 (some attributes ignored) is
      // accepted.
      if (!msg || ippGetStatusCode(msg->get()) >= 0x0100) continue;
      IppInfo info = parseIPPAttrs(msg->get());
      if (info.makeModel.empty()) continue;
      // The URI that was asked is kept, not one the printer reports.
      info.uri = printerUri;
      return {std::move(info), true};
    }
    return {};
  }

  // There is no stop token here, so a stop requested meanwhile is not noticed until the answers or
  // time-outs end the call.
  std::pair<SnmpInfo, bool> SNMP(const std::string& address) override {
    auto peer = snmpPeer(address, 161);
    if (!peer) return {};
    auto session = SnmpSession::openV2c(*peer, "public", kSnmpTimeoutMicros, kSnmpRetries);
    if (!session) return {};
    void* h = session->handle();

    SnmpInfo info;
    // One request for six objects: under v2c a missing one is marked in its own place and does not
    // spoil the others.
    netsnmp_pdu* get = snmp_pdu_create(SNMP_MSG_GET);
    for (auto [o, n] : {std::pair{kSysDescr, std::size(kSysDescr)}, {kSysName, std::size(kSysName)},
                        {kSysLocation, std::size(kSysLocation)}, {kDeviceDescr, std::size(kDeviceDescr)},
                        {kPrinterName, std::size(kPrinterName)}, {kSerial, std::size(kSerial)}})
      snmp_add_null_var(get, o, n);
    PduPtr answer = exchange(h, get);
    // Without an answer to the GET the walk is not tried, so a silent address costs one exchange.
    if (!answer) return {};
    for (netsnmp_variable_list* v = answer->variables; v; v = v->next_variable) {
      if (is(v, kSysDescr)) info.sysDescr = textOf(v);
      else if (is(v, kSysName)) info.sysName = textOf(v);
      else if (is(v, kSysLocation)) info.location = textOf(v);
      else if (is(v, kDeviceDescr)) info.deviceDescr = textOf(v);
      else if (is(v, kPrinterName)) info.printerName = textOf(v);
      else if (is(v, kSerial)) info.serial = textOf(v);
    }
    if (!info.printerName.empty() || !info.serial.empty()) info.printerMib = true;

    // The colorant table: counted up to one past the limit, each request
    // starting after the last name seen, which must grow (an agent that
    // answers the same names again ends the walk).
    int seen = 0;
    oid next[MAX_OID_LEN];
    size_t nextLen = std::size(kColorants);
    std::memcpy(next, kColorants, sizeof kColorants);
    bool more = true;
    // Were the limit 12 and the table longer, the first request would give 10 rows, the second
    // would stop at 13, and 12 would be stored.
    while (more && seen <= kMaxColorants) {
      netsnmp_pdu* bulk = snmp_pdu_create(SNMP_MSG_GETBULK);
      bulk->non_repeaters = 0;
      bulk->max_repetitions = kBulkRepetitions;
      snmp_add_null_var(bulk, next, nextLen);
      PduPtr rows = exchange(h, bulk);
      if (!rows || !rows->variables) break;
      for (netsnmp_variable_list* v = rows->variables; v; v = v->next_variable) {
        // Past the end of the column the agent returns the next object it has, so a name outside
        // the prefix means the table is complete.
        const bool inTable = v->name_length > std::size(kColorants) &&
                             snmp_oidtree_compare(kColorants, std::size(kColorants), v->name, v->name_length) == 0;
        const bool forward = snmp_oid_compare(v->name, v->name_length, next, nextLen) > 0;
        // The length check also keeps the copy below within next.
        if (!inTable || !forward || v->type == SNMP_ENDOFMIBVIEW || v->type == SNMP_NOSUCHOBJECT ||
            v->type == SNMP_NOSUCHINSTANCE || v->name_length > MAX_OID_LEN) {
          more = false;
          break;
        }
        seen++;
        std::memcpy(next, v->name, v->name_length * sizeof(oid));
        nextLen = v->name_length;
        if (seen > kMaxColorants) break;
      }
    }
    info.colorants = seen > kMaxColorants ? kMaxColorants : seen;
    if (seen > 0) info.printerMib = true;
    // A system description alone counts as an answer; a system name or location alone does not.
    const bool answered = !info.sysDescr.empty() || info.printerMib;
    return {std::move(info), answered};
  }

 private:
  HttpClient client_;
};

}  // namespace

std::shared_ptr<Prober> netProber() {
  initSnmpLibrary();
  return std::make_shared<NetProber>();
}

}  // namespace tp
