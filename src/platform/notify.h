// Telling systemd how the service is doing (the unit's Type=notify): ready
// once the listeners are bound, stopping once the stop signal arrived.
// Each call does nothing when systemd did not ask for it (no
// NOTIFY_SOCKET), so the program runs the same in a console. Safe from any
// thread of the process.
#pragma once

#include <string_view>

namespace tp {

// READY=1 with a status line shown by systemctl status.
void notifyReady(std::string_view status);
// STOPPING=1.
void notifyStopping();

}  // namespace tp
