// The main of every test program: GoogleTest's, after giving the tests the
// locations they look up in the environment (TP_BINARY, the tarnwey-print
// executable; TP_SOURCE_DIR, the source tree), unless already set.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("TP_BINARY", TP_DEFAULT_BINARY, 0);
  ::setenv("TP_SOURCE_DIR", TP_DEFAULT_SOURCE_DIR, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
