// The socket layer in this process, over real sockets inside the test
// binary's private network namespace: what the readers put on the request
// queue, how the link framer cuts a byte stream, what happens when links
// close, and where socket_connect_write sends each kind of reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/tavo_event_loop.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "tavo_app_client.h"
#include "tavo_devlist.h"
#include "tavo_request.h"
#include "tavo_socket.h"
#include "tavo_test_support.h"
#include "tavo_test_devices.h"
#include "utils/wireless/tavo_combo.h"
#include "utils/wireless/tavo_combo_data.h"

using namespace std::chrono_literals;

namespace {

// ---- what reached the request queue ------------------------------------

struct Queued {
  // The request's bytes are copied into this string, so the request's own buffer can be freed as
  // soon as it is read.
  std::string data;
  data_type_t data_type;
  dev_socket_t sock;
};

// Takes every request off the queue on its own thread, as the request thread
// would, so tests can wait for them with a time-out.
class RequestCollector {
 public:
  // Runs until it reads the stop sentinel; every other request is copied, freed and appended to
  // items_ under mu_, waking any next() that is waiting.
  void start() {
    thread_ = std::thread([this] {
      for (;;) {
        request_type_t r{};
        // A nonzero result is retried after 10 ms instead of ending the thread, so the collector
        // keeps running until stop() is called.
        if (tavo_request_queue_recv(&r) != 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        // A request with no data becomes an empty string; otherwise exactly r.size bytes are
        // taken, so NUL bytes inside the data are kept.
        std::string data = r.data != nullptr ? std::string(r.data, r.size) : std::string();
        // The collector owns the request's data once it has received it, so it frees the data
        // after the copy, whether or not the request is kept.
        free(r.data);
        // Both the type and the text must match; a request with the same text but another type is
        // still collected.
        if (r.data_type == DATA_TYPE_ONLY_SEND && data == kStop) return;
        std::lock_guard<std::mutex> lk(mu_);
        items_.push_back({data, r.data_type, r.sockinfo});
        cv_.notify_all();
      }
    });
  }
  // Calling this when start() never ran does nothing, because the thread is not joinable.
  void stop() {
    if (!thread_.joinable()) return;
    request_type_t r{};
    r.data_type = DATA_TYPE_ONLY_SEND;
    r.data = const_cast<char*>(kStop);
    r.size = static_cast<unsigned>(strlen(kStop));
    // The sentinel travels through the request queue like any other request; join() returns once
    // the thread has received it and left its loop.
    tavo_request_queue_send(&r);
    thread_.join();
  }
  // Items come out in the order the thread took them from the queue. A wait that ends with the
  // list still empty gives nullopt; for example, next(300ms) with nothing collected returns after
  // about 300 ms.
  std::optional<Queued> next(std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, timeout, [this] { return !items_.empty(); })) return std::nullopt;
    Queued q = items_.front();
    items_.pop_front();
    return q;
  }
  // Drops only what has already been collected. Requests still on the queue arrive afterwards and
  // are not affected.
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    items_.clear();
  }

 private:
  static constexpr const char* kStop = "socket-test-collector-stop";
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> items_;
};

// ---- what reached the event loop ---------------------------------------

std::mutex g_events_mu;
// g_events holds every event passed to record_event, in order. Each test starts with it empty
// because SetUp clears it.
std::condition_variable g_events_cv;
std::vector<uint32_t> g_events;

// The event-loop callback installed by the fixture. It records the event and wakes any waiter; the
// context pointer is ignored.
int record_event(uint32_t event, void*) {
  std::lock_guard<std::mutex> lk(g_events_mu);
  g_events.push_back(event);
  g_events_cv.notify_all();
  return 0;
}

// True as soon as the event appears anywhere in the list, including when it was recorded before
// this call.
bool wait_event(uint32_t event, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(g_events_mu);
  return g_events_cv.wait_for(lk, timeout,
                              [&] { return std::find(g_events.begin(), g_events.end(), event) != g_events.end(); });
}

// Used to check that no event at all was posted during a span of time.
std::size_t events_seen() {
  std::lock_guard<std::mutex> lk(g_events_mu);
  return g_events.size();
}

// ---- small socket helpers ----------------------------------------------

sockaddr_in addr(const char* ip, int port) { return tavo_app::ipv4_addr(ip, static_cast<uint16_t>(port)); }

std::string ip_of(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return ip;
}

// A UDP socket bound as a peer would bind it (SO_REUSEADDR: 5001 is also the
// host's send port).
int udp_listener(const char* ip, int port) {
  return tavo_app::bound_socket(SOCK_DGRAM, ip, static_cast<uint16_t>(port));
}

// Gives the port in host order. If getsockname fails, the zeroed address yields 0.
uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Everything that arrives on a stream or datagram socket until it has been
// quiet for `quiet`; the sender of the last datagram in *from.
std::string read_all(int fd, std::chrono::milliseconds first, std::chrono::milliseconds quiet = 200ms,
                     sockaddr_in* from = nullptr) {
  // The first wait uses `first` and every later wait uses `quiet`. For example, with first = 2000
  // ms, a reply arriving after 50 ms and nothing after it makes the call return at about 250 ms.
  // Datagrams are appended one after another, so each one must be compared against its own text.
  std::string out;
  auto wait = first;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
    char buf[8192];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    // A zero-length read on a stream means the peer closed, so what has arrived so far is
    // returned.
    if (n <= 0) return out;
    if (from != nullptr) *from = src;
    out.append(buf, static_cast<std::size_t>(n));
    wait = quiet;
  }
}

