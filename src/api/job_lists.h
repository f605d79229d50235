// The person's list of waiting documents as the release screen asks for it
// (GET /api/jobs), kept as written JSON while nothing has changed (private
// to the api unit). Screens poll the list; many screens of one person, or
// one screen asking again and again, would otherwise each filter and copy
// the store and write every job anew. A kept list belongs to one
// configuration snapshot, one person and the store's version at which it
// was listed: any change to any job moves the version, and a list of an
// older version is never handed out (the version is read before the jobs
// are listed, so a kept list is never older than its version).
//
// Any thread; the lock is held only to look up or keep a list, never while
// one is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "config/config.h"

namespace tp::api {

class JobLists {
 public:
  static constexpr size_t kMaxKept = 256;

  // The list for (config, person) at store version `version`: the kept one
  // when there is one, else make()'s, kept for the next caller.
  std::shared_ptr<const std::string> get(const ConfigPtr& config, const std::string& person, uint64_t version,
                                         const std::function<std::string()>& make);

 private:
  std::mutex mu_;
  ConfigPtr config_;  // held, so that a new snapshot never takes its address
  uint64_t version_ = 0;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> lists_;
};

}  // namespace tp::api
