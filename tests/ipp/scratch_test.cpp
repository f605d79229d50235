/*
 * Serves a site on loopback, with its queue URIs and directory written to a text file, for
 * SCRATCH_SECS seconds, 5 unless set.
 */
#include <gtest/gtest.h>
#include <fstream>
#include "live_site.h"
#include "site_config.h"
using namespace tp::test;
TEST(Scratch, Serve) {
  std::string cfg = kSiteJSON;
  cfg.replace(cfg.find("\"off\""), 5, "\"127.0.0.1:0\"");
  LiveSite live(cfg);
  std::ofstream("/tmp/ipp/live.txt") << live.ippURI("office") << "\n" << live.ippsURI("office") << "\n" << live.site().dir() << "\n";
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(getenv("SCRATCH_SECS") ? getenv("SCRATCH_SECS") : "5")));
}