tavo_subdev_list_t* add_device(const char* mac, dev_type_t type) {
  return tavo_test::add_test_device({.mac = mac, .type = type});
}

// ---- the link list, read as the receive thread keeps it ----------------

struct LinkView {
  // The values come from the list under its semaphore. When the list does not exist, size stays 0
  // and max_fd stays -1.
  int size = 0;
  int max_fd = -1;
  std::vector<std::pair<int, sockaddr_in>> links;  // descriptor, peer
};

LinkView link_view() {
  LinkView v;
  subdev_tcp_link_list_t* list = subdev_tcp_link_list.load();
  if (list == nullptr) return v;
  // The list's own semaphore is held while the walk runs, so the size, max_fd and links come from
  // one moment, provided writers take the same semaphore.
  sem_wait(&list->sem);
  v.size = list->list_size;
  v.max_fd = list->max_fd;
  for (subdev_tcp_link_t* l = list->header; l != nullptr; l = l->next) v.links.emplace_back(l->fd, l->ip_addr);
  sem_post(&list->sem);
  return v;
}

// Polls every 10 ms. The last check after the deadline lets a count that is reached right at the
// end still pass.
bool wait_link_count(int n, std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (link_view().size == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return link_view().size == n;
}

// The host-side descriptor of a client's link, -1 until it is accepted.
int host_fd_of(const tavo_app::Client& client, std::chrono::milliseconds timeout = 5000ms) {
  // The host records each link by its peer, which is this client's local address. Port and address
  // are both compared in network order, so clients that share an IP but use different ports are
  // told apart.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& [fd, peer] : link_view().links) {
      if (peer.sin_port == local.sin_port && peer.sin_addr.s_addr == local.sin_addr.s_addr) return fd;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

// A sub-device's TCP link from its own loopback address; the server may still
// be coming up when the first test runs.
std::unique_ptr<tavo_app::Client> connect_link(const char* src) {
  // Tries 50 times, 100 ms apart, for about 5 s in all before giving up with nullptr.
  for (int i = 0; i < 50; i++) {
    auto c = tavo_app::Client::tcp("127.0.0.1", TAVO_SUBDEV_TCP_PORT, src);
    if (c) return c;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

}  // namespace

// Sockets, threads and the collector are set up once for the whole suite. Each test starts only
// after the previous test's links have closed, and with empty queues and an empty event list.
class Sockets : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new tavo_test::TempRoot();
    root_->mkdirs("/tmp");
    root_->mkdirs("/data/domuso/data");
    root_->mkdirs("/home/root");
    tavo_log_level_set(TAVO_LOG_WARN);
    // The board's sleep scale, as on a simulated board: the pause between
    // accept passes is 50 ms instead of a second. Set before any thread runs.
    setenv("TAVO_SLEEP_SCALE", "0.05", 1);
    // If the event loop cannot be initialised here, only the callback is swapped, and the previous
    // one is kept so it can be put back at teardown.
    own_event_loop_ = tavo_event_loop_init(record_event) == 0;
    if (!own_event_loop_) previous_cb_ = tavo_event_loop_set(record_event);
    // All three start-up calls must succeed. SetUp asserts on the result, so when start-up fails
    // each test fails at once instead of waiting on time-outs.
    started_ = socket_connect_start(nullptr, 0) == 0 && tavo_socket_handle() == 0 && tavo_subdev_tcp_server_init() == 0;
    collector_.start();
  }
  static void TearDownTestSuite() {
    // The collector is stopped first, while the request queue is still up, so its sentinel can
    // still be delivered.
    collector_.stop();
    tavo_socket_reset();
    if (own_event_loop_) tavo_event_loop_deinit();
    else tavo_event_loop_set(previous_cb_);
    product_host_list_reset();
    unsetenv("TAVO_SLEEP_SCALE");
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(started_);
    // The links of the test before close while this one starts.
    ASSERT_TRUE(wait_link_count(0));
    // Hosts and devices added by the previous test are cleared, so MAC lookups in this test see
    // only what this test adds.
    product_host_list_reset();
    collector_.clear();
    std::lock_guard<std::mutex> lk(g_events_mu);
    g_events.clear();
  }

  static tavo_test::TempRoot* root_;
  static bool own_event_loop_;
  static tavo_event_loop_cb_t previous_cb_;
  static bool started_;
  static RequestCollector collector_;
};

tavo_test::TempRoot* Sockets::root_ = nullptr;
bool Sockets::own_event_loop_ = false;
tavo_event_loop_cb_t Sockets::previous_cb_ = nullptr;
bool Sockets::started_ = false;
RequestCollector Sockets::collector_;

TEST_F(Sockets, EachUdpDatagramBecomesOneRequestWithItsSender) {
  auto app = tavo_app::Client::udp("127.0.0.1", TAVO_SOCKET_UDP_RECV_PORT, "127.0.0.2", 0);
  ASSERT_TRUE(app);
  // The 6-byte prefix, N-8 fill bytes and the 2-byte suffix make exactly N bytes. For example, N =
  // 5120 gives 6 + 5112 + 2 = 5120.
  std::string largest = "{\"p\":\"" + std::string(TAVO_SOCKET_BUF_SIZE - 8, 'x') + "\"}";
  ASSERT_EQ(largest.size(), static_cast<std::size_t>(TAVO_SOCKET_BUF_SIZE));
  struct Datagram {
    std::string text;
    bool queued;
  } datagrams[] = {
      {"{\"t\":\"hb\",\"n\":1}", true},
      {"{\"t\":\"hb\",\"n\":2}", true},  // not merged with the first
      {largest, true},
      {largest + " ", false},  // cut to the buffer it would be a different packet: dropped whole
      {"{\"t\":\"hb\",\"n\":3}", true},
  };
  // Every datagram is sent before any is read, so the check covers both the order and the fact
  // that datagrams are never merged.
  for (const Datagram& d : datagrams) ASSERT_EQ(app->send_text(d.text), 0);
  for (const Datagram& d : datagrams) {
    // The dropped datagram is skipped here. The final next(300ms) shows that it never arrives
    // later either.
    if (!d.queued) continue;
    auto q = collector_.next();
    ASSERT_TRUE(q) << d.text.substr(0, 40);
    EXPECT_EQ(q->data, d.text);
    EXPECT_EQ(q->data_type, DATA_TYPE_NEED_PARSE);
    EXPECT_EQ(q->sock.type, SOCKET_CONNECT_TYPE_UDP);
    EXPECT_EQ(ip_of(q->sock.ip_addr), "127.0.0.2");
    // The recorded source port is the sender's own ephemeral port, so a reply can go back to that
    // exact socket.
    EXPECT_EQ(ntohs(q->sock.ip_addr.sin_port), app->local_port());
  }
  EXPECT_FALSE(collector_.next(300ms));
}

TEST_F(Sockets, FramerCutsALinkStreamIntoWholeObjects) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::vector<int> queued_per_segment;
    std::vector<std::string> objects;
    // Unfinished bytes from the first brace onward stay here, ready to be completed by the next
    // segment.
    std::string left;  // what stays buffered
  } cases[] = {
      {"two objects in one segment", {"{\"a\":1}{\"b\":2}"}, {2}, {"{\"a\":1}", "{\"b\":2}"}, ""},
      {"object split over segments", {"{\"a\":", "{\"b\":2}", "}"}, {0, 0, 1}, {"{\"a\":{\"b\":2}}"}, ""},
      {"text before the first brace", {"noise{\"a\":1}"}, {1}, {"{\"a\":1}"}, ""},
      {"segment without a brace", {"noise", "{\"a\":1}"}, {0, 1}, {"{\"a\":1}"}, ""},
      {"braces and quotes inside strings", {"{\"n\":\"}{\\\"\"}"}, {1}, {"{\"n\":\"}{\\\"\"}"}, ""},
      {"stray closing braces", {"}}{\"a\":1}}"}, {1}, {"{\"a\":1}"}, ""},
      {"noise between objects and a partial tail",
       {"{\"a\":1}xx{\"b\":2}zz{\"c\"", ":3}"},
       {2, 1},
       {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"},
       ""},
      {"unfinished object stays buffered", {"x{\"a\":[1,"}, {0}, {}, "{\"a\":[1,"},
      {"NUL bytes are not text", {std::string("{\"a\"\0:1}\0", 9)}, {1}, {"{\"a\":1}"}, ""},
      {"nested object over three reads is not cut",
       {"{\"a\":{\"b\":", "{\"c\":1}", "}}"},
       {0, 0, 1},
       {"{\"a\":{\"b\":{\"c\":1}}}"},
       ""},
      // A broken object holds the ones behind it for one read at most.
      {"unbalanced quote, then objects in the same read",
       {"{\"a\":\"x}{\"b\":1}", "{\"c\":2}"},
       {0, 2},
       {"{\"b\":1}", "{\"c\":2}"},
       ""},
      {"unbalanced quote, then an object in the next read",
       {"{\"a\":\"x}", "{\"b\":1}"},
       {0, 1},
       {"{\"b\":1}"},
       ""},
      {"missing closing brace, then lines", {"{\"a\":1\n{\"b\":2}\n", "\n"}, {0, 1}, {"{\"b\":2}"}, ""},
      {"broken object, then one still arriving",
       {"{\"a\":\"x}", "{\"b\":", "1}"},
       {0, 0, 1},
       {"{\"b\":1}"},
       ""},
  };
  sockaddr_in peer = addr("127.0.0.9", 4000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    collector_.clear();
    // Only the descriptor number and the peer are given, with no real socket. The framer is fed
    // directly, and every queued object carries 4242 and this peer.
    subdev_tcp_link_t* link = tavo_subdev_tcp_link_create(nullptr, 4242, &peer);
    for (std::size_t i = 0; i < c.segments.size(); i++) {
      // The return value counts the whole objects queued from this segment alone. Objects
      // completed by a later segment count toward that later segment.
      EXPECT_EQ(tavo_subdev_tcp_data_buffer_handle(link, c.segments[i].data(), static_cast<int>(c.segments[i].size())),
                c.queued_per_segment[i])
          << "segment " << i;
    }
    for (const std::string& object : c.objects) {
      auto q = collector_.next();
      ASSERT_TRUE(q) << object;
      EXPECT_EQ(q->data, object);
      EXPECT_EQ(q->data_type, DATA_TYPE_NEED_PARSE);
      EXPECT_EQ(q->sock.type, SOCKET_CONNECT_TYPE_TCP);
      EXPECT_EQ(q->sock.fd, 4242);
      EXPECT_EQ(ip_of(q->sock.ip_addr), "127.0.0.9");
      EXPECT_EQ(ntohs(q->sock.ip_addr.sin_port), 4000);
    }
    // recv_dlen is the number of bytes still held. An empty string means nothing remains buffered
    // for the next segment.
    EXPECT_EQ(std::string(link->data_buffer, static_cast<std::size_t>(link->recv_dlen)), c.left);
    free(link);
  }
  EXPECT_FALSE(collector_.next(200ms));
}

