// What a flood leaves for real peers: the share of valid UDP packets that
// reach the request intake while junk datagrams arrive at several rates, and
// how long a real device's first object takes to arrive on a new TCP link
// after a storm of connect/close loops.
// Usage: bench_flood [storm_seconds]   (default 2)
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "tavo_netns.h"
#include "tavo_socket.h"

namespace {

using clock_type = std::chrono::steady_clock;
// Written by count_request on the socket readers' side and read by main while it polls, so both
// are atomic; each measurement zeroes them before it starts.
std::atomic<int> g_valid{0};
std::atomic<int> g_junk{0};

// Counts what the readers hand on instead of queueing it.
int count_request(request_type_t* request) {
  // A request counts as valid when its first byte is '{', as the heartbeats and the TCP object
  // start; the flood's text starts with 'j', and an empty request also lands in junk.
  if (request->size > 0 && request->data[0] == '{') g_valid++;
  else g_junk++;
  return 0;
}

sockaddr_in addr(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int bound(int type, const char* ip) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = addr(ip, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

int tcp_connect(const char* src) {
  int fd = bound(SOCK_STREAM, src);
  sockaddr_in to = addr("127.0.0.1", TAVO_SUBDEV_TCP_PORT);
  // The connect blocks; a refused or failed link gives -1, which the churners simply count as a
  // loop.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The flooder sends junk_per_second / 100 datagrams per 10 ms tick: 5000 gives 50 per tick, 100
// gives one, and any rate under 100 sends none.
void udp_flood(int junk_per_second) {
  int junk = bound(SOCK_DGRAM, "127.0.0.3");
  int app = bound(SOCK_DGRAM, "127.0.0.2");
  sockaddr_in to = addr("127.0.0.1", TAVO_SOCKET_UDP_RECV_PORT);
  std::atomic<bool> on{true};
  std::thread flooder([&] {
    const char text[] = "junk junk junk junk";
    auto next = clock_type::now();
    while (on.load()) {
      for (int i = 0; i < junk_per_second / 100; i++)
        sendto(junk, text, sizeof text - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // Advancing `next` by a fixed step, rather than sleeping 10 ms after the sends, keeps the
      // average rate even when sending takes time.
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  g_valid = 0;
  g_junk = 0;
  const int kPackets = 20;
  for (int n = 0; n < kPackets; n++) {
    std::string p = "{\"t\":\"hb\",\"n\":" + std::to_string(n) + "}";
    sendto(app, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Twenty packets 100 ms apart keep the flood running for about two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  on = false;
  flooder.join();
  // Lets the readers take what is still queued before the counters are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  printf("  %5d junk/s: %2d of %d valid packets taken, %d junk taken\n", junk_per_second, g_valid.load(), kPackets,
         g_junk.load());
  close(junk);
  close(app);
}

}  // namespace

int main(int argc, char** argv) {
  if (tavo_netns_enter(argc, argv, "TAVO_BENCH_NETNS") != 0) return 1;
  int storm_seconds = argc > 1 ? atoi(argv[1]) : 2;
  tavo_system("ip link set lo up");
  tavo_log_level_set(TAVO_LOG_NONE);
  // Set before the readers start, so every request reaches the counters instead of a queue.
  tavo_socket_enqueue_set(count_request);
  socket_connect_start(nullptr, 0);
  tavo_socket_handle();
  tavo_subdev_tcp_server_init();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  printf("UDP reader under a junk flood (20 valid packets, 100 ms apart):\n");
  for (int rate : {0, 100, 1000, 5000}) udp_flood(rate);

  printf("TCP links after %d s of connect/close loops from 4 threads:\n", storm_seconds);
  std::atomic<bool> storm{true};
  std::atomic<long> loops{0};
  std::vector<std::thread> churners;
  for (const char* src : {"127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
    // `src` is copied because the loop variable changes; `storm` and `loops` are shared with main.
    churners.emplace_back([&, src] {
      while (storm.load()) {
        int fd = tcp_connect(src);
        if (fd >= 0) close(fd);
        loops++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(storm_seconds));
  storm = false;
  for (std::thread& t : churners) t.join();
  // The churners send nothing, so after this reset only the new device's heartbeat can raise
  // g_valid.
  g_valid = 0;
  auto begin = clock_type::now();
  int dev = tcp_connect("127.0.0.25");
  const char hb[] = "{\"t\":\"hb\"}";
  send(dev, hb, sizeof hb - 1, MSG_NOSIGNAL);
  // Polled every millisecond for up to 60 s; if nothing arrives, the line says "(never)".
  while (g_valid.load() == 0 && clock_type::now() - begin < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double ms = std::chrono::duration<double, std::milli>(clock_type::now() - begin).count();
  printf("  %ld connect/close loops; a real device's first object arrived after %.0f ms%s\n", loops.load(), ms,
         g_valid.load() == 0 ? " (never)" : "");
  close(dev);
  tavo_socket_reset();
  return 0;
}
