/*
 * A publish/subscribe broker on a Unix stream socket. One poll loop accepts clients and cuts their
 * bytes into JSON objects. A "sub" adds a topic filter and replays the retained events it matches.
 * A "select" gets one answer (matching subscriber count and retained events) and is then closed.
 * Each "data" event goes once to every client with a matching filter, and the latest retained
 * event per topic is kept. Helpers send one text and hang up, match filters with "+" and "#"
 * levels, and run the broker binary as a child until its socket accepts.
 */
#include "tavo_broker.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/tavo_json.h"
#include "utils/ovela_rudal/src/tavo_event.h"

namespace {

// A peer that sends more than this without completing one JSON object is cut off.
constexpr std::size_t kMaxPending = 1 << 20;

// Returns a connected descriptor, which the caller must close, or -1 when the address cannot be
// built or nothing listens there.
int connect_to(const std::string& path) {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!uds_addr_make(path.c_str(), &addr, &len)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& text) { return uds_send_all(fd, text.data(), text.size()) >= 0; }

// close_after only marks the client; the descriptor is closed later in drop_closed, so it stays
// valid while the loop still handles the current poll results.
struct client_t {
  int fd;
  std::string pending;               // bytes of an object not complete yet
  std::vector<std::string> filters;  // its subscriptions
  bool close_after = false;
};

class broker_t {
 public:
  explicit broker_t(bool quiet) : quiet_(quiet) {}

