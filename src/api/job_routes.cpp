// GET /api/jobs, GET /api/alternates, POST /api/release, /api/redirect and
// /api/cancel: the person's documents and what the release engine does
// with them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/answer.h"
#include "api/bodies.h"
#include "api/job_lists.h"
#include "api/routes.h"
#include "api/views.h"
#include "auth/phone_codes.h"
#include "server/parts.h"
#include "uri/uri.h"

namespace tp::api {

namespace {

// How a release or a move ended when it did not give results.
http::Response refusal(const Error& err) {
  // The particular errors are tried first, and what none of them matches ends as a plain 400 with
  // its message. An error of the right kind but without its payload fails the second half of the
  // test and falls through, so the payload is never read through a null pointer.
  if (const Error* f = err.find(ErrorKind::PrinterFault); f && f->payload<PrinterFault>()) {
    const PrinterFault& fault = *f->payload<PrinterFault>();
    return jsonAnswer(409, [&](JsonWriter& w) {
      w.beginObject();
      w.field("error", "printer_fault");
      w.key("fault");
      writeJson(w, fault);
      w.endObject();
    });
  }
  // The code "quota" lets the caller tell this 403 from the "not_allowed_here" one below.
  if (const Error* q = err.find(ErrorKind::Quota); q && q->payload<QuotaError>()) {
    const QuotaError& quota = *q->payload<QuotaError>();
    return jsonAnswer(403, [&](JsonWriter& w) {
      w.beginObject();
      w.field("error", kQuotaMessage);
      w.field("code", "quota");
      w.field("remaining", quota.remaining);
      w.field("needed", quota.needed);
      w.endObject();
    });
  }
  if (isNotAllowedHere(err)) return errorAnswer(403, err.message(), "not_allowed_here");
  return errorAnswer(400, err.message());
}

// Shared by release, redirect and cancel; writeJson must accept a vector of the R in use.
template <class R>
http::Response results(const std::vector<R>& list) {
  return jsonAnswer(200, [&](JsonWriter& w) {
    w.beginObject();
    w.key("results");
    writeJson(w, list);
    w.endObject();
  });
}

}  // namespace

// Each round cuts one part off the front of query and compares its decoded name. For
// "a=1&printer=hp%201" and the key "printer", the first round drops "a=1" and the second returns
// "hp 1". A part whose name cannot be decoded is skipped, but a matching part with a malformed
// value ends the search with "".
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // The last part has no '&' after it. There amp + 1 would wrap round to 0 and give the same
    // query again, so the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = part.find('=');
    auto k = percentDecode(part.substr(0, eq), true);
    if (!k || *k != key) continue;
    // A bare name has to return here: eq is npos, and eq + 1 would wrap to 0 and give the name
    // back as its own value.
    if (eq == std::string_view::npos) return "";
    return percentDecode(part.substr(eq + 1), true).value_or("");
  }
  return "";
}

// Only the jobs array comes from the kept lists; printers and allowance are worked out for each
// request. One configuration snapshot serves all three, so they agree even if the configuration
// changes meanwhile.
http::Response getJobs(Server& srv, JobLists& lists, http::Request&, const Session& s) {
  ConfigPtr cfg = srv.cfg();
  // The version before the jobs are listed: a list kept under it is never
  // older than it.
  const uint64_t version = srv.store().version();
  // Lists are kept by username and not by session, so the filter must let through the same jobs
  // for each session of one person.
  auto list = lists.get(cfg, s.username, version, [&] {
    std::vector<Job> jobs = srv.store().list(ReleaseEngine::waiting(cfg, s));
    const int hold = holdHoursOf(*cfg);
    JsonWriter out;
    out.listOrNull(jobs, [hold](JsonWriter& w, const Job& j) { writeJob(w, j, hold); });
    return out.take();
  });
  Policy policy = srv.engine().policyFor(cfg, s.username);
  return jsonAnswer(200, [&](JsonWriter& w) {
    w.beginObject();
    // list shares ownership of the text, which therefore stays valid even when another request
    // clears the kept lists. It goes in unescaped as finished JSON.
    w.key("jobs").raw(*list);
    writePrinters(w, srv, *cfg,
                  [&](const PrinterCfg& p) {
                    // A phone session releases at its code's printer only.
                    return p.isReleaseStation() && cfg->mayRelease(s.username, p, &s.directory) &&
                           (!s.phone || p.id == s.printer);
                  });
    w.key("allowance");
    writeJson(w, policy);
    w.endObject();
  });
}