TEST_F(Sockets, FramerBufferHoldsAtMost5120Bytes) {
  // An unfinished object of `n` bytes, delivered in reads of 1024 as the
  // receive thread delivers them.
  auto fill = [](subdev_tcp_link_t* link, int n) {
    // A 6-byte prefix plus n-6 fill bytes with no closing quote or brace. For example, n = 5118
    // arrives as four reads of 1024 and one of 1022, all held as unfinished.
    std::string text = "{\"p\":\"" + std::string(static_cast<std::size_t>(n - 6), 'x');
    for (std::size_t at = 0; at < text.size(); at += TAVO_SOCKET_READ_SIZE) {
      std::string part = text.substr(at, TAVO_SOCKET_READ_SIZE);
      tavo_subdev_tcp_data_buffer_handle(link, part.data(), static_cast<int>(part.size()));
    }
  };
  const std::string next = "{\"a\":1}";
  struct Case {
    const char* name;
    int buffered;
    std::string added;
    int result;
    int left;
    int next_result;  // what a following small object gives
  } cases[] = {
      {"an object of exactly 5120 bytes", 5118, "\"}", 1, 0, 1},
      {"5120 buffered bytes are kept", 5119, "}", 0, 5120, -1},
      {"5120 buffered bytes plus one clear the buffer", 5120, "}", -1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    collector_.clear();
    subdev_tcp_link_t* link = tavo_subdev_tcp_link_create(nullptr, 7, nullptr);
    fill(link, c.buffered);
    // The buffer must hold every filled byte before the case's bytes are added; otherwise the
    // limit would be tested at the wrong size.
    ASSERT_EQ(link->recv_dlen, c.buffered);
    EXPECT_EQ(tavo_subdev_tcp_data_buffer_handle(link, c.added.data(), static_cast<int>(c.added.size())), c.result);
    EXPECT_EQ(link->recv_dlen, c.left);
    if (c.result == 1) {
      auto q = collector_.next();
      ASSERT_TRUE(q);
      // The only complete object in that case is the 5120-byte one, so its size is the same as
      // TAVO_SOCKET_BUF_SIZE.
      EXPECT_EQ(q->data.size(), static_cast<std::size_t>(TAVO_SOCKET_BUF_SIZE));
    }
    EXPECT_EQ(tavo_subdev_tcp_data_buffer_handle(link, next.data(), static_cast<int>(next.size())), c.next_result);
    if (c.next_result == 1) {
      auto q = collector_.next();
      ASSERT_TRUE(q);
      EXPECT_EQ(q->data, next);
    }
    free(link);
  }
  EXPECT_FALSE(collector_.next(200ms));
}

TEST_F(Sockets, LinkSegmentsAreQueuedWithTheLinksDescriptorAndPeer) {
  auto dev = connect_link("127.0.0.4");
  ASSERT_TRUE(dev);
  int fd = host_fd_of(*dev);
  ASSERT_GT(fd, 0);
  // The noise before the first brace is discarded, two objects are queued, and the partial third
  // object stays in the link's buffer.
  ASSERT_EQ(dev->send_text("hello{\"a\":1}{\"b\":2}{\"c\":"), 0);
  for (const char* expected : {"{\"a\":1}", "{\"b\":2}"}) {
    auto q = collector_.next();
    ASSERT_TRUE(q) << expected;
    EXPECT_EQ(q->data, expected);
    EXPECT_EQ(q->sock.type, SOCKET_CONNECT_TYPE_TCP);
    EXPECT_EQ(q->sock.fd, fd);
    EXPECT_EQ(ip_of(q->sock.ip_addr), "127.0.0.4");
    EXPECT_EQ(ntohs(q->sock.ip_addr.sin_port), dev->local_port());
  }
  // The partial object must not be queued on its own.
  EXPECT_FALSE(collector_.next(200ms));
  // The rest of the third object, sent on the same link, completes the buffered part.
  ASSERT_EQ(dev->send_text("3}"), 0);
  auto q = collector_.next();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->data, "{\"c\":3}");
}

