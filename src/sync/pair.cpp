/*
 * Trades a pairing code for a site's credentials, then tries to bring in the site's configuration
 * straight away. pairSite posts the code and stores the answer as portal.json; fetchFirst must run
 * after it, because its PortalClient takes the pairing from that file. Both steps draw on one 60 s
 * context, and once the pairing is stored a failed fetch becomes a printed line instead of an
 * error.
 */
#include "sync/pair.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/console.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/version.h"
#include "config/config.h"
#include "platform/host.h"
#include "sync/portal_client.h"
#include "sync/syncer.h"

namespace tp {

namespace {

constexpr auto kPairWithin = std::chrono::seconds(60);

// The fields of a pairing answer; all empty when it is not JSON.
struct PairAnswer {
  std::string siteId, token, portalUrl, error;
};

PairAnswer readPairAnswer(std::string_view body) {
  PairAnswer a;
  auto v = json::parse(body.substr(0, kMaxPortalAnswer));
  if (!v || !v->is_object()) return a;
  json::ObjectReader r(*v, "pair");
  r.text("site_id", a.siteId);
  r.text("token", a.token);
  r.text("portal_url", a.portalUrl);
  r.text("error", a.error);
  // One field that does not read blanks them all, so pairSite does not act on half an answer: a
  // 200 ends as an unexpected answer, a refusal shows the status line.
  if (!r.status()) return PairAnswer{};
  return a;
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The first configuration fetch of a new pairing; the line to print.
std::string fetchFirst(const PortalCtx& ctx, const std::shared_ptr<const HttpClient>& client,
                       const std::string& configPath, const std::string& hostname, const ConfigRules& rules) {
  const std::string prefix = "The configuration will be fetched when the service starts: ";
  // Loaded before writeConfigCache below replaces the configuration, so that the local settings
  // can still go into the merge.
  auto local = loadConfig(configPath, rules);
  PortalClient portal(dirName(configPath), {.hostname = hostname, .http = client});
  // The default answer limit of 65536 bytes would cut a larger configuration, hence the explicit
  // one.
  auto a = portal.doJson(ctx, "GET", "/api/print-server/config", std::nullopt, {}, kMaxConfigAnswer);
  if (!a) return prefix + a.error().message() + "\n";
  if (a->status != 200) return prefix + answerError(*a).message() + "\n";
  auto merged = mergeRemote(a->body, local ? &local.value() : nullptr, configPath, rules);
  if (!merged) return prefix + merged.error().message() + "\n";
  if (Status st = writeConfigCache(*merged, configPath); !st) return prefix + st.error().message() + "\n";
  return fmt::format("Configuration received: {} printers, {} queues, {} people.\n", merged->printers.size(),
                     merged->queues.size(), merged->users.size());
}

}  // namespace

Result<PortalFile> pairSite(const PortalCtx& ctx, const HttpClient& client, const std::string& address,
                            const std::string& code, const std::string& dir, const std::string& hostname) {
  std::string base = trimSlashes(std::string(trimSpace(address)));
  if (Status st = checkPortalURL(base); !st) return st.error();
  JsonWriter w;
  w.beginObject()
      .field("code", trimSpace(code))
      .field("hostname", hostname)
      .field("version", kVersion)
      .endObject();
  HttpRequest r;
  r.method = "POST";
  r.url = base + "/api/print-server/pair";
  r.headers = {{"Content-Type", "application/json"},
               {"User-Agent", std::string("tarnwey-print/") + kVersion},
               {"Expect", ""}};
  r.hasBody = true;
  r.body = w.str();
  // Of the 60 s that pairSiteAndFetch allows, this request may use 30, which leaves the rest for
  // the fetch.
  r.limit = std::min<Duration>(std::chrono::seconds(30), ctx.left());
  r.maxBody = [](long) { return kMaxPortalAnswer; };
  auto a = client.send(ctx.stop, r);
  if (!a) return a.error().wrap("could not reach " + base + ": ");
  // Parsed before the status is looked at, since a refusal carries its reason in the same JSON.
  PairAnswer ans = readPairAnswer(a->body);
  if (a->status != 200) return Error("pairing refused: " + (ans.error.empty() ? a->statusLine : ans.error));
  if (ans.siteId.empty() || !validToken(ans.token)) return Error("pairing failed: the portal sent an unexpected answer");
  PortalFile p{base, ans.siteId, ans.token};
  if (!ans.portalUrl.empty() && checkPortalURL(ans.portalUrl) && asciiLower(ans.portalUrl).rfind("https://", 0) == 0)
    p.url = trimSlashes(ans.portalUrl);
  // Saving comes before the removal of portal-state.json: if it fails, the earlier pairing's state
  // stays on disk.
  if (Status st = savePortal(dir, p); !st) return st.error();
  ::unlink(joinPath(dir, "portal-state.json").c_str());
  return p;
}

Status pairSiteAndFetch(const std::string& code, const std::string& address, const std::string& configPath,
                        std::FILE* out, const ConfigRules& rules) {
  std::string dir = dirName(configPath);
  std::string hostname = hostName();
  auto client = std::make_shared<const HttpClient>();
  PortalCtx ctx = PortalCtx{}.within(kPairWithin);
  auto p = pairSite(ctx, *client, address, code, dir, hostname);
  if (!p) return p.error();
  printConsole(out, fmt::format("Paired with Tarnwey Print (site {}).\n", p->siteId));
  printConsole(out, fetchFirst(ctx, client, configPath, hostname, rules));
  return {};
}

}  // namespace tp
