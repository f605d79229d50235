#include "server/owners.h"

namespace tp {

OwnerMatch::OwnerMatch(ConfigPtr cfg, const std::string& username) : cfg_(std::move(cfg)) {
  person_ = cfg_ ? cfg_->userByName(username) : nullptr;
  if (!person_) {
    self_ = normUser(username);
    return;
  }
  self_ = normUser(person_->username);
  names_.insert(self_);
  for (const std::string& a : person_->aliases) names_.insert(normUser(a));
}

bool OwnerMatch::owns(const std::string& owner) const {
  const std::string o = normUser(owner);
  if (o.empty()) return false;
  if (!person_) return o == self_;
  if (names_.count(o)) return true;
  // Only a user@domain form whose local part is the person's name can lead
  // back to them; anything else would be a look-up through every person
  // for nothing.
  size_t at = o.rfind('@');
  if (at == std::string::npos || at == 0 || o.compare(0, at, self_) != 0 || at != self_.size()) return false;
  const UserCfg* byOwner = cfg_->userByName(owner);
  return byOwner && normUser(byOwner->username) == self_;
}

}  // namespace tp
