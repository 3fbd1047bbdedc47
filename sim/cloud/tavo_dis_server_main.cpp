// tavo_dis_server: the simulated distribution server.
//   tavo_dis_server [--port N] [--mode normal|empty|garbage|late|silent]
//                   [--broker-host H] [--broker-port N] [--user U] [--psw P]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tavo_build_config.h"
#include "tavo_cloud_sim.h"

int main(int argc, char** argv) {
  int port = 13150;
  tavo_cloud::DisInfo info;
  tavo_cloud::DisMode mode = tavo_cloud::DisMode::normal;
  // Options come as flag-value pairs, so with the program name argc must be odd; "--port" alone
  // gives argc 2 and ends here with usage.
  if (argc % 2 == 0) {
    fprintf(stderr, "usage: tavo_dis_server [--port N] [--mode normal|empty|garbage|late|silent] "
                    "[--broker-host H] [--broker-port N] [--user U] [--psw P]\n");
    return 2;
  }
  for (int k = 1; k + 1 < argc; k += 2) {
    std::string opt = argv[k], val = argv[k + 1];
    bool ok = true;
    if (opt == "--port") port = atoi(val.c_str());
    else if (opt == "--mode") mode = tavo_cloud::dis_mode_parse(val, &ok);
    else if (opt == "--broker-host") info.host = val;
    else if (opt == "--broker-port") info.port = atoi(val.c_str());
    else if (opt == "--user") info.user = val;
    else if (opt == "--psw") info.psw = val;
    else ok = false;
    if (!ok) {
      fprintf(stderr, "tavo_dis_server: bad option %s %s\n", opt.c_str(), val.c_str());
      return 2;
    }
  }
  // Every reply is sealed with the build's default key.
  tavo_cloud::DisServer server(info, TAVO_DEFAULT_KEY_VALUE);
  server.mode(mode);
  if (!server.start(port)) {
    perror("tavo_dis_server: listen");
    return 1;
  }
  printf("tavo_dis_server: listening on 127.0.0.1:%d, broker %s:%d\n", port, info.host.c_str(), info.port);
  fflush(stdout);
  // Runs until killed, checking once a second and printing only when the ask count has changed;
  // the format adds no newline of its own, so each line ends however the stored request text ends.
  for (int seen = 0;; sleep(1)) {
    if (server.asked() != seen) {
      seen = server.asked();
      printf("tavo_dis_server: asked %d time(s), last: %s", seen, server.last_request().c_str());
      fflush(stdout);
    }
  }
}
