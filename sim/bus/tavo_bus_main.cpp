// tavo_bus: watch and feed the board's local MQTT bus. See README.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "tavo_bus_client.h"

namespace {

// Bad usage exits with 2, unlike broker or parameter-file failures, which exit with 1.
int usage() {
  fprintf(stderr,
          "usage: tavo_bus sub [--count N] [--timeout S] FILTER...\n"
          "       tavo_bus pub [-i 0|1|2] [--cid MAC] [--tcid MAC] [--retain] [--raw] [--id ID [--keep-session]]\n"
          "                    TOPIC PAYLOAD\n"
          "The board root is taken from TAVO_ROOT.\n");
  return 2;
}

// Polled by run_sub between waits of at most 200 ms. Ctrl-C therefore ends the loop quickly, and
// Client's destructor disconnects.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// One line per message: topic, how it was delivered, which key opened it and
// the payload.
void print_message(const tavo_bus::Message& m, const tavo_bus::Login& login) {
  // Every key of the Login is tried. When none opens the envelope, the line carries key "none" and
  // the raw payload.
  tavo_bus::Opened o = tavo_bus::open_envelope(m.payload, login);
  cjson_ptr line(cJSON_CreateObject());
  cJSON_AddStringToObject(line.get(), "topic", m.topic.c_str());
  if (m.retained) cJSON_AddBoolToObject(line.get(), "retained", 1);
  cJSON_AddNumberToObject(line.get(), "qos", m.qos);
  if (o.ok) {
    cJSON_AddStringToObject(line.get(), "key", o.key.c_str());
    cJSON_AddNumberToObject(line.get(), "i", o.i);
    cJSON_AddStringToObject(line.get(), "cid", o.cid.c_str());
    // The payload is embedded as a JSON value, not a string, and the line object takes ownership
    // of body. Text that does not parse leaves out "payload".
    cJSON* body = cJSON_Parse(o.payload.c_str());
    if (body != nullptr) cJSON_AddItemToObject(line.get(), "payload", body);
  } else {
    cJSON_AddStringToObject(line.get(), "key", "none");
    cJSON_AddStringToObject(line.get(), "raw", m.payload.c_str());
  }
  printf("%s\n", tavo_json_print(line.get()).c_str());
  fflush(stdout);
}

int run_sub(const tavo_bus::Login& login, int argc, char** argv) {
  long count = -1;
  long timeout_s = -1;
  std::vector<std::string> filters;
  for (int k = 0; k < argc; ++k) {
    // atol gives 0 for a non-number, and --count 0 then ends at once with 0. Any word that is not
    // an option becomes a filter, including an option given without its value.
    if (strcmp(argv[k], "--count") == 0 && k + 1 < argc) count = atol(argv[++k]);
    else if (strcmp(argv[k], "--timeout") == 0 && k + 1 < argc) timeout_s = atol(argv[++k]);
    else filters.emplace_back(argv[k]);
  }
  if (filters.empty()) return usage();
  tavo_bus::Client client(login, "tavo_bus_sub_" + std::to_string(getpid()));
  if (!client.connect() || !client.subscribe(filters)) {
    fprintf(stderr, "tavo_bus: cannot subscribe on the board's broker\n");
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // Idle time since the last message, reset by each message. For example, --timeout 3 exits with 1
  // after 15 empty waits of 200 ms in a row.
  long waited_ms = 0;
  for (long seen = 0; !g_stop && (count < 0 || seen < count);) {
    tavo_bus::Message m;
    if (client.next(&m, 200)) {
      print_message(m, login);
      ++seen;
      waited_ms = 0;
    } else if (timeout_s >= 0 && (waited_ms += 200) >= timeout_s * 1000) {
      return 1;
    }
  }
  // Reaching the count or receiving a signal ends with 0; only the idle time-out ends with 1.
  return 0;
}

int run_pub(const tavo_bus::Login& login, int argc, char** argv) {
  int i = 0;
  bool retain = false;
  bool raw = false;
  bool keep_session = false;
  std::string id = "tavo_bus_pub_" + std::to_string(getpid());
  std::string cid;
  std::string tcid;
  std::vector<std::string> rest;
  for (int k = 0; k < argc; ++k) {
    // A non-numeric -i reads as 0, which selects the random or home key.
    if (strcmp(argv[k], "-i") == 0 && k + 1 < argc) i = atoi(argv[++k]);
    else if (strcmp(argv[k], "--cid") == 0 && k + 1 < argc) cid = argv[++k];
    else if (strcmp(argv[k], "--tcid") == 0 && k + 1 < argc) tcid = argv[++k];
    else if (strcmp(argv[k], "--retain") == 0) retain = true;
    else if (strcmp(argv[k], "--raw") == 0) raw = true;
    else if (strcmp(argv[k], "--id") == 0 && k + 1 < argc) id = argv[++k];
    else if (strcmp(argv[k], "--keep-session") == 0) keep_session = true;
    else rest.emplace_back(argv[k]);
  }
  if (rest.size() != 2) return usage();
  // --raw sends PAYLOAD unchanged, skipping the envelope and the selector check.
  std::string text = raw ? rest[1] : tavo_bus::build_envelope(rest[1], i, cid, tcid, login);
  if (text.empty() && !raw) {
    fprintf(stderr, "tavo_bus: key selector must be 0, 1 or 2\n");
    return 2;
  }
  tavo_bus::Client client(login, id);
  // --keep-session connects with clean false, so the broker keeps the session of --id. Publishing
  // always uses QoS 2.
  if (!client.connect(5000, !keep_session) || !client.publish(rest[0], text, 2, retain)) {
    fprintf(stderr, "tavo_bus: publish failed\n");
    return 1;
  }
  // The exact text published is printed, including the built envelope.
  printf("%s\n", text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Keys that do not open an envelope are expected here; only the verdict
  // is printed.
  tavo_log_level_set(TAVO_LOG_NONE);
  tavo_bus::Login login;
  std::string err;
  if (!tavo_bus::login_load(&login, &err)) {
    fprintf(stderr, "tavo_bus: %s\n", err.c_str());
    return 1;
  }
  // The subcommand's handler gets only the arguments after the subcommand's name.
  if (strcmp(argv[1], "sub") == 0) return run_sub(login, argc - 2, argv + 2);
  if (strcmp(argv[1], "pub") == 0) return run_pub(login, argc - 2, argv + 2);
  return usage();
}