TEST_F(Sockets, UdpPacketsGetThroughAFloodOfJunk) {
  auto junk = tavo_app::Client::udp("127.0.0.1", TAVO_SOCKET_UDP_RECV_PORT, "127.0.0.3", 0);
  auto app = tavo_app::Client::udp("127.0.0.1", TAVO_SOCKET_UDP_RECV_PORT, "127.0.0.2", 0);
  ASSERT_TRUE(junk && app);
  // About 1000 junk datagrams a second while the app sends 20 packets.
  std::atomic<bool> flooding{true};
  std::thread flooder([&] {
    while (flooding.load()) {
      // Ten datagrams every 10 ms is about 1000 a second, from a different source address than the
      // app.
      for (int i = 0; i < 10; i++) junk->send_text("junk junk junk junk");
      std::this_thread::sleep_for(10ms);
    }
  });
  const int kPackets = 20;
  for (int n = 0; n < kPackets; n++) {
    EXPECT_EQ(app->send_text("{\"t\":\"hb\",\"n\":" + std::to_string(n) + "}"), 0);
    std::this_thread::sleep_for(50ms);
  }
  flooding = false;
  flooder.join();
  std::vector<std::string> got;
  // Drains the queue until it has been quiet for 2 s. Only the app's address is kept, so it does
  // not matter whether junk datagrams were queued too.
  while (auto q = collector_.next(2000ms)) {
    if (ip_of(q->sock.ip_addr) == "127.0.0.2") got.push_back(q->data);
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kPackets));
  // All 20 arrive, in the order they were sent.
  for (int n = 0; n < kPackets; n++) EXPECT_EQ(got[n], "{\"t\":\"hb\",\"n\":" + std::to_string(n) + "}");
}

