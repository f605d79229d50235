/*
 * Builds a print server inside the test process and talks to its IPP handler without a socket. A
 * site parses its configuration, opens a store in a temporary folder and hands both to the server.
 * Requests are built with the helpers, encoded, joined with a document and passed to the handler
 * as a byte stream; the answer is decoded again so that tests can look up its attributes. The
 * lookup helpers walk a message with the cursor that libcups keeps inside it, so they must not be
 * called from within another walk over the same message.
 */
#include "ipp_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "http/http.h"
#include "ipp/service.h"
#include "store/store.h"

namespace tp::test {

// A configuration that does not parse or normalise is recorded as a test failure and gives null,
// which callers must check.
ConfigPtr IppSite::parse(const std::string& configJson, const std::string& path) {
  auto c = parseConfig(configJson, path);
  if (!c) {
    ADD_FAILURE() << "config: " << c.error().message();
    return nullptr;
  }
  if (auto st = c->normalise(); !st) {
    ADD_FAILURE() << "config: " << st.error().message();
    return nullptr;
  }
  return std::make_shared<const Config>(std::move(*c));
}

IppSite::IppSite(const std::string& configJson, const std::string& tag, Options opts) : dir_(tag) {
  ConfigPtr cfg = parse(configJson, dir_.file("tarnwey-print.json"));
  // A constructor cannot return a failure, and no test can go on without a server, so the process
  // ends here.
  if (!cfg) std::abort();
  auto store = openStore(cfg->spoolDir, std::move(opts.store));
  if (!store) {
    ADD_FAILURE() << "store: " << store.error().message();
    std::abort();
  }
  ServerParts parts;
  // The clock is copied here and moved only afterwards; in the other order the configuration would
  // get a moved-from clock.
  parts.config = std::make_shared<ConfigInForce>(cfg, opts.clock);
  parts.store = std::move(*store);
  parts.printers = std::move(opts.printers);
  parts.clock = std::move(opts.clock);
  if (opts.started) parts.started = *opts.started;
  server_ = std::make_unique<Server>(std::move(parts), stop_.get_token());
}

// Runs before the members are destroyed, so whatever holds the token sees the stop request while
// the server still exists.
IppSite::~IppSite() { stop_.request_stop(); }

Store& IppSite::store() { return server_->store(); }

// IPP requires the charset and then the natural language as the first two operation attributes, so
// callers add theirs after these.
IppPtr newRequest(ipp_op_t op, int requestId) {
  IppPtr r(ippNew());
  ippSetOperation(r.get(), op);
  ippSetRequestId(r.get(), requestId);
  ippSetVersion(r.get(), 2, 0);
  ippAddString(r.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(r.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
  return r;
}

void addText(ipp_t* msg, ipp_tag_t group, ipp_tag_t tag, const char* name, const std::string& value) {
  ippAddString(msg, group, tag, name, nullptr, value.c_str());
}

void addTexts(ipp_t* msg, ipp_tag_t group, ipp_tag_t tag, const char* name, const std::vector<std::string>& values) {
  // Holds pointers into the caller's strings, which must stay unchanged until the call below
  // returns.
  std::vector<const char*> v;
  for (const auto& s : values) v.push_back(s.c_str());
  ippAddStrings(msg, group, tag, name, static_cast<int>(v.size()), nullptr, v.data());
}

void addInt(ipp_t* msg, ipp_tag_t group, const char* name, int value) {
  ippAddInteger(msg, group, IPP_TAG_INTEGER, name, value);
}

void addBool(ipp_t* msg, ipp_tag_t group, const char* name, bool value) {
  ippAddBoolean(msg, group, name, value ? 1 : 0);
}

// Empty both when the answer was not IPP and when it carries no message, so a comparison needs no
// null check.
std::string Reply::statusMessage() const {
  ipp_attribute_t* a = msg ? findAttr(msg.get(), "status-message", IPP_TAG_OPERATION) : nullptr;
  const char* s = a ? ippGetString(a, 0, nullptr) : nullptr;
  return s ? s : "";
}

IppPtr decode(const std::string& wire) {
  StringReader in(wire);
  BufferedReader body(in);
  auto m = readIpp(body, wire.size() + 1);
  if (!m) return nullptr;
  return std::move(*m);
}

// The body is handed over as a reader, so a test can see or influence the moment at which the
// handler reads it.
Reply call(Server& server, const std::string& path, Reader& body, const From& from) {
  http::RequestInfo info;
  info.method = from.method;
  info.target = path;
  info.remoteAddr = from.remote;
  info.tls = from.tls;
  if (!from.host.empty()) info.headers.push_back({"Host", from.host});
  info.headers.push_back({"Content-Type", "application/ipp"});
  http::Request req(std::move(info), body);
  http::Response res = handleIPP(server, req);
  Reply r;
  r.httpStatus = res.status;
  r.contentType = std::string(res.header("Content-Type"));
  r.body = std::move(res.body);
  // Any other content type leaves the message null, with the raw bytes still in the body.
  if (r.contentType == "application/ipp") r.msg = decode(r.body);
  return r;
}

Reply post(Server& server, const std::string& path, ipp_t* request, const std::string& document, const From& from) {
  auto wire = encodeIpp(request);
  if (!wire) {
    ADD_FAILURE() << "encode: " << wire.error().message();
    return {};
  }
  // The document follows the message with nothing between them; the message's own end tag marks
  // the border.
  std::string body = *wire + document;
  StringReader in(body);
  return call(server, path, in, from);
}

// Serves the prefix, then filler made on the fly, so a huge body needs no memory of its size. One
// read does not mix the two: with a prefix of 10, 5 left and n = 8, the reads give 8, 2, 5 and
// then 0 for the end.
Result<size_t> GeneratedReader::read(char* buf, size_t n) {
  if (pos_ < prefix_.size()) {
    size_t k = std::min(n, prefix_.size() - pos_);
    std::memcpy(buf, prefix_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
  std::memset(buf, 'x', k);
  left_ -= static_cast<int64_t>(k);
  return k;
}

// Returns the first match; IPP_TAG_ZERO accepts every group. Separators between groups have no
// name, hence the null check.
ipp_attribute_t* findAttr(ipp_t* msg, const char* name, ipp_tag_t group) {
  for (ipp_attribute_t* a = ippFirstAttribute(msg); a; a = ippNextAttribute(msg)) {
    const char* n = ippGetName(a);
    if (n && std::strcmp(n, name) == 0 && (group == IPP_TAG_ZERO || ippGetGroupTag(a) == group)) return a;
  }
  return nullptr;
}

// The value as libcups prints it, cut to fit the buffer. The marker for a missing attribute shows
// up in a failed comparison.
std::string attrText(ipp_t* msg, const char* name, ipp_tag_t group) {
  ipp_attribute_t* a = findAttr(msg, name, group);
  if (!a) return "<missing>";
  char buf[4096];
  ippAttributeString(a, buf, sizeof buf);
  return buf;
}

int attrInt(ipp_t* msg, const char* name, ipp_tag_t group) {
  ipp_attribute_t* a = findAttr(msg, name, group);
  // An unlikely number stands for a missing attribute, since 0 can be a real value.
  return a ? ippGetInteger(a, 0) : -999999;
}

std::vector<std::string> attrValues(ipp_t* msg, const char* name, ipp_tag_t group) {
  std::vector<std::string> out;
  ipp_attribute_t* a = findAttr(msg, name, group);
  if (!a) return out;
  for (int i = 0; i < ippGetCount(a); i++) {
    // libcups gives null for a value that is not a string, and such a value is then read as an
    // integer.
    const char* s = ippGetString(a, i, nullptr);
    out.push_back(s ? s : std::to_string(ippGetInteger(a, i)));
  }
  return out;
}

std::vector<std::string> attrNames(ipp_t* msg, ipp_tag_t group) {
  std::vector<std::string> out;
  for (ipp_attribute_t* a = ippFirstAttribute(msg); a; a = ippNextAttribute(msg)) {
    if (ippGetGroupTag(a) == group && ippGetName(a)) out.push_back(ippGetName(a));
  }
  return out;
}

// Counts the places where a run of the group begins. Two job groups in a row are told apart by the
// separator libcups puts between them, whose group tag is zero: operation, job, job, zero, job
// gives 2.
int groupCount(ipp_t* msg, ipp_tag_t group) {
  int n = 0;
  ipp_tag_t prev = IPP_TAG_ZERO;
  for (ipp_attribute_t* a = ippFirstAttribute(msg); a; a = ippNextAttribute(msg)) {
    ipp_tag_t g = ippGetGroupTag(a);
    if (g == group && prev != group) n++;
    prev = g;
  }
  return n;
}

}  // namespace tp::test
