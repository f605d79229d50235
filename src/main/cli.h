// The command line: tarnwey-print [-config <path>] [command [arguments]].
#pragma once

#include <string>

#include "base/version.h"

namespace tp {

// The program's entry: parses the arguments, runs one command or the
// server, and returns the exit status.
int cliMain(int argc, char** argv);

// "tarnwey-print.json" in the folder of the running executable, or plain
// "tarnwey-print.json" when that folder cannot be found.
std::string defaultConfigPath();

}  // namespace tp