TEST_F(Sockets, RealDeviceBindsAfterAStormOfIdleAndChurningLinks) {
  std::atomic<bool> storm{true};
  std::atomic<int> most_links{0};
  // Samples the link count every 2 ms and keeps the highest value seen during the storm.
  std::thread watcher([&] {
    while (storm.load()) {
      int n = link_view().size;
      if (n > most_links.load()) most_links = n;
      std::this_thread::sleep_for(2ms);
    }
  });
  // More idle links than the host keeps, in bursts the size of the listen
  // queue, one accept pass apart (a faster client only waits for its SYN to
  // be sent again).
  std::vector<std::unique_ptr<tavo_app::Client>> idle;
  for (int i = 0; i < TAVO_SUBDEV_TCP_LINK_MAX + 20; i++) {
    auto c = tavo_app::Client::tcp("127.0.0.1", TAVO_SUBDEV_TCP_PORT, "127.0.0.24");
    if (c) idle.push_back(std::move(c));
    // After each burst the size of the listen queue, the test waits 80 ms. This is longer than the
    // 50 ms accept pause that the sleep scale gives.
    if (i % TAVO_SUBDEV_TCP_BACKLOG == TAVO_SUBDEV_TCP_BACKLOG - 1) std::this_thread::sleep_for(80ms);
  }
  // The list fills to its limit and no further, even though 20 more clients connected.
  EXPECT_TRUE(wait_link_count(TAVO_SUBDEV_TCP_LINK_MAX));
  // Links that connect and close again at once, while the list is full.
  std::vector<std::thread> churners;
  for (const char* src : {"127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
    churners.emplace_back([&storm, src] {
      while (storm.load()) tavo_app::Client::tcp("127.0.0.1", TAVO_SUBDEV_TCP_PORT, src);
    });
  }
  std::this_thread::sleep_for(1000ms);
  storm = false;
  for (std::thread& t : churners) t.join();
  watcher.join();
  // Neither the idle surplus nor the churning links ever take the list above its limit.
  EXPECT_EQ(most_links.load(), TAVO_SUBDEV_TCP_LINK_MAX);
  // Links that never sent an object go at the first-object limit; the idle
  // clients stay connected on their side.
  const int previous_limit = tavo_subdev_tcp_first_object_limit_set(300);
  EXPECT_TRUE(wait_link_count(0, 5000ms));
  tavo_subdev_tcp_first_object_limit_set(previous_limit);

  tavo_subdev_list_t* entry = add_device("a1b2c3d4e5f6", DEV_TYPE_UDP);
  ASSERT_NE(entry, nullptr);
  collector_.clear();
  auto dev = tavo_app::Client::tcp("127.0.0.1", TAVO_SUBDEV_TCP_PORT, "127.0.0.25");
  ASSERT_TRUE(dev);
  // A new link made after the storm must still be accepted and deliver its first object.
  ASSERT_EQ(dev->send_text("{\"t\":\"hb\"}"), 0);
  auto q = collector_.next(3000ms);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->data, "{\"t\":\"hb\"}");
  EXPECT_EQ(ip_of(q->sock.ip_addr), "127.0.0.25");
  // Binding the descriptor from the queued request to a registered device succeeds, so the link is
  // fully usable.
  EXPECT_EQ(tavo_subdev_tcp_fd_dev_bind(q->sock.fd, entry, &q->sock.ip_addr), 0);
}

