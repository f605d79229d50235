// The program's version: shown in the start log line and sent to the portal.
#pragma once

namespace tp {

inline constexpr const char* kVersion = "0.2.6";

}  // namespace tp
