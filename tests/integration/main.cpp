// Runs the integration tests inside private network and IPC namespaces, so the
// fixed ports, broadcasts and message queues of each run stay its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "board_fixture.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  if (!listing && getenv("TAVO_TEST_NETNS") == nullptr) {
    setenv("TAVO_TEST_NETNS", "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--net"),
                               const_cast<char*>("--ipc")};
    if (geteuid() != 0) args.push_back(const_cast<char*>("--map-root-user"));
    args.push_back(const_cast<char*>("--"));
    // Resolved now: after the exec "/proc/self/exe" would name unshare.
    static char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    perror("unshare");
    return 1;
  }
  if (!listing) tavo_test_network_setup();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