TEST_F(Sockets, TcpReplyEndsWithExactlyOneLineFeed) {
  tavo_subdev_list_t* entry = add_device("a1b2c3d4e5f6", DEV_TYPE_UDP);
  ASSERT_NE(entry, nullptr);
  auto dev = connect_link("127.0.0.5");
  ASSERT_TRUE(dev);
  int fd = host_fd_of(*dev);
  ASSERT_GT(fd, 0);
  // The request thread records where the device's replies go.
  entry->dev_socket.fd = fd;
  entry->dev_socket.type = SOCKET_CONNECT_TYPE_TCP;
  const std::string reply = "{\"t\":\"pack\",\"i\":0,\"pack\":\"abc=\"}";
  ASSERT_EQ(socket_connect_write(reply.data(), static_cast<int>(reply.size()), &entry->dev_socket, entry->mac), 0);
  // The reply arrives unchanged, followed by exactly one line feed.
  EXPECT_EQ(read_all(dev->fd(), 2000ms), reply + "\n");
}

TEST_F(Sockets, ClosedBoundLinkMarksItsDeviceOfflineAndPostsConnectionUpload) {
  tavo_subdev_list_t* entry = add_device("a1b2c3d4e5f6", DEV_TYPE_UDP);
  tavo_subdev_list_t* other = add_device("0a0b0c0d0e0f", DEV_TYPE_UDP);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(other, nullptr);
  auto dev = connect_link("127.0.0.5");
  auto stranger = connect_link("127.0.0.6");
  ASSERT_TRUE(dev && stranger);
  int fd = host_fd_of(*dev);
  ASSERT_GT(fd, 0);
  ASSERT_GT(host_fd_of(*stranger), 0);
  // The two-argument bind is used here; the storm test used the three-argument form with the peer
  // address.
  ASSERT_EQ(tavo_subdev_tcp_fd_dev_bind(fd, entry), 0);
  entry->dev_socket.fd = fd;
  entry->dev_socket.type = SOCKET_CONNECT_TYPE_TCP;

  // A link that never identified itself goes without an upload.
  stranger.reset();
  ASSERT_TRUE(wait_link_count(1));
  // A 200 ms grace period lets any event from the unbound link's close arrive before the count is
  // checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events_seen(), 0u);

  dev.reset();
  // Closing the bound link posts the connection upload event. The test waits for the event first
  // and checks the device state after it.
  ASSERT_TRUE(wait_event(TAVO_EVENT_CONNECT_UPLOAD, 5000ms));
  EXPECT_TRUE(wait_link_count(0));
  EXPECT_EQ(entry->online, 0);
  // Only the device bound to the closed link goes offline.
  EXPECT_EQ(other->online, 1);
  // The descriptor may be handed to the next device that connects: replies
  // to this one are refused rather than sent there.
  EXPECT_EQ(entry->dev_socket.fd, -1);
  const char reply[] = "{\"t\":\"x\"}";
  // With the descriptor at -1, the write is refused with -1.
  EXPECT_EQ(socket_connect_write(reply, static_cast<int>(strlen(reply)), &entry->dev_socket, entry->mac), -1);
}

TEST_F(Sockets, MaxFdFallsToTheNextHighestLinkWhenTheHighestCloses) {
  std::vector<std::unique_ptr<tavo_app::Client>> clients;
  std::vector<int> fds;
  for (const char* src : {"127.0.0.11", "127.0.0.12", "127.0.0.13"}) {
    clients.push_back(connect_link(src));
    ASSERT_TRUE(clients.back());
    fds.push_back(host_fd_of(*clients.back()));
    ASSERT_GT(fds.back(), 0);
  }
  ASSERT_TRUE(wait_link_count(3));
  std::vector<int> sorted = fds;
  std::sort(sorted.begin(), sorted.end());
  // max_fd is the highest host descriptor among the live links.
  EXPECT_EQ(link_view().max_fd, sorted[2]);
  // Closes the client whose host-side descriptor is host_fd, then waits until the list has shrunk
  // to links_left.
  auto close_fd = [&](int host_fd, int links_left) {
    for (std::size_t i = 0; i < fds.size(); i++) {
      if (fds[i] == host_fd) clients[i].reset();
    }
    ASSERT_TRUE(wait_link_count(links_left));
  };
  close_fd(sorted[1], 2);  // a lower link: max_fd stays
  EXPECT_EQ(link_view().max_fd, sorted[2]);
  close_fd(sorted[2], 1);
  // When the highest link closes, max_fd drops to the highest one that is left, not just one below
  // the old value.
  EXPECT_EQ(link_view().max_fd, sorted[0]);
  close_fd(sorted[0], 0);
  // With no links left, max_fd returns to -1.
  EXPECT_EQ(link_view().max_fd, -1);
}

