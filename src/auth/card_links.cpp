/*
 * Keeps the card table in memory as the working copy and rewrites the whole file from it after a
 * change. open fills the table once through decode, and look-ups from then on read memory only.
 * link takes the hook's answer when there is one and otherwise falls through to linkLocal, which
 * makes the conflict checks. linkLocal, forceSet and unlink each change the map and save it under
 * one hold of mu_, so file writes follow the order of the changes.
 */
#include "auth/card_links.h"

#include <vector>

#include "auth/errors.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "config/config.h"

namespace tp {

namespace {

// One member that is not a string fails the whole file, so a partly read table is never kept and
// later written back over the rest.
Result<std::map<std::string, std::string>> decode(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error().wrap("cards.json: ");
  if (!v->is_object()) return Error(std::string("cards.json: the file holds ") + json::typeName(*v) + ", not an object");
  std::map<std::string, std::string> m;
  for (const auto& kv : v->as_object()) {
    if (!kv.value().is_string())
      return Error("cards.json: card " + quote(std::string(kv.key())) + " has " + json::typeName(kv.value()) +
                   ", not a user name");
    m[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  return m;
}

}  // namespace

Result<std::unique_ptr<CardLinks>> CardLinks::open(const std::string& folder) {
  std::unique_ptr<CardLinks> c(new CardLinks(joinPath(folder, "cards.json")));
  auto text = readFile(c->path_);
  if (!text) {
    if (text.error().errnoValue() == ENOENT) return c;
    return text.error();
  }
  auto m = decode(*text);
  if (!m) return m.error();
  c->m_ = std::move(*m);
  return c;
}

std::string CardLinks::encode(const std::map<std::string, std::string>& m) {
  JsonWriter w(" ");
  w.beginObject();
  for (const auto& [hash, user] : m) w.field(hash, user);
  w.endObject();
  return w.take();
}

// The caller holds mu_, which is not recursive, so this must not lock it again.
Status CardLinks::saveLocked() { return writeFileAtomic(path_, encode(m_), 0600); }

std::optional<std::string> CardLinks::lookup(const std::string& hash) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(hash);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void CardLinks::setRemote(Remote fn) {
  std::lock_guard lk(mu_);
  remote_ = std::move(fn);
}

Status CardLinks::link(const std::string& hash, const std::string& username, bool replace, const KnownCards& known) {
  Remote remote;
  {
    std::lock_guard lk(mu_);
    // The hook is copied so that it can run after the lock is released. A hook that called
    // forceSet on this object while mu_ was held would deadlock.
    remote = remote_;
  }
  if (remote) {
    if (std::optional<Status> answer = remote(hash, username, replace, known)) return *answer;
  }
  return linkLocal(hash, username, replace, known);
}

Status CardLinks::linkLocal(const std::string& hash, const std::string& username, bool replace,
                            const KnownCards& known) {
  const std::string person = normUser(username);
  std::lock_guard lk(mu_);
  if (auto k = known.find(hash); k != known.end() && normUser(k->second) != person)
    return signInError(SignInError::CardTaken);
  // The card itself is checked before the person's other cards, so linking the same card again
  // succeeds even without replace.
  if (auto it = m_.find(hash); it != m_.end()) {
    if (normUser(it->second) == person) return {};
    return signInError(SignInError::CardTaken);
  }
  std::vector<std::string> mine;
  for (const auto& [h, u] : m_)
    if (normUser(u) == person) mine.push_back(h);
  // The refusal comes before the first erase, so a refused link leaves the table as it was.
  if (!mine.empty() && !replace) return signInError(SignInError::HasCard);
  for (const auto& h : mine) m_.erase(h);
  m_[hash] = username;
  return saveLocked();
}

void CardLinks::forceSet(const std::string& hash, const std::string& username) {
  const std::string person = normUser(username);
  Status st;
  {
    std::lock_guard lk(mu_);
    // erase returns the iterator after the removed entry; stepping on from an erased one would be
    // undefined.
    for (auto it = m_.begin(); it != m_.end();) it = normUser(it->second) == person ? m_.erase(it) : std::next(it);
    m_[hash] = username;
    // The status is carried out of the block so that logging happens after the lock is released.
    st = saveLocked();
  }
  if (!st) log::warn("could not save cards.json", {log::Attr(st.error())});
}

void CardLinks::unlink(const std::string& hash, const std::string& username) {
  Status st;
  {
    std::lock_guard lk(mu_);
    auto it = m_.find(hash);
    if (it == m_.end() || normUser(it->second) != normUser(username)) return;
    m_.erase(it);
    st = saveLocked();
  }
  if (!st) log::warn("could not save cards.json", {log::Attr(st.error())});
}

std::map<std::string, std::string> CardLinks::all() const {
  std::lock_guard lk(mu_);
  return m_;
}

}  // namespace tp
