// The configuration pull: a conditional GET every pass, merged with this
// computer's own settings, cached in the configuration file and swapped in
// whole.
#include <boost/json/value.hpp>

#include "base/json_reader.h"
#include "base/log.h"
#include "config/json_value.h"
#include "server/server.h"
#include "sync/syncer.h"
#include "metrics/metrics.h"

namespace tp {

namespace {

// The directory object's members named bind_password (any letter case),
// blanked; the text is written back compact in the order read.
std::string blankBindPassword(const std::string& directoryJSON) {
  auto v = json::parse(directoryJSON);
  if (!v || !v->is_object()) return directoryJSON;
  for (auto& kv : v->as_object())
    if (asciiLower(kv.key()) == "bind_password") kv.value() = "";
  JsonWriter w;
  writeJsonValue(w, *v);
  return w.take();
}

Error pairingChanged() { return Error("the pairing changed during the pull; the next pass pulls for the new one"); }

}  // namespace

Result<Config> mergeRemote(std::string_view bytes, const Config* local, const std::string& configPath,
                           const ConfigRules& rules) {
  auto parsed = parseConfig(bytes, configPath);
  if (!parsed) return parsed.error();
  Config c = std::move(*parsed);
  if (trimSpace(c.hashKeyHex).empty()) return Error("hash_key is missing", ErrorKind::Invalid);
  c.path = configPath;
  if (local) {
    c.listen = local->listen;
    c.publicURL = local->publicURL;
    c.spoolDir = local->spoolDir;
    c.spoolQuotaMb = local->spoolQuotaMb;
    c.spoolSharePercent = local->spoolSharePercent;
    c.spoolEncryption = local->spoolEncryption;
    c.scan.smtpListen = local->scan.smtpListen;
    c.scan.allowedFrom = local->scan.allowedFrom;
    c.scan.maxMB = local->scan.maxMB;
    c.tlsListen = local->tlsListen;
    c.dnsSd = local->dnsSd;
    c.metricsAllow = local->metricsAllow;
    // Turned off on either side, the network search stays off.
    c.networkSearch = c.networkSearch && local->networkSearch;
    c.maxConnectionsPerAddress = local->maxConnectionsPerAddress;
  }
  if (Status st = c.normalise(rules); !st) return st.error();
  return c;
}

Status writeConfigCache(const Config& c, const std::string& path) {
  if (!c.directoryJSON) return saveConfig(c, path);
  Config copy = c;
  copy.directoryJSON = blankBindPassword(*c.directoryJSON);
  return saveConfig(copy, path);
}

bool directoryLacksPassword(const Config& c) {
  if (!c.directoryJSON) return false;
  auto v = json::parse(*c.directoryJSON);
  if (!v || !v->is_object()) return false;
  std::string kind, password;
  json::ObjectReader r(*v, "directory");
  r.text("kind", kind);
  r.text("bind_password", password);
  kind = asciiLower(trimSpace(kind));
  return (kind.empty() || kind == "ldap") && password.empty();
}

Status Syncer::apply(std::string_view body) {
  ConfigPtr local = srv_.cfg();
  auto merged = mergeRemote(body, local.get(), configPath_, opts_.rules);
  if (!merged) return merged.error();
  if (Status st = writeConfigCache(*merged, configPath_); !st)
    log::warn("could not cache the configuration", {log::Attr(st.error())});
  auto next = std::make_shared<const Config>(std::move(*merged));
  srv_.swapConfig(next);
  log::info("Tarnwey Print configuration updated",
            {{"printers", next->printers.size()}, {"queues", next->queues.size()}, {"users", next->users.size()}});
  return {};
}

Status Syncer::pull(const PortalCtx& ctx) {
  std::lock_guard pulling(pullMu_);
  std::optional<Pairing> p = current();
  if (!p) {
    metrics::portalPull(metrics::PullOutcome::Failed);
    return Error("not paired");
  }
  HttpHeaders extra;
  const uint64_t pairing = pairingFor([&](const SyncState& st) {
    if (!st.etag.empty()) extra.emplace_back("If-None-Match", st.etag);
  });
  auto dropped = [] {
    metrics::portalPull(metrics::PullOutcome::Failed);
    return Status(pairingChanged());
  };
  auto a = portal_->doJson(ctx, *p, "GET", "/api/print-server/config", std::nullopt, extra, kMaxConfigAnswer);
  // The pairing changed while the request was under way (the client
  // dropped the answer), or the state was reset meanwhile: dropped.
  if (!a && !portal_->holds(*p)) return dropped();
  if (!a) {
    metrics::portalPull(metrics::PullOutcome::Failed);
    return a.error();
  }
  if ((a->status == 200 || a->status == 304) && !changeStateIf(pairing)) return dropped();
  if (a->status == 200) {
    if (Status st = apply(a->body); !st) {
      metrics::portalPull(metrics::PullOutcome::Failed);
      return st.error().wrap("the configuration from Tarnwey Print was not used: ");
    }
    // Changed while it was applied: the next pull is a full one for the
    // new pairing, which replaces what was applied.
    const std::string etag = a->header("etag");
    if (!changeStateIf(pairing, [&](SyncState& st) { st.etag = etag; })) return dropped();
  } else if (a->status != 304) {
    metrics::portalPull(metrics::PullOutcome::Failed);
    return answerError(*a);
  }
  metrics::portalPull(a->status == 200 ? metrics::PullOutcome::Changed : metrics::PullOutcome::NotModified);
  dropMirrored();
  saveState();
  return {};
}

}  // namespace tp
