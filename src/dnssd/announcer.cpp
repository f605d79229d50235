#include "dnssd/announcer.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/stop.h"
#include "dnssd/ads.h"

namespace tp::dnssd {

namespace {

// One owner per Avahi handle, each with the library's own free.
struct PollFree {
  void operator()(AvahiThreadedPoll* p) const { avahi_threaded_poll_free(p); }
};
struct ClientFree {
  void operator()(AvahiClient* c) const { avahi_client_free(c); }
};
struct GroupFree {
  void operator()(AvahiEntryGroup* g) const { avahi_entry_group_free(g); }
};
struct StringListFree {
  void operator()(AvahiStringList* l) const { avahi_string_list_free(l); }
};
struct AvahiTextFree {
  void operator()(char* s) const { avahi_free(s); }
};
using PollPtr = std::unique_ptr<AvahiThreadedPoll, PollFree>;
using ClientPtr = std::unique_ptr<AvahiClient, ClientFree>;
using GroupPtr = std::unique_ptr<AvahiEntryGroup, GroupFree>;
using StringListPtr = std::unique_ptr<AvahiStringList, StringListFree>;
using AvahiText = std::unique_ptr<char, AvahiTextFree>;

// Holds the threaded poll's lock for one scope.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
  ~PollLock() { avahi_threaded_poll_unlock(p_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* p_;
};

// How many other names a group tries when its name is taken here already.
constexpr int kRenames = 10;

// The TXT strings as Avahi's list, in their order (the list's add
// prepends, so they go in last first).
StringListPtr stringList(const std::vector<std::string>& txt) {
  AvahiStringList* l = nullptr;
  for (auto it = txt.rbegin(); it != txt.rend(); ++it) l = avahi_string_list_add(l, it->c_str());
  return StringListPtr(l);
}

// The loop's state; lives on the loop thread (see the design note).
class Session {
 public:
  Session(std::function<ConfigPtr()> cfg, Announcer::Options opts) : cfgOf_(std::move(cfg)), opts_(opts) {}

  void run(std::stop_token stop) {
    poll_.reset(avahi_threaded_poll_new());
    if (!poll_ || avahi_threaded_poll_start(poll_.get()) < 0) {
      log::error("DNS-SD announcements off: the event loop did not start");
      return;
    }
    auto nextTry = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      ConfigPtr c = cfgOf_();
      {
        PollLock lk(poll_.get());
        const bool changed = c != cfg_;
        cfg_ = c;
        if (!cfg_ || !cfg_->dnsSd) {
          dropClientLocked();
        } else if (!client_ || failed_) {
          if (std::chrono::steady_clock::now() >= nextTry) {
            dropClientLocked();
            makeClientLocked();
            nextTry = std::chrono::steady_clock::now() + opts_.retry;
          }
        } else if (changed) {
          applyLocked();
        }
      }
      sleepFor(stop, opts_.recheck);
    }
    // Outside the lock: the poll thread ends; then nothing runs callbacks.
    avahi_threaded_poll_stop(poll_.get());
    dropClientLocked();
    poll_.reset();
  }

 private:
  // One queue's instance as announced: what was asked, the name it goes
  // by (the responder's proposal after a collision), its group.
  struct Announced {
    QueueAd ad;
    std::string name;
    GroupPtr group;
  };

  static void onClient(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<Session*>(self)->clientStateLocked(c, state);
  }
  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    static_cast<Session*>(self)->groupStateLocked(g, state);
  }

  void makeClientLocked() {
    int err = 0;
    failed_ = false;
    // The callback runs already inside avahi_client_new: live_ is set there.
    AvahiClient* c =
        avahi_client_new(avahi_threaded_poll_get(poll_.get()), AVAHI_CLIENT_NO_FAIL, &Session::onClient, this, &err);
    if (!c) {
      live_ = nullptr;
      failed_ = true;
      noResponderLocked(std::string("cannot reach a responder over the system bus: ") + avahi_strerror(err));
      return;
    }
    client_.reset(c);
    live_ = c;
  }

  void dropClientLocked() {
    groups_.clear();
    client_.reset();
    live_ = nullptr;
    failed_ = false;
  }

  void clientStateLocked(AvahiClient* c, AvahiClientState state) {
    live_ = c;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (quiet_) log::info("DNS-SD: the multicast DNS responder is running; announcing the queues");
        quiet_ = false;
        applyLocked();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The responder renames this computer: announced again when it runs.
        groups_.clear();
        break;
      case AVAHI_CLIENT_CONNECTING:
        groups_.clear();
        noResponderLocked("the multicast DNS responder (avahi-daemon) is not running");
        break;
      case AVAHI_CLIENT_FAILURE:
        groups_.clear();
        failed_ = true;
        noResponderLocked(avahi_strerror(avahi_client_errno(c)));
        break;
    }
  }

