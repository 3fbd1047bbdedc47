#pragma once
// The simulated board's Unix-domain event broker: the server (run by the
// tavo_broker command) and what the tests need around it (start it as its own
// process, kill it, write to it as a peer does).
#include <atomic>
#include <string>
#include <sys/types.h>

// Serves the broker on a Unix-domain stream socket at socket_path until
// *stop becomes true. Prints one line per request or event to stdout unless
// quiet. Returns 0, or -1 when the socket cannot be set up.
int tavo_broker_serve(const std::string& socket_path, const std::atomic<bool>* stop, bool quiet);

// The broker's socket on a board root.
std::string tavo_broker_socket(const std::string& root);

// Topic filter matching: "+" stands for one level, a final "#" for the rest.
bool tavo_broker_topic_match(const std::string& filter, const std::string& topic);

// Connects to the socket, writes the text in one write and closes, as a
// sibling process publishing one event does. False when it cannot.
bool tavo_broker_send(const std::string& socket_path, const std::string& text);

// The tavo_broker command running as a child process on a board root.
class tavo_broker_process {
 public:
  tavo_broker_process(std::string binary, std::string root) : binary_(std::move(binary)), root_(std::move(root)) {}
  ~tavo_broker_process() { stop(); }
  tavo_broker_process(const tavo_broker_process&) = delete;
  tavo_broker_process& operator=(const tavo_broker_process&) = delete;

  // Starts it and waits (up to 5 s) until its socket takes connections.
  bool start();
  // SIGKILL: the socket file stays behind, as after a crash.
  void kill_hard();
  // SIGTERM and wait.
  void stop();
  pid_t pid() const { return pid_; }

 private:
  void reap(int sig);
  std::string binary_;
  std::string root_;
  pid_t pid_ = -1;
};
