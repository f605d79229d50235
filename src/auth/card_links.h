// Card links: which user name a card (by its keyed hash) signs in as, for
// cards that people linked themselves at the release screen.
//
// Design note. The table maps a card hash to the user name it was linked
// with; a person has at most one linked card after any linkLocal or
// forceSet. It is read once from "cards.json" in the spool folder and
// written whole at every change (writeFileAtomic, mode 0600): members
// sorted by hash, one per line, one-space indent, no final line feed, "{}"
// when empty. One lock, `mu_`, serialises look-ups, changes and the file
// writes; the `remote` hook (the portal's say on a new link) runs outside
// it, so a slow portal never holds up card sign-ins. User names are
// compared in their normal form (normUser), never as typed.
//
// Every public function may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace tp {

// Card hash -> user name: the cards the configuration gives to people.
using KnownCards = std::map<std::string, std::string>;

class CardLinks {
 public:
  // The portal's say on a new link: nullopt when it did not handle it (the
  // link is then made here), otherwise the final outcome.
  using Remote = std::function<std::optional<Status>(const std::string& hash, const std::string& username,
                                                     bool replace, const KnownCards& known)>;

  // Opens "cards.json" in folder: a missing file is an empty table; other
  // read errors are returned as they are; a file that is not a JSON object
  // of texts fails with "cards.json: <reason>".
  static Result<std::unique_ptr<CardLinks>> open(const std::string& folder);

  CardLinks(const CardLinks&) = delete;
  CardLinks& operator=(const CardLinks&) = delete;

  // The user name the card is linked to, if any.
  std::optional<std::string> lookup(const std::string& hash) const;

  // Links a card to a signed-in person: asks the remote hook first (outside
  // the lock) and, when it does not handle the link, links it here
  // (linkLocal). Errors: SignInError::CardTaken, HasCard, NotSetUpForCards
  // (from the portal), a file error, or the portal's own error.
  Status link(const std::string& hash, const std::string& username, bool replace, const KnownCards& known);

  // Links here only. A card that `known` or the table gives to someone else:
  // "this card is already linked to someone else; ask the office". The same
  // card already linked to this person: success, nothing written. Another
  // card linked to this person and not replace: "you already have a card
  // linked; confirm to replace it". Otherwise this person's other cards go,
  // the new link is made and the file written; a write error is returned
  // but the link stays in memory.
  Status linkLocal(const std::string& hash, const std::string& username, bool replace, const KnownCards& known);

  // Links the card to this person whoever had it, dropping the person's
  // other cards (the portal accepted the link). A write error is logged.
  void forceSet(const std::string& hash, const std::string& username);

  // Removes the link only when it is this person's. A write error is logged.
  void unlink(const std::string& hash, const std::string& username);

  // Installs the portal's hook (at start-up; safe at any time).
  void setRemote(Remote fn);

  // A copy of the table.
  std::map<std::string, std::string> all() const;
  const std::string& path() const { return path_; }

  // The bytes of cards.json for a table.
  static std::string encode(const std::map<std::string, std::string>& m);

 private:
  explicit CardLinks(std::string path) : path_(std::move(path)) {}
  Status saveLocked();

  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> m_;
  Remote remote_;
};

// Opens the card links of the spool folder (CardLinks::open).
inline Result<std::unique_ptr<CardLinks>> openCardLinks(const std::string& folder) { return CardLinks::open(folder); }

}  // namespace tp