  void noResponderLocked(const std::string& why) {
    if (quiet_) return;
    quiet_ = true;
    log::warn("DNS-SD: the queues are not announced until a multicast DNS responder runs", {{"err", why}});
  }

  // Brings the groups to the instances the configuration wants: withdraws
  // those that went or changed, publishes the new ones.
  void applyLocked() {
    if (!live_ || avahi_client_get_state(live_) != AVAHI_CLIENT_S_RUNNING || !cfg_) return;
    const char* fqdn = avahi_client_get_host_name_fqdn(live_);
    std::vector<QueueAd> wanted = queueAds(*cfg_, fqdn ? fqdn : "");
    std::erase_if(groups_, [&](const Announced& a) {
      if (std::find(wanted.begin(), wanted.end(), a.ad) != wanted.end()) return false;
      log::info("DNS-SD: queue withdrawn", {{"queue", a.ad.queue}, {"name", a.name}});
      return true;
    });
    for (auto& ad : wanted) {
      if (std::any_of(groups_.begin(), groups_.end(), [&](const Announced& a) { return a.ad == ad; })) continue;
      std::string name = ad.name;
      groups_.push_back({std::move(ad), std::move(name), nullptr});
      publishLocked(groups_.back());
    }
  }

  void publishLocked(Announced& a) {
    if (!a.group) {
      AvahiEntryGroup* g = avahi_entry_group_new(live_, &Session::onGroup, this);
      if (!g) {
        log::warn("DNS-SD: queue not announced",
                  {{"queue", a.ad.queue}, {"err", avahi_strerror(avahi_client_errno(live_))}});
        return;
      }
      a.group.reset(g);
    }
    for (int i = 0; i <= kRenames; i++) {
      int err = addServicesLocked(a);
      if (err == AVAHI_ERR_COLLISION) {
        // Taken by another service of this computer.
        renameLocked(a);
        avahi_entry_group_reset(a.group.get());
        continue;
      }
      if (err == AVAHI_OK) err = avahi_entry_group_commit(a.group.get());
      if (err != AVAHI_OK) {
        log::warn("DNS-SD: queue not announced", {{"queue", a.ad.queue}, {"name", a.name}, {"err", avahi_strerror(err)}});
        return;
      }
      log::info("DNS-SD: queue announced", {{"queue", a.ad.queue}, {"name", a.name}});
      return;
    }
    log::warn("DNS-SD: queue not announced: no free name", {{"queue", a.ad.queue}, {"name", a.name}});
  }

  int addServicesLocked(const Announced& a) {
    AvahiEntryGroup* g = a.group.get();
    for (const ServiceAd& s : a.ad.services) {
      StringListPtr txt = stringList(s.txt);
      int err = avahi_entry_group_add_service_strlst(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                     a.name.c_str(), s.type.c_str(), nullptr, nullptr, s.port,
                                                     txt.get());
      if (err != AVAHI_OK) return err;
      for (const auto& sub : s.subtypes) {
        err = avahi_entry_group_add_service_subtype(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                    a.name.c_str(), s.type.c_str(), nullptr, sub.c_str());
        if (err != AVAHI_OK) return err;
      }
    }
    return AVAHI_OK;
  }

  void renameLocked(Announced& a) {
    AvahiText next(avahi_alternative_service_name(a.name.c_str()));
    if (!next) return;
    log::warn("DNS-SD: name taken on the network; renamed as the responder proposes",
              {{"queue", a.ad.queue}, {"name", a.name}, {"renamed", next.get()}});
    a.name = next.get();
  }

  void groupStateLocked(AvahiEntryGroup* g, AvahiEntryGroupState state) {
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Announced& a) { return a.group.get() == g; });
    if (it == groups_.end()) return;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      renameLocked(*it);
      avahi_entry_group_reset(g);
      publishLocked(*it);
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      log::warn("DNS-SD: announcement failed",
                {{"queue", it->ad.queue}, {"err", avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g)))}});
    }
  }

  const std::function<ConfigPtr()> cfgOf_;
  const Announcer::Options opts_;
  // Under the poll's lock (the loop's own reads of client_ and failed_
  // between changes are made under it too).
  PollPtr poll_;
  ClientPtr client_;
  AvahiClient* live_ = nullptr;  // the client the callbacks see, also while it is being made
  bool failed_ = false;          // the client failed or could not be made
  bool quiet_ = false;           // "not announced" was logged; cleared when the responder runs
  ConfigPtr cfg_;
  std::vector<Announced> groups_;
};

}  // namespace

Announcer::Announcer(std::function<ConfigPtr()> cfg, std::stop_token stop, Options opts)
    : loop_([cfg = std::move(cfg), stop = std::move(stop), opts](std::stop_token own) mutable {
        EitherStop ends(stop, own);
        Session(std::move(cfg), opts).run(ends.token());
      }) {}

Announcer::~Announcer() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

}  // namespace tp::dnssd
