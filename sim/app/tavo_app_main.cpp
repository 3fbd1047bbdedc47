// tavo_app: sends one packet to the host as the phone app or a sub-device
// would, and prints each reply as one line of JSON; or, with --sync, plays
// the app's side of a whole synchronisation session.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/tavo_log.h"
#include "tavo_app_client.h"
#include "tavo_app_file.h"
#include "tavo_app_sync.h"

namespace {

const char kUsage[] =
    "usage: tavo_app [options] BODY\n"
    "       tavo_app --sync [--devices N] [--mid MID] [--rooms N] [--page N] [--push TYPE] [options]\n"
    "  --udp              send over UDP to the host's port 5000 (default)\n"
    "  --tcp              send over a TCP link to the host's port 1813\n"
    "  --host ADDR        host address (default 127.0.0.1)\n"
    "  --port N           host port (default 5000, or 1813 with --tcp)\n"
    "  --src ADDR         local address to send from (default any)\n"
    "  --src-port N       local UDP port to send from (default any)\n"
    "  --as-device        send from UDP port 5001, as a UDP sub-device does\n"
    "  --key KEY          encrypt the body with this private key (\"i\":0)\n"
    "  --default-key      encrypt the body with the default key (\"i\":1, default)\n"
    "  --plain            put the body in the envelope unencrypted (\"i\":2)\n"
    "  --raw              no envelope: send BODY as it stands\n"
    "  --cid MAC          sender MAC (default miniApp)\n"
    "  --tcid MAC         target MAC (default empty: any host)\n"
    "  --msgid N          message id (default 1)\n"
    "  --no-msgid         leave \"msgId\" out\n"
    "  --wait MS          how long to wait for replies (default 2000)\n"
    "  --count N          replies to wait for (default 1; 0: all until --wait ends)\n"
    "Synchronisation session (--sync): bind as \"miniApp\" announcing N devices,\n"
    "push them in pages, push the rooms, then with --push let the host push its\n"
    "devices of class TYPE back and acknowledge each page; every packet of the\n"
    "host is printed, a summary line goes to standard error.\n"
    "  --devices N        made-up devices to push (default 25)\n"
    "  --mid MID          their model id (default 70205)\n"
    "  --rooms N          made-up rooms to push (default 3)\n"
    "  --page N           elements per page (default 10)\n"
    "  --push TYPE        class the host pushes back (0 bus devices, 1 CAN,\n"
    "                     2 RS-485, 3 UDP devices, ...; default none)\n"
    "File channel: tavo_app [--host ADDR] --file archive PATH | scene PATH |\n"
    "                     config-write ORDER TEXT | config-read ORDER\n"
    "Exit status: 0 when COUNT replies arrived, 1 when fewer did, 2 on a usage\n"
    "or connection error.\n";

// Accepts only a whole base-10 number within [min, max]. "12x" and "" fail the end check, and
// "65536" fails as a port. *out is set only on success.
bool number(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Always uses UDP, whatever --tcp says, and binds any free local port because no source port is
// passed. A port of -1 means no --port was given and picks 5000. Host packets go to standard
// output as JSON lines and the summary goes to standard error, so the two can be read apart.
int sync_session(const std::string& host, long port, const std::string& src, long wait_ms, long devices,
                 const std::string& mid, long rooms, long page, long push) {
  auto client = tavo_app::Client::udp(host, static_cast<uint16_t>(port < 0 ? tavo_app::kHostUdpPort : port), src);
  if (!client) {
    fprintf(stderr, "tavo_app: cannot reach %s from %s\n", host.c_str(), src.c_str());
    return 2;
  }
  tavo_app::SyncScript script;
  // The same room count is given to both lists, so each device's roomId names a room that is also
  // pushed.
  script.devices = tavo_app::sync_devices_make(static_cast<unsigned>(devices), mid, static_cast<unsigned>(rooms));
  script.rooms = tavo_app::sync_rooms_make(static_cast<unsigned>(rooms));
  script.page = static_cast<unsigned>(page);
  script.push_type = static_cast<int>(push);
  script.wait_ms = static_cast<int>(wait_ms);
  tavo_app::SyncResult r = tavo_app::run_sync_session(*client, script, [](const tavo_app::Reply& reply) {
    printf("%s\n", reply.to_json().c_str());
    fflush(stdout);
  });
  fprintf(stderr, "sync: %s; device pages answered %zu, syncDone sum %ld, room pages answered %zu", r.ok ? "ok" : r.error.c_str(),
          r.page_answers.size(), r.sync_done_sum, r.room_answers.size());
  if (push >= 0) fprintf(stderr, ", host pushed %zu of %ld devices in %d pages", r.pushed.size(), r.push_sum, r.pushed_pages);
  fprintf(stderr, "\n");
  // Status 1 means the host was reached but a step failed; the reason is in the summary line.
  return r.ok ? 0 : 1;
}

// The file channel (TCP 13140): tavo_app --file archive|scene|config-write|config-read ARG [TEXT].
// archive PATH uploads PATH as "70503.tar.gz"; scene PATH hands over the
// package in PATH; config-write ORDER TEXT and config-read ORDER. Every answer
// of the host is printed as one line.
int file_session(const std::string& host, int argc, char** argv, int at) {
  // The mode and its first argument are the words after --file. A missing argument and a failed
  // connection both give status 2, and the connection is retried for up to 5 seconds.
  const std::string what = at < argc ? argv[at] : "", arg = at + 1 < argc ? argv[at + 1] : "";
  tavo_app::FileChannel channel;
  if (arg.empty() || !channel.connect(host)) {
    fprintf(stderr, "tavo_app: --file needs a mode and an argument, and a host on port 13140\n");
    return 2;
  }
  // Reads a whole file in binary. A path that cannot be opened gives an empty text.
  auto slurp = [](const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      char buf[4096];
      for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      fclose(f);
    }
    return text;
  };
  std::optional<std::string> answer;
  // An unknown mode leaves answer empty, so the run ends with status 1 and nothing is sent.
  // config-write without TEXT writes an empty text.
  if (what == "archive") answer = channel.upload_archive(slurp(arg));
  else if (what == "scene") answer = channel.push_scene(slurp(arg), "app-1");
  else if (what == "config-write") answer = channel.config_write(arg, at + 2 < argc ? argv[at + 2] : "");
  else if (what == "config-read") answer = channel.config_read(arg);
  if (answer) printf("%s\n", answer->c_str());
  return answer ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Library warnings would mix with the JSON lines on standard output.
  tavo_log_level_set(TAVO_LOG_NONE);
  // A --file followed by at least one word takes over before the other options are parsed. Its
  // host is read only from a leading --host ADDR pair, otherwise the loopback address is used, and
  // the remaining options are not looked at.
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "--file") == 0) return file_session(i > 1 && strcmp(argv[1], "--host") == 0 ? argv[2] : "127.0.0.1", argc, argv, i + 1);
  }
  bool tcp = false;
  std::string host = "127.0.0.1";
  long port = -1;
  std::string src = "0.0.0.0";
  long src_port = 0;
  long wait_ms = 2000;
  long count = 1;
  tavo_app::Envelope env;
  const char* body = nullptr;
  bool sync = false;
  // A push of -1 means --push was not given, and the session then skips the host's push-back
  // phase.
  long devices = 25, rooms = 3, page = 10, push = -1;
  std::string mid = "70205";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    // need() exits with status 2 on a bad or missing value, otherwise it steps past the value
    // word. In the comma expressions below it runs first, so an assignment such as `host = v` is
    // reached only when v is present and valid.
    auto need = [&](bool ok) {
      if (!ok) {
        fprintf(stderr, "tavo_app: bad or missing value for %s\n%s", a.c_str(), kUsage);
        exit(2);
      }
      i++;
    };
    long n = 0;
    if (a == "--udp") tcp = false;
    else if (a == "--tcp") tcp = true;
    else if (a == "--host") need(v != nullptr), host = v;
    else if (a == "--port") need(v != nullptr && number(v, 1, 65535, &port));
    else if (a == "--src") need(v != nullptr), src = v;
    else if (a == "--src-port") need(v != nullptr && number(v, 0, 65535, &src_port));
    else if (a == "--as-device") src_port = tavo_app::kDeviceUdpPort;
    else if (a == "--key") need(v != nullptr && strlen(v) == 16), env.key = v, env.key_type = 0;
    else if (a == "--default-key") env.key_type = 1;
    else if (a == "--plain") env.key_type = 2;
    else if (a == "--raw") env.enveloped = false;
    else if (a == "--cid") need(v != nullptr), env.cid = v;
    else if (a == "--tcid") need(v != nullptr), env.tcid = v;
    else if (a == "--msgid") need(v != nullptr && number(v, 0, 0xffffffffL, &n)), env.msg_id = n;
    else if (a == "--no-msgid") env.with_msg_id = false;
    else if (a == "--wait") need(v != nullptr && number(v, 0, 3600000, &wait_ms));
    else if (a == "--count") need(v != nullptr && number(v, 0, 100000, &count));
    else if (a == "--sync") sync = true;
    else if (a == "--devices") need(v != nullptr && number(v, 0, 999, &devices));
    else if (a == "--mid") need(v != nullptr), mid = v;
    else if (a == "--rooms") need(v != nullptr && number(v, 0, 1000, &rooms));
    else if (a == "--page") need(v != nullptr && number(v, 1, 100, &page));
    else if (a == "--push") need(v != nullptr && number(v, 0, 70, &push));
    else if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a.rfind("--", 0) != 0 && body == nullptr) body = argv[i];
    else {
      // Reached by any unknown option, and also by a second word that is not an option, since only
      // the first such word becomes BODY.
      fprintf(stderr, "tavo_app: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // --sync ignores BODY, --tcp, --src-port, --count and the envelope options. Only host, port,
  // source address, wait time and the session options are used.
  if (sync) return sync_session(host, port, src, wait_ms, devices, mid, rooms, page, push);
  if (body == nullptr) {
    fputs(kUsage, stderr);
    return 2;
  }
  // The default port follows the transport: 1813 with --tcp, 5000 otherwise.
  if (port < 0) port = tcp ? tavo_app::kHostTcpPort : tavo_app::kHostUdpPort;
  auto client = tcp ? tavo_app::Client::tcp(host, static_cast<uint16_t>(port), src)
                    : tavo_app::Client::udp(host, static_cast<uint16_t>(port), src, static_cast<uint16_t>(src_port));
  if (!client) {
    fprintf(stderr, "tavo_app: cannot reach %s:%ld from %s\n", host.c_str(), port, src.c_str());
    return 2;
  }
  // Fails both when the envelope cannot be encrypted and when the send itself fails; in either
  // case no reply is awaited.
  if (client->send(body, env) != 0) {
    fprintf(stderr, "tavo_app: the packet could not be built or sent\n");
    return 2;
  }
  long got = 0;
  // One deadline covers all replies, so --wait bounds the whole wait rather than each reply. With
  // --count 0 the loop ends only at the deadline or when receive returns nothing.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (count == 0 || got < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) break;
    // Replies are opened with the same private key the packet was sent with.
    auto reply = client->receive(static_cast<int>(left.count()), env.key);
    if (!reply) break;
    printf("%s\n", reply->to_json().c_str());
    fflush(stdout);
    got++;
  }
  // With --count 0, got >= 0 always holds, so the status is 0 however many replies came.
  return got >= count ? 0 : 1;
}
