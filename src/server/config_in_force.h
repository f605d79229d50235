// The configuration in force, and when each configuration object was first
// seen.
//
// Design note
//
//   The configuration object is immutable: a reader takes the pointer with
//   cfg() and keeps using it for as long as it likes; swapConfig puts a new
//   one in force whole. One operation takes one snapshot at its start and
//   passes it down, so that all its checks see the same configuration.
//
//   The page allowances in a configuration are as fresh as the moment it
//   arrived, so the first sight of every configuration object is noted
//   (quotaSeen). The clock is read outside the lock, and only when an
//   object not noted before comes by: the usual cfg() takes the read side
//   of the configuration lock and compares one pointer.
//
//   Locks: cfgMu_ guards conf_; quotaMu_ guards the noted object and its
//   time. They are never held together.
//
// Every member may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "config/config.h"

namespace tp {

class ConfigInForce {
 public:
  // `first` is in force from now on; `clock` stamps first sights (tp::now
  // when empty).
  explicit ConfigInForce(ConfigPtr first, std::function<Time()> clock = nullptr);
  ConfigInForce(const ConfigInForce&) = delete;
  ConfigInForce& operator=(const ConfigInForce&) = delete;

  // The configuration in force (and notes its first sight).
  ConfigPtr cfg();
  // Puts a new, normalised configuration in force.
  void swapConfig(ConfigPtr next);
  // Records the first sight of a configuration object.
  void noteConfig(const ConfigPtr& c);
  // When the configuration last noted was first seen.
  Time quotaSeen() const;

 private:
  const std::function<Time()> clock_;

  mutable std::shared_mutex cfgMu_;
  ConfigPtr conf_;

  mutable std::mutex quotaMu_;
  ConfigPtr quotaCfg_;  // kept alive, so that its address is never reused while noted
  Time quotaSeen_ = zeroTime();
  std::atomic<const Config*> noted_{nullptr};  // quotaCfg_.get(), read without the lock
};

}  // namespace tp
