#include "api/job_lists.h"

namespace tp::api {

std::shared_ptr<const std::string> JobLists::get(const ConfigPtr& config, const std::string& person, uint64_t version,
                                                 const std::function<std::string()>& make) {
  {
    std::lock_guard lock(mu_);
    if (config_ == config && version_ == version) {
      if (auto it = lists_.find(person); it != lists_.end()) return it->second;
    }
  }
  auto made = std::make_shared<const std::string>(make());
  std::lock_guard lock(mu_);
  // Lists of another configuration or an older version are of no more
  // use; one of a newer version than this one is kept as it is.
  if (config_ != config || version_ < version) {
    lists_.clear();
    config_ = config;
    version_ = version;
  }
  if (config_ == config && version_ == version && lists_.size() < kMaxKept) lists_.emplace(person, made);
  return made;
}

}  // namespace tp::api
