// tavo_broker: the board's Unix-domain event broker, simulated.
// Usage: tavo_broker --root DIR [--socket PATH] [--quiet]
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/tavo_board.h"
#include "tavo_broker.h"

namespace {

// Set by the signal handler and passed to tavo_broker_serve, which serves until it becomes true.
// It is atomic so that the handler's store is seen by the serving code.
std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

int usage() {
  fprintf(stderr, "usage: tavo_broker --root DIR [--socket PATH] [--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string socket_path;
  bool quiet = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (strcmp(argv[i], "--quiet") == 0) {
      quiet = true;
    } else {
      return usage();
    }
  }
  // Either option is enough. An explicit --socket needs no root; otherwise the socket path comes
  // from the root.
  if (root.empty() && socket_path.empty()) return usage();
  if (socket_path.empty()) socket_path = tavo_broker_socket(root);
  // The directory part of the socket path, e.g. "/r/run" for "/r/run/b.sock". It is made with
  // mkdir -p before serving starts.
  std::string dir = socket_path.substr(0, socket_path.rfind('/'));
  if (!dir.empty() && tavo_run({"mkdir", "-p", dir}) != 0) return 1;

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Without this, writing to a peer that has already closed would end the broker through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  return tavo_broker_serve(socket_path, &g_stop, quiet) == 0 ? 0 : 1;
}