  // Returns -1 when the socket cannot be set up, and 0 once stop is set or poll fails with
  // anything but EINTR. A null stop runs until poll fails. The 200 ms poll timeout is what lets a
  // set stop be noticed.
  int serve(const std::string& path, const std::atomic<bool>* stop) {
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!uds_addr_make(path.c_str(), &addr, &len)) {
      fprintf(stderr, "tavo_broker: socket path too long: %s\n", path.c_str());
      return -1;
    }
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) return -1;
    unlink(path.c_str());  // left by a broker that was killed
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(lfd, 64) != 0) {
      fprintf(stderr, "tavo_broker: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
      close(lfd);
      return -1;
    }
    // Mode 0666 lets processes of any user connect.
    chmod(path.c_str(), 0666);
    say("listening on %s\n", path.c_str());
    while (stop == nullptr || !stop->load()) {
      std::vector<pollfd> fds;
      fds.push_back({lfd, POLLIN, 0});
      for (const auto& c : clients_) fds.push_back({c->fd, POLLIN, 0});
      int ready = poll(fds.data(), fds.size(), 200);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd >= 0) {
          // A subscriber that stops reading must not stall everyone else.
          timeval tv{1, 0};
          setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          clients_.push_back(std::make_unique<client_t>(client_t{cfd, {}, {}, false}));
        }
      }
      // Entry 0 is the listening socket. Any nonzero revents, hangups included, goes to
      // on_readable, where a read of zero or an error marks the client for closing. A client
      // accepted in this pass is not polled until the next one.
      for (std::size_t i = 1; i < fds.size(); i++) {
        if (fds[i].revents == 0) continue;
        client_t* c = find(fds[i].fd);
        if (c != nullptr) on_readable(c);
      }
      // Closing only here keeps every descriptor in fds open until the whole pass is handled.
      drop_closed();
    }
    for (auto& c : clients_) close(c->fd);
    clients_.clear();
    close(lfd);
    unlink(path.c_str());
    return 0;
  }

 private:
  template <typename... A>
  void say(const char* fmt, A... args) {
    if (quiet_) return;
    printf(fmt, args...);
    fflush(stdout);
  }

  client_t* find(int fd) {
    for (auto& c : clients_)
      if (c->fd == fd) return c.get();
    return nullptr;
  }

  void drop_closed() {
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->close_after) {
        close((*it)->fd);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // event_json_frame is asked for the next object. A negative length means the buffer is not JSON
  // and all of it is discarded. Zero means no whole object yet: the buffer is kept unless every
  // byte was skippable. A positive length yields the object at offset skip, which is removed with
  // the bytes before it.
  void on_readable(client_t* c) {
    char buf[8192];
    ssize_t n = read(c->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      c->close_after = true;
      return;
    }
    c->pending.append(buf, static_cast<std::size_t>(n));
    // Peers write each text in one write but reads may join or split them:
    // take whole objects and keep an unfinished one for the next read.
    for (;;) {
      std::size_t skip = 0;
      long len = event_json_frame(c->pending.data(), c->pending.size(), &skip);
      if (len < 0) {
        say("dropped %zu bytes that are not a JSON object\n", c->pending.size());
        c->pending.clear();
        break;
      }
      if (len == 0) {
        if (skip == c->pending.size()) c->pending.clear();
        break;
      }
      std::string text = c->pending.substr(skip, static_cast<std::size_t>(len));
      c->pending.erase(0, skip + static_cast<std::size_t>(len));
      on_text(c, text);
      // After a select answer or a failed write, the remaining objects from this client are not
      // handled.
      if (c->close_after) return;
    }
    // The cap is checked against the unfinished remainder only, so a long stream of whole objects
    // never trips it.
    if (c->pending.size() > kMaxPending) c->close_after = true;
  }

  // A failed write, including the one-second send timeout set at accept, marks the client for
  // closing.
  void reply(client_t* c, cJSON* obj) {
    if (!write_all(c->fd, tavo_json_print(obj))) c->close_after = true;
  }

  // A text is dropped when it does not parse, has no string "cmd", or is "data" without a string
  // "topic".
  void on_text(client_t* c, const std::string& text) {
    cjson_ptr json(tavo_json_parse(text.c_str()));
    const char* cmd = json ? tavo_json_str(json.get(), "cmd") : nullptr;
    if (cmd == nullptr) {
      say("dropped: %s\n", text.c_str());
      return;
    }
    if (strcmp(cmd, "sub") == 0 || strcmp(cmd, "select") == 0) {
      on_request(c, json.get(), strcmp(cmd, "select") == 0);
    } else if (strcmp(cmd, "data") == 0 && tavo_json_str(json.get(), "topic") != nullptr) {
      on_event(json.get(), text);
    } else {
      say("dropped: %s\n", text.c_str());
    }
  }

  // A request is accepted ("r" 0) only with a non-empty "topicFilter" and a string "type", and
  // refused with 2 otherwise. A refused select still closes the client; a refused sub leaves it
  // connected. The select count uses exact string equality of filters, not topic matching, and
  // includes the asking client's own subscriptions.
  void on_request(client_t* c, const cJSON* req, bool select) {
    const char* filter = tavo_json_str(req, "topicFilter");
    const char* type = tavo_json_str(req, "type");
    bool ok = filter != nullptr && filter[0] != '\0' && type != nullptr;
    cjson_ptr ans(cJSON_CreateObject());
    cJSON_AddNumberToObject(ans.get(), "r", ok ? 0 : 2);
    cJSON_AddStringToObject(ans.get(), "cmd", select ? "select" : "sub");
    cJSON_AddStringToObject(ans.get(), "topicFilter", filter != nullptr ? filter : "");
    say("%s %s: %s\n", select ? "select" : "sub", filter != nullptr ? filter : "(none)", ok ? "ok" : "refused");
    if (!ok) {
      reply(c, ans.get());
      if (select) c->close_after = true;
      return;
    }
    if (select) {
      int subscribers = 0;
      for (const auto& other : clients_)
        for (const auto& f : other->filters)
          if (f == filter) subscribers++;
      cJSON_AddNumberToObject(ans.get(), "subscribers", subscribers);
      cJSON* retained = cJSON_AddArrayToObject(ans.get(), "retained");
      for (const auto& [topic, event] : retained_)
        if (tavo_broker_topic_match(filter, topic)) cJSON_AddItemToArray(retained, cJSON_Parse(event.c_str()));
      reply(c, ans.get());
      c->close_after = true;
      return;
    }
    // Repeated filters are kept. on_event stops at the first match per client, so a client still
    // gets each event once.
    c->filters.emplace_back(filter);
    reply(c, ans.get());
    // Retained events follow the "sub" answer, so the subscriber reads its confirmation first.
    for (const auto& [topic, event] : retained_)
      if (tavo_broker_topic_match(filter, topic)) deliver(c, topic, event);
  }

  // An event with "retain" true replaces the stored text for its topic; an event without it leaves
  // the stored one as it is. The publisher receives its own event only if one of its filters
  // matches.
  void on_event(const cJSON* event, const std::string& text) {
    std::string topic = tavo_json_str(event, "topic");
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(event, "retain"))) retained_[topic] = text;
    int delivered = 0;
    for (auto& c : clients_) {
      for (const auto& f : c->filters) {
        if (!tavo_broker_topic_match(f, topic)) continue;
        deliver(c.get(), topic, text);
        delivered++;
        break;  // once per subscriber, however many of its filters match
      }
    }
    say("event %s (%zu bytes) to %d subscriber(s)\n", topic.c_str(), text.size(), delivered);
  }

  // One event to one subscriber, in one write: {"cmd":"data","topic":..,"data":<event>}.
  void deliver(client_t* c, const std::string& topic, const std::string& event) {
    cjson_ptr out(cJSON_CreateObject());
    cJSON_AddStringToObject(out.get(), "cmd", "data");
    cJSON_AddStringToObject(out.get(), "topic", topic.c_str());
    cJSON_AddItemToObject(out.get(), "data", cJSON_Parse(event.c_str()));
    reply(c, out.get());
  }

  bool quiet_;
  std::vector<std::unique_ptr<client_t>> clients_;
  std::map<std::string, std::string> retained_;
};

}  // namespace

