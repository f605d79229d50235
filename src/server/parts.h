// The complete types of everything the Server owns, for the files that
// build, wire or destroy it.
#pragma once

#include "auth/auth.h"
#include "auth/card_links.h"
#include "base/scheduler.h"
#include "forward/printer.h"
#include "status/status.h"
#include "store/store.h"
#include "server/server.h"