TEST_F(Sockets, UdpBroadcastAndMulticastRepliesGoWhereTheTypeSays) {
  ASSERT_NE(add_device("miniApp", DEV_TYPE_MINIPRO), nullptr);
  ASSERT_NE(add_device("a1a2a3a4a5a6", DEV_TYPE_UDP), nullptr);
  struct Case {
    const char* name;
    connect_type_t type;
    const char* mac;
    const char* listen_ip;
    int listen_port;     // 0: any free port, which is also the request's source port
    int request_port;    // source port recorded with the request, when not the listener's
    int expected_from;   // source port of what arrives
  } cases[] = {
      {"app over UDP: back to its own port", SOCKET_CONNECT_TYPE_UDP, "miniApp", "127.0.0.7", 0, 0, 5000},
      {"UDP device: to its port 5001", SOCKET_CONNECT_TYPE_UDP, "a1a2a3a4a5a6", "127.0.0.8", 5001, 40000, 5001},
      {"unregistered sender: to port 5001", SOCKET_CONNECT_TYPE_UDP, "ffffffffffff", "127.0.0.9", 5001, 40001, 5001},
      {"broadcast reaches a listener on 5001", SOCKET_CONNECT_TYPE_BROADCAST, "", "0.0.0.0", 5001, 0, 5001},
      {"multicast goes out as a broadcast", SOCKET_CONNECT_TYPE_MULTICAST, "", "0.0.0.0", 5001, 0, 5001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases with port 0 bind a free port, and that port then serves as the request's recorded
    // source port.
    int listener = udp_listener(c.listen_ip, c.listen_port);
    ASSERT_GE(listener, 0);
    dev_socket_t sock{};
    sock.fd = -1;
    sock.type = c.type;
    // The recorded address is where the request came from. Whether the reply goes there, to 5001,
    // or out as a broadcast depends on the type and on how the MAC is registered.
    sock.ip_addr = addr(c.listen_ip, c.request_port != 0 ? c.request_port : local_port(listener));
    std::string packet = std::string("{\"t\":\"reply\",\"case\":\"") + c.name + "\"}";
    ASSERT_EQ(socket_connect_write(packet.data(), static_cast<int>(packet.size()), &sock, c.mac), 0);
    sockaddr_in from{};
    EXPECT_EQ(read_all(listener, 2000ms, 200ms, &from), packet);
    // The source port shows which host socket sent the reply. In these cases the app's reply comes
    // from 5000 and every other reply comes from 5001.
    EXPECT_EQ(ntohs(from.sin_port), c.expected_from);
    // Each listener is closed before the next case, because several cases bind port 5001.
    close(listener);
  }
}

TEST_F(Sockets, WritesWithoutAWayOutAreRefused) {
  tavo_subdev_list_t* closed = add_device("b1b2b3b4b5b6", DEV_TYPE_UDP);
  tavo_subdev_list_t* zero = add_device("c1c2c3c4c5c6", DEV_TYPE_UDP);
  ASSERT_TRUE(closed && zero);
  // A device in the register with no link, so a TCP write to it has nowhere to go.
  closed->dev_socket.fd = -1;
  zero->dev_socket.fd = 0;
  const char packet[] = "{\"t\":\"x\"}";
  const int size = static_cast<int>(strlen(packet));
  // The Bluetooth link's way out (its thread ends at once: no controller).
  ASSERT_EQ(tavo_combo_server(), 0);
  struct Case {
    const char* name;
    connect_type_t type;
    const char* mac;
    const char* data;
    int size;
    int result;
  } cases[] = {
      {"TCP to a device not in the register", SOCKET_CONNECT_TYPE_TCP, "0f0f0f0f0f0f", packet, size, -1},
      {"TCP to a device without a link", SOCKET_CONNECT_TYPE_TCP, "b1b2b3b4b5b6", packet, size, -1},
      {"TCP to descriptor 0", SOCKET_CONNECT_TYPE_TCP, "c1c2c3c4c5c6", packet, size, -1},
      {"TCP without a MAC", SOCKET_CONNECT_TYPE_TCP, nullptr, packet, size, -1},
      {"cloud way out not built", SOCKET_CONNECT_TYPE_MQTT, "b1b2b3b4b5b6", packet, size, -1},
      {"local bus way out not built", SOCKET_CONNECT_TYPE_UDS, "b1b2b3b4b5b6", packet, size, -1},
      {"Bluetooth: queued for the phone", SOCKET_CONNECT_TYPE_BLE, "b1b2b3b4b5b6", packet, size, 0},
      {"no connection type", SOCKET_CONNECT_TYPE_NONE, "b1b2b3b4b5b6", packet, size, -1},
      {"no data", SOCKET_CONNECT_TYPE_UDP, "b1b2b3b4b5b6", nullptr, size, -2},
      {"empty data", SOCKET_CONNECT_TYPE_UDP, "b1b2b3b4b5b6", packet, 0, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev_socket_t sock{};
    // Every case uses the same usable-looking descriptor. In the TCP cases the result still
    // follows what is registered for the MAC, not sock.fd.
    sock.fd = 5;
    sock.type = c.type;
    sock.ip_addr = addr("127.0.0.10", 5001);
    EXPECT_EQ(socket_connect_write(c.data, c.size, &sock, c.mac), c.result);
  }
  // A null socket is refused with -2, the same result as missing data, not -1.
  EXPECT_EQ(socket_connect_write(packet, size, nullptr, "b1b2b3b4b5b6"), -2);
  std::string queued;
  // Only the Bluetooth case queued anything, so exactly one packet is waiting, and it is the one
  // that was sent.
  EXPECT_EQ(tavo_bt_send_next(&queued), 1);
  EXPECT_EQ(queued, packet);
  tavo_combo_data_reset();
  // The combo data is cleared and its thread joined, so later tests start without Bluetooth state.
  tavo_combo_join();
}

TEST_F(Sockets, TcpClientLinesBecomeRequests) {
  // A peer server the host connects to as a client.
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = addr("127.0.0.1", 0);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(server, 1), 0);
  int port = local_port(server);
  // Port 0 was bound above, so the port that was actually assigned is read back and passed to the
  // host.
  ASSERT_EQ(socket_connect_start("127.0.0.1", port), 0);
  int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::vector<std::string> lines;
  } cases[] = {
      {"two lines in one segment", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"a line split over segments", {"{\"c\"", ":3}\n"}, {"{\"c\":3}"}},
      {"empty lines", {"\n\n{\"d\":4}\n"}, {"{\"d\":4}"}},
      {"a line over the limit is dropped to its end",
       {std::string(TAVO_SOCKET_READ_SIZE + 100, 'x'), "tail\n{\"e\":5}\n"},
       {"{\"e\":5}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& s : c.segments) {
      ASSERT_EQ(send(peer, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
      // The 100 ms gap between segments gives the host time to read them separately, so lines
      // split over segments are really tested.
      std::this_thread::sleep_for(100ms);
    }
    for (const std::string& line : c.lines) {
      auto q = collector_.next();
      ASSERT_TRUE(q) << line;
      EXPECT_EQ(q->data, line);
      EXPECT_EQ(q->sock.type, SOCKET_CONNECT_TYPE_TCP);
      EXPECT_EQ(ip_of(q->sock.ip_addr), "127.0.0.1");
      // Lines are queued with the server's address and port as their peer.
      EXPECT_EQ(ntohs(q->sock.ip_addr.sin_port), port);
    }
    // Each case has to leave nothing extra behind. In the last case, the over-long line and its
    // "tail" are dropped up to the line feed, and only the following line is queued.
    EXPECT_FALSE(collector_.next(200ms));
  }
  close(peer);
  close(server);
  // Back to the start-up state: UDP sockets only.
  EXPECT_EQ(socket_connect_start(nullptr, 0), 0);
}

// The client seals packets the way the host opens them: what it builds with a
// key opens again with that key only.
TEST(SocketAppClient, PacketsOpenWithTheKeyTheyWereSealedWith) {
  const std::string body = "{\"t\":\"hb\",\"n\":1}";
  const std::string key = "0123456789abcdef";
  struct Case {
    const char* name;
    bool enveloped;
    int seal_type;
    std::string seal_key;
    std::string open_key;
    // What open_reply reports: 0, 1 and 2 for the three key types, 3 for any other value, and -1
    // when the packet has no envelope.
    int key_type;  // as read back; -1: not enveloped
    bool opened;
  } cases[] = {
      {"private key", true, 0, key, key, 0, true},
      {"private key, opened with another", true, 0, key, "fedcba9876543210", 0, false},
      {"default key", true, 1, "", "", 1, true},
      {"plain body", true, 2, "", "", 2, true},
      {"no envelope", false, 1, "", "", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavo_app::Envelope env;
    env.enveloped = c.enveloped;
    env.key_type = c.seal_type;
    env.key = c.seal_key;
    std::string packet = tavo_app::build_packet(body, env);
    ASSERT_FALSE(packet.empty());
    // Key types 0 and 1 encrypt the body and key type 2 leaves it readable. So "hb" can be found
    // in the packet only when the body was not sealed.
    const bool sealed = c.enveloped && c.seal_type != 2;
    EXPECT_EQ(packet.find("hb") == std::string::npos, sealed);
    tavo_app::Reply r = tavo_app::open_reply(packet, c.open_key);
    EXPECT_EQ(r.key_type, c.key_type);
    // With the wrong private key, the key type is still read back as 0, but the body does not
    // open.
    EXPECT_EQ(r.opened, c.opened);
    if (c.opened) {
      EXPECT_EQ(r.body, body);
    }
  }
  tavo_app::Envelope no_key;
  no_key.key_type = 0;
  // Key type 0 with an empty key builds no packet at all.
  EXPECT_EQ(tavo_app::build_packet(body, no_key), "");
  // A key type outside the three is read as none of them, whatever number it is.
  for (const char* i : {"-3", "1.5", "3", "4294967296", "1e30"}) {
    SCOPED_TRACE(i);
    tavo_app::Reply r = tavo_app::open_reply(std::string("{\"t\":\"pack\",\"i\":") + i + ",\"pack\":\"abc=\"}", key);
    EXPECT_EQ(r.key_type, 3);
    EXPECT_FALSE(r.opened);
  }
}
