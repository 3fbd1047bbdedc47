// Round trips of an encrypted request through the host's request path to a
// trivial handler, beside a plain loopback echo over the same transport in the
// same run (the ratio is the figure). The UDP reader pauses 50 ms after every
// datagram, which bounds its rate: that is reported, not hidden.
// Then N TCP links (1, 10, 100) send requests back to back at once: the
// aggregate rate beside a plain loopback echo with as many links.
// Then the app commands N simulated devices at once (N = 1, 10, 100): from the
// app's "jsonCmd" to the device's receipt and to the device's answer taken by
// the command queue.
// Last, N devices (10, 100, 500) send binary status reports and heart-beats
// at rising aggregate rates: the share the host answers.
// Usage: bench_requests [tcp_round_trips] [udp_round_trips] [control_rounds] [control]
//   (default 2000, 40, 10; a fourth argument "control" runs the control part alone)
#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <map>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_netns.h"
#include "tavo_cloud.h"
#include "tavo_devlist.h"
#include "common/tavo_queue.h"
#include "common/tavo_timer.h"
#include "tavo_app_client.h"
#include "tavo_handle.h"
#include "tavo_handle_retry.h"
#include "tavo_build_config.h"
#include "tavo_info.h"
#include "tavo_sim_device.h"
#include "tavo_socket.h"

namespace {

using clock_type = std::chrono::steady_clock;
const char* const kDevMac = "a1b2c3d4e5f6";
const char* const kDevKey = "DeviceKey0123456";

int pong(cJSON*, request_data_t* req, tavo_subdev_list_t*) {
  static const char reply[] = "{\"t\":\"pong\"}";
  memcpy(req->rsp_data, reply, sizeof reply);
  req->rsp_size = sizeof reply - 1;
  req->rsp_key = AES_KEY_TYPE_RANDOM;
  return 0;
}

sockaddr_in addr(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int udp_bound(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = addr(ip, port);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

int tcp_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = addr("127.0.0.1", port);
  for (int i = 0; i < 100 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) usleep(20000);
  return fd;
}

// Reads until a line feed (TCP replies end with one) or a datagram arrives.
bool read_reply(int fd, bool line) {
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (!line || buf[n - 1] == '\n') return true;
  }
}

std::string request_text(const char* mac = kDevMac) {
  std::string body = "{\"t\":\"ping\",\"x\":\"" + std::string(200, 'p') + "\"}";
  std::vector<char> buf(tavo_aes_encrypt_buffer_size(body.size()) + 1);
  memcpy(buf.data(), body.c_str(), body.size() + 1);
  int size = 0;
  tavo_aes_encrypt(kDevKey, buf.data(), &size);
  return "{\"t\":\"pack\",\"i\":0,\"cid\":\"" + std::string(mac) + "\",\"tcid\":\"\",\"msgId\":1,\"pack\":\"" +
         std::string(buf.data(), static_cast<size_t>(size)) + "\"}";
}

struct Stats {
  double per_second, p50_us, p99_us;
};

template <typename F>
Stats measure(int n, F round_trip) {
  std::vector<double> us;
  us.reserve(n);
  auto start = clock_type::now();
  for (int i = 0; i < n; ++i) {
    auto t0 = clock_type::now();
    if (!round_trip()) break;
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
  }
  double total = std::chrono::duration<double>(clock_type::now() - start).count();
  if (us.empty()) return {0, 0, 0};
  std::sort(us.begin(), us.end());
  return {us.size() / total, us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

void print(const char* name, const Stats& s) {
  printf("  %-34s %9.0f /s   p50 %8.1f us   p99 %8.1f us\n", name, s.per_second, s.p50_us, s.p99_us);
}

double percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(pct) / 100)];
}

