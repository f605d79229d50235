// Card links made at the release screen: sent to the portal at once;
// linked locally and queued while it cannot be reached; mirrored locally
// once accepted until the configuration carries them.
#include <set>

#include "auth/errors.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "server/server.h"
#include "sync/syncer.h"

namespace tp {

std::optional<Status> Syncer::cardLink(const std::string& hash, const std::string& username, bool replace,
                                       const KnownCards& known) {
  std::optional<Pairing> p = current();
  if (!p) return std::nullopt;
  const uint64_t stateNo = pairingFor();
  PendingCard card{hash, username, replace, nowUtc()};
  Status sent = sendCard(PortalCtx{stopSrc_.get_token()}.within(opts_.cardLimit), *p, stateNo, card);
  if (sent) {
    startFollowPull();
    return Status{};
  }
  if (!sent.error().is(ErrorKind::Offline)) return sent;
  if (Status local = srv_.cards()->linkLocal(hash, username, replace, known); !local) return local;
  {
    std::lock_guard lk(mu_);
    card.at = nowUtc();
    state_.cards.push_back(card);
  }
  saveState();
  log::info("card linked while Tarnwey Print is unreachable; it will be sent later", {{"user", username}});
  return Status{};
}

Status Syncer::sendCard(const PortalCtx& ctx, const Pairing& p, uint64_t stateNo, const PendingCard& card) {
  JsonWriter w;
  w.beginObject().field("card_hash", card.hash).field("replace", card.replace).field("username", card.username).endObject();
  // An answer that crossed a change of pairing is the client's error.
  auto a = portal_->doJson(ctx, p, "POST", "/api/print-server/card-link", w.str());
  if (!a) return a.error();
  switch (a->status) {
    case 200: {
      // Accepted by the site the state belongs to, unless a reset came
      // between: then the link stays with the site before, here neither
      // mirrored nor linked (a reset that came while it was being linked
      // is undone at once).
      PendingCard m = card;
      m.at = nowUtc();
      if (!changeStateIf(stateNo, [&](SyncState& st) { st.mirrored.push_back(std::move(m)); }))
        return pairingChangedError();
      srv_.cards()->forceSet(card.hash, card.username);
      if (!changeStateIf(stateNo)) {
        srv_.cards()->unlink(card.hash, card.username);
        return pairingChangedError();
      }
      saveState();
      return {};
    }
    case 401:
      return offlineError(answerError(*a));
    case 404:
      return signInError(SignInError::NotSetUpForCards);
    case 409: {
      std::string code;
      std::string_view body = std::string_view(a->body).substr(0, kMaxPortalAnswer);
      if (auto v = json::parse(body); v && v->is_object()) {
        if (const auto* c = json::member(v->as_object(), "code"); c && c->is_string()) code = std::string(c->as_string());
      }
      return signInError(code == "has_card" ? SignInError::HasCard : SignInError::CardTaken);
    }
    default:
      return answerError(*a);
  }
}

void Syncer::flushCards(const PortalCtx& ctx) {
  std::optional<Pairing> p = current();
  if (!p) return;
  std::vector<PendingCard> queued;
  const uint64_t pairing = pairingFor([&](const SyncState& st) { queued = st.cards; });
  if (queued.empty()) return;
  size_t handled = 0;
  // The whole queue goes out under one pairing: a change of pairing ends
  // the flush (the queue was the site before's; the reset unlinks it).
  for (const auto& card : queued) {
    Status st = sendCard(ctx, *p, pairing, card);
    if (!st && (st.error().is(ErrorKind::Offline) || st.error().is(ErrorKind::Cancelled))) break;
    if (!st) {
      log::warn("a card linked while offline was refused by Tarnwey Print; unlinked",
                {{"user", card.username}, log::Attr(st.error())});
      srv_.cards()->unlink(card.hash, card.username);
    }
    handled++;
  }
  // Cards queued meanwhile stay at the end; after a reset the queue is
  // the new state's, and nothing of it was sent.
  if (!changeStateIf(pairing, [&](SyncState& st) {
        size_t n = std::min(handled, st.cards.size());
        st.cards.erase(st.cards.begin(), st.cards.begin() + static_cast<long>(n));
      }))
    return;
  saveState();
}

void Syncer::dropMirrored() {
  std::map<std::string, std::string> owners;
  ConfigPtr cfg = srv_.cfg();
  for (const auto& u : cfg->users)
    for (const auto& h : u.cardHashes) owners[h] = u.username;
  Time t = nowUtc();
  std::vector<PendingCard> dropped;
  {
    std::lock_guard lk(mu_);
    std::set<std::string> queued;
    for (const auto& c : state_.cards) queued.insert(c.hash);
    std::vector<PendingCard> kept;
    for (auto& c : state_.mirrored) {
      bool drop = false;
      if (!queued.count(c.hash)) {
        auto o = owners.find(c.hash);
        if (o != owners.end() && normUser(o->second) == normUser(c.username))
          drop = true;
        else if (t - c.at > opts_.mirrorFor)
          drop = true;
      }
      (drop ? dropped : kept).push_back(std::move(c));
    }
    state_.mirrored = std::move(kept);
  }
  for (const auto& c : dropped) srv_.cards()->unlink(c.hash, c.username);
}

}  // namespace tp
