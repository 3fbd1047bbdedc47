// tavo_maint_server: the simulated install-and-maintenance service.
//   tavo_maint_server [--port N]
// Prints each upload and download it served.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tavo_sim_maint.h"

int main(int argc, char** argv) {
  int port = tavo_maint::kPort;
  // Only exactly "--port N" or no arguments are accepted; anything else, a lone "--port" included,
  // prints usage and exits with 2.
  if (argc == 3 && std::string(argv[1]) == "--port") {
    port = atoi(argv[2]);
  } else if (argc != 1) {
    fprintf(stderr, "usage: tavo_maint_server [--port N]\n");
    return 2;
  }
  tavo_maint::Server server;
  if (!server.start(port)) {
    perror("tavo_maint_server: listen");
    return 1;
  }
  printf("tavo_maint_server: listening on 127.0.0.1:%d\n", port);
  fflush(stdout);
  // up and down hold the counts last printed, so a line appears only when either changes, at most
  // once a second; the ", refused: " part shows only when last_error is non-empty.
  for (int up = 0, down = 0;; sleep(1)) {
    if (server.upload_attempts() != up || server.downloads() != down) {
      up = server.upload_attempts();
      down = server.downloads();
      printf("tavo_maint_server: %d upload attempt(s), %zu archive(s), %d download(s), last env %s%s%s\n", up,
             server.archives().size(), down, server.last_env().c_str(),
             server.last_error().empty() ? "" : ", refused: ", server.last_error().c_str());
      fflush(stdout);
    }
  }
}
