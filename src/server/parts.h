// The complete types of everything the Server owns, for the files that
// build, wire or destroy it.
#pragma once

#include "store/store.h"
