#pragma once
// Runs the calling program again inside private network and IPC namespaces
// (unshare --net --ipc, and --map-root-user when not root), so the daemon's
// fixed ports, its broadcasts and its System V queues stay within one run.
// Returns only in the re-run program (marked by `marker` in the
// environment), or when the re-run could not be started (then -1).
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

inline int tavo_netns_enter(int argc, char** argv, const char* marker) {
  if (getenv(marker) != nullptr) return 0;
  setenv(marker, "1", 1);
  // Resolved now: after the exec "/proc/self/exe" would name unshare.
  static char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--net"), const_cast<char*>("--ipc")};
  if (geteuid() != 0) args.push_back(const_cast<char*>("--map-root-user"));
  args.push_back(const_cast<char*>("--"));
  args.push_back(self);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("unshare", args.data());
  perror("unshare");
  return -1;
}