http::Response getAlternates(Server& srv, http::Request& req, const Session& s) {
  std::string printer = queryValue(req.query(), "printer");
  const ConfigPtr cfg = srv.cfg();
  auto waiting = ReleaseEngine::waiting(cfg, s);
  // Without the parameter printer is "", and only a waiting job whose own printer is empty would
  // match.
  std::vector<Job> jobs = srv.store().list([&](const Job& j) { return waiting(j) && j.printer == printer; });
  std::vector<Alternate> alts = srv.engine().alternates(cfg, printer, s.username, jobs, &s.directory);
  return jsonAnswer(200, [&](JsonWriter& w) {
    w.beginObject();
    w.key("alternates");
    writeJson(w, alts);
    w.endObject();
  });
}

http::Response postRelease(Server& srv, http::Request& req, const Session& s) {
  // The guard looks at the declared length only, so the limit goes along with the read as well.
  auto text = readBody(req.body(), req.bodyLimit());
  if (!text) return errorAnswer(400, "bad request");
  auto body = decodeRelease(text.value());
  if (!body) return errorAnswer(400, "bad request");
  // The fallback comes before the phone check: a phone that names no printer gets its session's
  // own and passes.
  std::string printer = body->printer.empty() ? s.printer : body->printer;
  if (auto no = phonePrinterRefusal(s, printer)) return *no;
  // With all set, any ids in the body are ignored.
  std::vector<int64_t> ids = body->all ? srv.engine().releasable(srv.cfg(), s) : body->ids;
  auto done = srv.engine().Release(s, ids, printer, ReleaseOpts{body->mono, body->duplex});
  // A refusal leaves before the phone step below, so this route passes on to the copier's screen
  // only releases that gave results.
  if (!done) return refusal(done.error());
  http::Response r = results(done.value());
  // The copier's screen shows a phone's results as its own.
  if (s.phone) {
    // A copy, because r still goes to the phone with its line end. getPhoneScreen sets such a
    // result raw inside another JSON object.
    std::string json = r.body;
    if (!json.empty() && json.back() == '\n') json.pop_back();
    srv.phoneCodes().released(s.token, std::move(json));
  }
  return r;
}

http::Response postRedirect(Server& srv, http::Request& req, const Session& s) {
  auto text = readBody(req.body(), req.bodyLimit());
  if (!text) return errorAnswer(400, "bad request");
  auto body = decodeRedirect(text.value());
  if (!body) return errorAnswer(400, "bad request");
  // There is no fallback to the session's printer as in postRelease: a phone has to name its own
  // printer to pass.
  if (auto no = phonePrinterRefusal(s, body->printer)) return *no;
  auto done = srv.engine().Redirect(s, body->ids, body->printer, body->reprint, ReleaseOpts{body->mono, body->duplex});
  if (!done) return refusal(done.error());
  return results(done.value());
}

http::Response postCancel(Server& srv, http::Request& req, const Session& s) {
  auto text = readBody(req.body(), req.bodyLimit());
  if (!text) return errorAnswer(400, "bad request");
  auto body = decodeCancel(text.value());
  if (!body) return errorAnswer(400, "bad request");
  auto done = srv.engine().Cancel(s, body->ids);
  // Cancelling names no printer, so refusal and its printer fault, quota and "not_allowed_here"
  // answers are left out; a failure is a 400 with its message.
  if (!done) return errorAnswer(400, done.error().message());
  return results(done.value());
}

}  // namespace tp::api
