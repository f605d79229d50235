// System users on Linux: looked up with getent (so that every name service
// of the computer answers, not only /etc/passwd) and made with useradd as a
// system user with its own group, no home and no login shell. Both
// programs are found on PATH, then in /usr/bin and /usr/sbin.
//
// Blocks while the programs run (at most a minute a call); needs root to
// make a user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/service_manager.h"

namespace tp {

// The user called name and its primary group. Errors: kind NotFound
// "no user %q" when the computer has none; getent's own failure otherwise.
Result<ServiceAccount> lookupAccount(const std::string& name);

// The user called name, made first when missing (useradd --system
// --user-group --no-create-home --home-dir /nonexistent --shell
// /usr/sbin/nologin). A failure carries useradd's message.
Result<ServiceAccount> ensureAccount(const std::string& name);

// One line of getent passwd ("name:x:uid:gid:comment:home:shell") read as
// an account; nullopt when it is not one.
std::optional<ServiceAccount> accountFromPasswdLine(std::string_view line);

}  // namespace tp