// Blocks in the broker's loop until stop is set; the return value is serve's.
int tavo_broker_serve(const std::string& socket_path, const std::atomic<bool>* stop, bool quiet) {
  broker_t broker(quiet);
  return broker.serve(socket_path, stop);
}

std::string tavo_broker_socket(const std::string& root) { return root + UDS_BROKER_PATH; }

// Compares level by level. Example: "a/+/c" matches "a/b/c" because "+" takes "b" and both end
// together. "a/b" fails against "a/b/c" because the filter ends first. "a/#" matches "a/b/c" at
// the final "#", and it also matches "a" through the last return.
bool tavo_broker_topic_match(const std::string& filter, const std::string& topic) {
  std::size_t f = 0;
  std::size_t t = 0;
  for (;;) {
    std::size_t fe = filter.find('/', f);
    std::size_t te = topic.find('/', t);
    std::string flevel = filter.substr(f, fe == std::string::npos ? std::string::npos : fe - f);
    if (flevel == "#" && fe == std::string::npos) return true;
    if (t == std::string::npos) return false;
    std::string tlevel = topic.substr(t, te == std::string::npos ? std::string::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    if (fe == std::string::npos || te == std::string::npos) {
      if (fe == std::string::npos && te == std::string::npos) return true;
      // "a/#" also matches "a" itself.
      return te == std::string::npos && filter.compare(fe + 1, std::string::npos, "#") == 0;
    }
    f = fe + 1;
    t = te + 1;
  }
}

// Fire and forget: nothing from the broker is read. True only when the connection and the whole
// write succeed.
bool tavo_broker_send(const std::string& socket_path, const std::string& text) {
  int fd = connect_to(socket_path);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  close(fd);
  return ok;
}

// Returns true at once when a child is already known. The child appends its output and errors to
// <root>/sim/broker.out and exits 127 if exec fails. The parent tries to connect up to 500 times,
// 10 ms apart. It returns false if the child exits first (pid_ reset) or if time runs out; in that
// case pid_ is kept, so stop can still reap the child.
bool tavo_broker_process::start() {
  if (pid_ > 0) return true;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    std::string log = root_ + "/sim/broker.out";
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execl(binary_.c_str(), binary_.c_str(), "--root", root_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500; i++) {
    int fd = connect_to(tavo_broker_socket(root_));
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    usleep(10000);
  }
  return false;
}

// Sends sig, then blocks until the child has exited.
void tavo_broker_process::reap(int sig) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void tavo_broker_process::kill_hard() { reap(SIGKILL); }
void tavo_broker_process::stop() { reap(SIGTERM); }
