#include "platform/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

#include "base/log.h"
#include "base/result.h"

namespace tp {

namespace {

void send(const std::string& state) {
  // 0: no socket to tell (not started by systemd as Type=notify).
  int r = sd_notify(0, state.c_str());
  if (r < 0) log::warn("service manager notification failed", {log::Attr(Error::fromErrno(-r, "sd_notify"))});
}

}  // namespace

void notifyReady(std::string_view status) { send("READY=1\nSTATUS=" + std::string(status)); }

void notifyStopping() { send("STOPPING=1"); }

}  // namespace tp
