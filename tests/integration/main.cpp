// Runs the integration tests inside private network and IPC namespaces, so the
// fixed ports, broadcasts and message queues of each run stay its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "board_fixture.h"
#include "tavo_netns.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  if (!listing && tavo_netns_enter(argc, argv, "TAVO_TEST_NETNS") != 0) return 1;
  if (!listing) tavo_test_network_setup();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