// The app commands `n` devices at once, `rounds` times, with the 100 ms tick
// running as in the daemon (an unanswered command is sent again after 2 s;
// answered ones leave the queue at the next 2 s mark, before the next round).
void control_bench(int n, int rounds) {
  static const char kAppKey[] = "AppKey0123456789";
  product_host_list_reset();
  tavo_subdev_list_t app{};
  tavo_text_copy(app.mac, static_cast<const char*>("miniApp"));
  tavo_text_copy(app.key, static_cast<const char*>(kAppKey));
  app.dev_type = DEV_TYPE_MINIPRO;
  app.dev_socket.fd = -1;
  product_add_subdev_to_host(&app);
  std::vector<std::unique_ptr<tavo_sim::Device>> devs;
  for (int i = 0; i < n; ++i) {
    tavo_sim::DeviceConfig cfg;
    char mac[17];
    snprintf(mac, sizeof mac, "b0b0b0b0%04x", i);
    cfg.mac = mac;
    cfg.ip = "127.0.1." + std::to_string(i + 2);
    tavo_subdev_list_t rec{};
    tavo_text_copy(rec.mac, mac);
    tavo_text_copy(rec.mid, static_cast<const char*>("70205"));
    tavo_text_copy(rec.key, cfg.key.c_str());
    rec.dev_type = DEV_TYPE_UDP;
    rec.dev_socket.fd = -1;
    rec.online = 1;
    product_add_subdev_to_host(&rec);
    devs.push_back(std::make_unique<tavo_sim::Device>(cfg));
    if (devs.back()->start() != 0 || !devs.back()->report_status()) {
      printf("  device %d did not come up\n", i);
      return;
    }
  }
  auto client = tavo_app::Client::udp("127.0.0.1", tavo_app::kHostUdpPort, "127.0.0.30", 0);
  tavo_app::Envelope env;
  env.key_type = 0;
  env.key = kAppKey;
  std::vector<double> receipt_us, ack_us;
  double busy_s = 0;
  int unanswered = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::size_t> seen(n);
    for (int i = 0; i < n; ++i) seen[i] = devs[i]->commands().size();
    std::vector<bool> got(n, false), acked(n, false);
    auto t0 = clock_type::now();
    for (int i = 0; i < n; ++i) {
      client->send(R"({"t":"jsonCmd","mac":")" + devs[i]->config().mac + R"(","opt":["Countdown"],"p":[)" +
                       std::to_string(r + 1) + "]}",
                   env);
    }
    int left = n;
    while (left > 0 && clock_type::now() - t0 < std::chrono::seconds(10)) {
      while (client->receive_raw(0)) {
      }
      double us = std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
      for (int i = 0; i < n; ++i) {
        if (!got[i] && devs[i]->commands().size() > seen[i]) {
          got[i] = true;
          receipt_us.push_back(us);
        }
        if (got[i] && !acked[i] && bincmd_retry_pending(devs[i]->config().mac.c_str()) == 0) {
          acked[i] = true;
          ack_us.push_back(us);
          --left;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    busy_s += std::chrono::duration<double>(clock_type::now() - t0).count();
    unanswered += left;
    for (int w = 0; w < 1000; ++w) {
      bool empty = true;
      for (int i = 0; i < n && empty; ++i) empty = bincmd_retry_count(devs[i]->config().mac.c_str()) == 0;
      if (empty) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  printf("  N = %-3d %7.0f commands/s   unanswered after 10 s %4d of %5d   receipt p50 %8.0f us p99 %8.0f us   "
         "answer taken p50 %8.0f us p99 %8.0f us\n",
         n, busy_s > 0 ? ack_us.size() / busy_s : 0, unanswered, n * rounds, percentile(receipt_us, 50),
         percentile(receipt_us, 99), percentile(ack_us, 50), percentile(ack_us, 99));
}

// `n` devices, each on its own loopback address and port 5001, send status
// reports and heart-beats round robin at `rate` reports a second in all, for `seconds`; then the
// answers still on their way are collected for one more second.
void status_rate_bench(int n, const std::vector<int>& rates, double seconds) {
  product_host_list_reset();
  std::vector<int> fds;
  std::vector<std::string> packets, heart_beats;
  for (int i = 0; i < n; ++i) {
    char mac[17];
    snprintf(mac, sizeof mac, "c0c0c0c0%04x", i);
    std::string ip = "127.0." + std::to_string(2 + i / 250) + "." + std::to_string(2 + i % 250);
    tavo_subdev_list_t rec{};
    tavo_text_copy(rec.mac, mac);
    tavo_text_copy(rec.mid, static_cast<const char*>("70205"));
    tavo_text_copy(rec.key, static_cast<const char*>(kDevKey));
    rec.dev_type = DEV_TYPE_UDP;
    rec.dev_socket.fd = -1;
    rec.online = 1;
    product_add_subdev_to_host(&rec);
    fds.push_back(tavo_app::bound_socket(SOCK_DGRAM, ip, tavo_app::kDeviceUdpPort));
    tavo_app::Envelope env;
    env.key_type = 0;
    env.key = kDevKey;
    env.cid = mac;
    std::map<std::string, int64_t> values = {{"Pow", 1}, {"Power", i}};
    packets.push_back(tavo_app::build_packet(std::string(R"({"t":"binStatus","mac":")") + mac + R"(","binStatus":")" +
                                                 tavo_sim::base64_encode(tavo_sim::frame_build(tavo_sim::kFrameStatus, values)) +
                                                 "\"}",
                                             env));    tavo_app::Envelope hb_env;
    hb_env.key_type = 1;
    hb_env.key = product_get_default_key();
    hb_env.cid = mac;
    heart_beats.push_back(tavo_app::build_packet(std::string(R"({"t":"hb","cid":")") + mac + R"(","RSSI":-50})", hb_env));
  }
  const sockaddr_in to = addr("127.0.0.1", 5000);
  char buf[8192];
  auto drain = [&] {
    long got = 0;
    for (int fd : fds) {
      while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++got;
    }
    return got;
  };
  drain();
  for (int rate : rates) {
    long sent = 0, got = 0;
    auto start = clock_type::now();
    auto next_drain = start;
    for (long k = 0;; ++k) {
      auto due = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(double(k) / rate));
      if (due - start > std::chrono::duration<double>(seconds)) break;
      std::this_thread::sleep_until(due);
      // Rounds of status reports and of heart-beats take turns; a device's
      // first message is its status, so its heart-beat asks for nothing more.
      const int i = static_cast<int>(k % n);
      const std::string& p = (k / n) % 2 == 0 ? packets[i] : heart_beats[i];
      if (sendto(fds[i], p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
        ++sent;
      }
      if (clock_type::now() >= next_drain) {
        got += drain();
        next_drain = clock_type::now() + std::chrono::milliseconds(10);
      }
    }
    auto settle = clock_type::now() + std::chrono::seconds(1);
    while (clock_type::now() < settle) {
      got += drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    printf("  N = %-3d offered %5d /s   sent %6ld   answered %6ld (%5.1f %%)\n", n, rate, sent, got,
           sent > 0 ? 100.0 * got / sent : 0);
  }
  for (int fd : fds) close(fd);
}

// `n` links at once, each sending requests back to back for `seconds`
// (`send_one` writes one request on link i and waits for its answer): the
// aggregate answers per second.
template <typename F>
double links_rate(int n, double seconds, F send_one) {
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  auto end = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  auto start = clock_type::now();
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      long mine = 0;
      while (clock_type::now() < end && send_one(i)) ++mine;
      done += mine;
    });
  }
  for (std::thread& t : threads) t.join();
  return done / std::chrono::duration<double>(clock_type::now() - start).count();
}

// N devices on N TCP links to 1813 at once, beside a plain loopback echo
// with as many links in the same run.
void tcp_links_bench(int n, double seconds) {
  std::vector<int> host, echo;
  std::vector<std::string> packets;
  for (int i = 0; i < n; ++i) {
    char mac[17];
    snprintf(mac, sizeof mac, "d0d0d0d0%04x", i);
    tavo_subdev_list_t rec{};
    tavo_text_copy(rec.mac, mac);
    tavo_text_copy(rec.key, static_cast<const char*>(kDevKey));
    rec.dev_type = DEV_TYPE_UDP;
    rec.dev_socket.fd = -1;
    product_add_subdev_to_host(&rec);
    packets.push_back(request_text(mac));
    host.push_back(tcp_connect(1813));
    echo.push_back(tcp_connect(7009));
  }
  double path = links_rate(n, seconds, [&](int i) {
    return send(host[i], packets[i].data(), packets[i].size(), 0) > 0 && read_reply(host[i], true);
  });
  double plain = links_rate(n, seconds, [&](int i) {
    std::string line = packets[i] + "\n";
    return send(echo[i], line.data(), line.size(), 0) > 0 && read_reply(echo[i], true);
  });
  printf("  N = %-3d request path %8.0f /s   plain echo %8.0f /s   share %5.1f %%\n", n, path, plain,
         plain > 0 ? 100.0 * path / plain : 0);
  for (int fd : host) close(fd);
  for (int fd : echo) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (tavo_netns_enter(argc, argv, "TAVO_BENCH_NETNS") != 0) return 1;
  int tcp_n = argc > 1 ? atoi(argv[1]) : 2000;
  int udp_n = argc > 2 ? atoi(argv[2]) : 40;
  int control_rounds = argc > 3 ? atoi(argv[3]) : 10;
  const bool control_only = argc > 4 && strcmp(argv[4], "control") == 0;
  tavo_system("ip link set lo up");
  char tmpl[] = "/tmp/tavo_bench_XXXXXX";
  std::string root = mkdtemp(tmpl);
  tavo_system("mkdir -p " + tavo_shell_quote(root) + "/tmp " + tavo_shell_quote(root) + "/data/domuso/data/lib");
  tavo_system("cp " + tavo_shell_quote(TAVO_PLUGIN_DIR) + "/*.so " + tavo_shell_quote(root) + "/data/domuso/data/lib/");
  setenv("TAVO_ROOT", root.c_str(), 1);
  tavo_board_init();
  tavo_log_level_set(TAVO_LOG_NONE);
  tavo_system("mkdir -p " + tavo_shell_quote(root) + "/home/root");
  tavo_queue_init();  // the daemon's queue limits
  tavo_text_copy(tavo_dev_info.host_mac_str, static_cast<const char*>("02a0b1c2d3e41234"));
  if (product_get_default_key()[0] == '\0') {
    tavo_text_copy(tavo_dev_info.default_key, static_cast<const char*>(TAVO_DEFAULT_KEY_VALUE));
  }
  tavo_subdev_list_t rec{};
  tavo_text_copy(rec.mac, kDevMac);
  tavo_text_copy(rec.key, kDevKey);
  rec.dev_type = DEV_TYPE_UDP;
  rec.dev_socket.fd = -1;
  product_add_subdev_to_host(&rec);
  request_set_handle("ping", pong, AES_KEY_TYPE_RANDOM);
  socket_connect_start(nullptr, 0);
  tavo_socket_handle();
  tavo_subdev_tcp_server_init();
  device_handle_create();

  if (control_only) {
    tavo_timer_init();
    bincmd_retry_thread();
    printf("Control of N simulated UDP devices at once (%d rounds):\n", control_rounds);
    for (int n : {1, 10, 100}) control_bench(n, control_rounds);
    tavo_system("rm -rf " + tavo_shell_quote(root));
    fflush(stdout);
    _exit(0);
  }

  const std::string packet = request_text();
  printf("request of %zu bytes (encrypted 200-byte body), reply encrypted\n", packet.size());

  // Plain loopback TCP echo on another port.
  int echo_srv = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in ea = addr("127.0.0.1", 7007);
  int one = 1;
  setsockopt(echo_srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bind(echo_srv, reinterpret_cast<sockaddr*>(&ea), sizeof ea);
  listen(echo_srv, 4);
  std::thread([echo_srv] {
    int c = accept(echo_srv, nullptr, nullptr);
    int on = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char buf[8192];
    for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) send(c, buf, static_cast<size_t>(n), 0);
  }).detach();

  int host = tcp_connect(1813);
  Stats tcp = measure(tcp_n, [&] {
    return send(host, packet.data(), packet.size(), 0) > 0 && read_reply(host, true);
  });
  int echo = tcp_connect(7007);
  std::string line = packet + "\n";
  Stats tcp_echo = measure(tcp_n, [&] {
    return send(echo, line.data(), line.size(), 0) > 0 && read_reply(echo, true);
  });
  printf("TCP (link on 1813):\n");
  print("request path", tcp);
  print("plain loopback echo", tcp_echo);
  printf("  ratio (echo rate / request rate): %.1f\n", tcp.per_second > 0 ? tcp_echo.per_second / tcp.per_second : 0);

  // Plain loopback TCP echo for many links: a thread per link.
  int echo_many = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in em = addr("127.0.0.1", 7009);
  setsockopt(echo_many, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bind(echo_many, reinterpret_cast<sockaddr*>(&em), sizeof em);
  listen(echo_many, 128);
  std::thread([echo_many] {
    for (int c; (c = accept(echo_many, nullptr, nullptr)) >= 0;) {
      std::thread([c] {
        int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char buf[8192];
        for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) send(c, buf, static_cast<size_t>(n), 0);
        close(c);
      }).detach();
    }
  }).detach();
  printf("N TCP links at once, each sending back to back (2 s each):\n");
  for (int n : {1, 10, 100}) tcp_links_bench(n, 2.0);

  // UDP: the device sends from an address of its own and hears on 5001.
  int dev_out = udp_bound("127.0.0.2", 40200);
  int dev_in = udp_bound("127.0.0.2", 5001);
  sockaddr_in to = addr("127.0.0.1", 5000);
  Stats udp = measure(udp_n, [&] {
    return sendto(dev_out, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0 &&
           read_reply(dev_in, false);
  });
  int ue_srv = udp_bound("127.0.0.1", 7008);
  std::thread([ue_srv] {
    char buf[8192];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    for (ssize_t n; (n = recvfrom(ue_srv, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
         len = sizeof from)
      sendto(ue_srv, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }).detach();
  int ue = udp_bound("127.0.0.1", 40201);
  sockaddr_in ue_to = addr("127.0.0.1", 7008);
  Stats udp_echo = measure(tcp_n, [&] {
    return sendto(ue, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&ue_to), sizeof ue_to) > 0 &&
           read_reply(ue, false);
  });
  printf("UDP (5000 in, 5001 back):\n");
  print("request path", udp);
  print("plain loopback echo", udp_echo);
  printf("  ratio (echo rate / request rate): %.1f  (the reader pauses 50 ms per datagram: at most ~20/s)\n",
         udp.per_second > 0 ? udp_echo.per_second / udp.per_second : 0);

  // What naming items by table place instead of by address costs per item:
  // keeping the copy, writing the message text, reading it and taking it back.
  request_type_t item{};
  item.data_type = DATA_TYPE_NEED_PARSE;
  item.data = const_cast<char*>(packet.c_str());
  item.size = static_cast<unsigned>(packet.size());
  item.sockinfo.fd = -1;
  item.sockinfo.type = SOCKET_CONNECT_TYPE_UDP;
  Stats items = measure(tcp_n * 10, [&] {
    char mtext[128];
    request_type_t back{};
    bool ok = tavo_request_item_encode(&item, mtext, sizeof mtext) == 0 &&
              tavo_request_item_decode(mtext, sizeof mtext, &back) == 0;
    free(back.data);
    return ok;
  });
  printf("Request queue item (no kernel queue):\n");
  print("encode and decode", items);

  // Control: app "jsonCmd" -> converter -> device -> "res" -> queue. The
  // tick runs.
  tavo_timer_init();
  bincmd_retry_thread();
  printf("Control of N simulated UDP devices at once (%d rounds):\n", control_rounds);
  for (int n : {1, 10, 100}) control_bench(n, control_rounds);

  bincmd_retry_reset();
  printf("Binary status reports and heart-beats from N devices (2 s per rate):\n");
  for (int n : {10, 100, 500}) status_rate_bench(n, {400, 1600, 6400}, 2.0);
  tavo_system("rm -rf " + tavo_shell_quote(root));
  fflush(stdout);
  _exit(0);
}
