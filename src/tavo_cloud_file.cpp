/*
 * Runs the app's file channel, a TCP server that gives each accepted connection its own thread.
 * Every connection starts in text mode: a "SoUpdate" announcement switches it to receiving an
 * archive into a private temporary file, which is renamed into place when complete; a
 * "sceneSinglepushLen" announcement switches it to collecting a scene package in memory, which is
 * published to the scene service. The answer to a scene package comes back through the subscriber
 * threads into g_tcp_json. Any other text is gathered until a newline and handled as a
 * "configStatus" read or write, whose reply is sent back as the acknowledgement.
 */
#include "tavo_cloud_file.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/tavo_data_tool.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_thread.h"
#include "platform/tavo_board.h"
#include "tavo_info.h"
#include "tavo_socket.h"
#include "utils/ovela_rudal/src/tavo_event.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadSize = 1024;
constexpr int kAckAttempts = 20;
constexpr int kServerAttempts = 60;
constexpr int kOpenAttempts = 20;
constexpr std::size_t kNameMax = 63;
constexpr std::size_t kOrderIdMax = 64;

// Connection threads check g_connections against TAVO_FILE_CONNECTIONS_MAX; the server raises it
// before starting a thread and the thread lowers it when it ends.
tavo_thread_group g_server_threads;
tavo_thread_group g_conn_threads;
std::atomic<int> g_connections{0};

// The scene service's latest answer (create or delete) for the package being
// finished. A leaf lock.
std::mutex g_scene_mutex;
// Cleared by handle_scene_pack before each publication, overwritten by each answer, and emptied by
// scene_result_wait when taken, so an earlier answer is never reported for a later package.
std::string g_tcp_json;
tavo_thread_group g_scene_threads;

// Multiplying before dividing keeps millisecond resolution: 250 ticks at 100 ticks per second give
// 2500 ms.
long board_ms() { return tavo_clock_ticks() * 1000 / tavo_clock_ticks_per_second(); }

// The latest answer replaces any one not yet taken; a message without an answer body changes
// nothing.
void scene_answer_keep(const char* text, int) {
  cjson_ptr msg = tavo_json_parse(text);
  const cJSON* plaintext = event_msg_answer_body(msg.get());
  if (plaintext == nullptr) return;
  std::lock_guard<std::mutex> lock(g_scene_mutex);
  g_tcp_json = tavo_json_print(plaintext);
}

// Follows one answer topic for the life of the channel; a broker that is
// not up yet, or went away, is tried again a second later.
void* scene_answers_task(void* topic) {
  while (!g_scene_threads.stopping()) {
    event_subscribe("host", static_cast<const char*>(topic), scene_answer_keep, nullptr);
    g_scene_threads.pause(1000);
  }
  return nullptr;
}

// The scene service's answer, polled every 500 ms of board time for at most
// the scene wait; empty when none came.
std::string scene_result_wait() {
  // The deadline uses board time, so the wait is measured against the same clock as the idle
  // checks of the connection threads.
  const long deadline = board_ms() + TAVO_FILE_SCENE_WAIT_SECONDS * 1000L;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_scene_mutex);
      if (!g_tcp_json.empty()) return std::exchange(g_tcp_json, std::string());
    }
    const long left = deadline - board_ms();
    if (left <= 0 || g_conn_threads.stopping()) return {};
    // The last sleep is cut to what is left: with 200 ms left it sleeps 200 ms, and the next pass
    // returns empty unless an answer came.
    tavo_clock_sleep_ms(std::min(500L, left));
  }
}

// The value of name selects the mode: TAVO_FILE_SO_NAME means archive bytes, "scenepush" means
// scene package bytes, and empty means text.
struct connection {
  int fd = -1;
  // The transfer under way: the archive's announced name, or "scenepush".
  std::string name;
  long size = 0;
  long received = 0;
  FILE* file = nullptr;
  std::string temp_path;
  std::string package;  // scene package text
  std::string request_id;
  std::string pieces;   // text pieces not yet parsed
};

// Every acknowledgement: up to 20 attempts one second apart.
bool ack_send(connection& c, const std::string& text) {
  for (int attempt = 0; attempt < kAckAttempts; ++attempt) {
    // A partial send counts as a failure, and the whole text is sent again on the next attempt.
    if (tavo_socket_send(c.fd, text.data(), text.size()) == static_cast<int>(text.size())) return true;
    // When the pause returns false, the attempts end at once without the warning.
    if (!g_conn_threads.pause(1000)) return false;
  }
  TAVO_LOGW("ack %s not sent after %d attempts, connection ends\n", text.c_str(), kAckAttempts);
  return false;
}

// A private file per connection beside the archive's name: two uploads at
// once never write one file, and the name appears only when complete.
bool open_gzfile(connection& c) {
  const std::string dir = tavo_path(TAVO_FILE_SO_DIR);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // The directory is created again on each attempt, so a folder removed between attempts is
    // restored.
    create_directories(dir.c_str());
    std::string path = dir + "/." TAVO_FILE_SO_NAME ".XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd >= 0) {
      c.file = fdopen(fd, "wb");
      if (c.file != nullptr) {
        c.temp_path = path;
        return true;
      }
      // When fdopen fails, the descriptor is closed and the file removed, so no unnamed temporary
      // file stays behind.
      close(fd);
      unlink(path.c_str());
    }
    if (!g_conn_threads.pause(1000)) break;
  }
  TAVO_LOGW("%s can not be opened\n", TAVO_FILE_SO_NAME);
  return false;
}

// The socket and any pending text pieces survive; keep_file is true only after the rename, when
// the temporary name no longer exists.
void transfer_clear(connection& c, bool keep_file) {
  if (c.file != nullptr) fclose(c.file);
  c.file = nullptr;
  if (!keep_file && !c.temp_path.empty()) unlink(c.temp_path.c_str());
  c.temp_path.clear();
  c.name.clear();
  c.size = c.received = 0;
  c.package.clear();
  c.package.shrink_to_fit();
  c.request_id.clear();
}

bool archive_bytes(connection& c, const char* data, std::size_t len) {
  // The file is opened only when the first archive bytes arrive.
  if (c.file == nullptr && !open_gzfile(c)) return false;
  // Bytes beyond the announced size are dropped: with size 3000, 2500 received and a 1024-byte
  // read, 500 are written and 524 discarded.
  const long want = std::min<long>(static_cast<long>(len), c.size - c.received);
  if (want < static_cast<long>(len)) TAVO_LOGI("TCP Sticking treatment\n");
  const bool ok = fwrite(data, 1, static_cast<std::size_t>(want), c.file) == static_cast<std::size_t>(want);
  c.received += want;
  // A failed write ends the transfer with finish 0; the connection goes on in text mode if that
  // acknowledgement is sent.
  if (!ok) {
    TAVO_LOGW("write %s failed\n", c.temp_path.c_str());
    const std::string name = c.name;
    transfer_clear(c, false);
    return ack_send(c, accept_finish_response(name.c_str(), 0));
  }
  if (c.received < c.size) return true;
  const std::string name = c.name;
  const bool closed = fclose(c.file) == 0;
  c.file = nullptr;
  const std::string final_path = tavo_path(TAVO_FILE_SO_DIR "/" TAVO_FILE_SO_NAME);
  // finish is 1 only when both the close and the rename succeed; otherwise the temporary file is
  // removed.
  const bool stored = closed && rename(c.temp_path.c_str(), final_path.c_str()) == 0;
  transfer_clear(c, stored);
  return ack_send(c, accept_finish_response(name.c_str(), stored ? 1 : 0));
}

bool scene_bytes(connection& c, const char* data, std::size_t len) {
  // The same cap as for archives: bytes past the announced size are not appended.
  const std::size_t want = std::min(len, static_cast<std::size_t>(c.size) - c.package.size());
  c.package.append(data, want);
  if (c.package.size() < static_cast<std::size_t>(c.size)) return true;
  const int ret = handle_scene_pack(c.package.c_str()) == 0 ? 200 : 500;
  // The answer is waited for only when publication succeeded, and the result is 200 only if an
  // answer arrived within the scene wait.
  std::string result = ret == 200 ? scene_result_wait() : std::string();
  const std::string id = c.request_id;
  transfer_clear(c, false);
  return ack_send(c, accept_scene_finish_response(ret == 200 && !result.empty() ? 200 : 500, id.c_str(), result));
}

bool pieces_handle(connection& c) {
  if (c.pieces.empty()) return true;
  std::string text;
  // Swapping first empties the buffer, so the text is handled once even if the acknowledgement
  // fails.
  text.swap(c.pieces);
  const std::string reply = file_channel_text_handle(text.c_str());
  // An empty reply sends nothing and keeps the connection.
  return reply.empty() || ack_send(c, reply);
}

// One read's bytes outside a transfer: an announcement, or a text piece.
bool text_bytes(connection& c, const char* data, std::size_t len) {
  // Announcements are looked for only at the start of a text; reads that follow a piece without a
  // newline are appended without being checked.
  if (c.pieces.empty()) {
    const std::string chunk(data, len);
    char* first = nullptr;
    const char* cursor = chunk.c_str();
    get_json_item_iter_str(&cursor, &first);
    std::unique_ptr<char, decltype(&free)> object(first, free);
    // The cursor stands just past the object's closing brace.
    const std::size_t rest = object ? static_cast<std::size_t>(cursor - chunk.c_str()) : 0;
    std::string name;
    long size = 0;
    bool accepted = false;
    if (object && is_soupdate_packet_and_handle(object.get(), &name, &size, &accepted)) {
      if (!ack_send(c, soupdate_replay_json(accepted ? 200 : 500))) return false;
      // A refused archive leaves the connection in text mode, and the bytes after the announcement
      // are dropped.
      if (!accepted) return true;
      transfer_clear(c, false);
      c.name = name;
      c.size = size;
      // Bytes that arrived with the announcement are the archive's first.
      return rest >= len || archive_bytes(c, data + rest, len - rest);
    }
    std::string id;
    if (object && is_scene_plush_json(object.get(), &size, &id)) {
      // A missing or non-whole size comes back as -1 and fails this check, as does anything above
      // TAVO_FILE_TEXT_MAX.
      const bool ok = size > 0 && size <= static_cast<long>(TAVO_FILE_TEXT_MAX);
      if (!ok) TAVO_LOGW("scene package of %ld bytes refused\n", size);
      if (!ack_send(c, sceneplushLen_replay_json(ok ? 200 : 500, id.c_str()))) return false;
      if (!ok) return true;
      transfer_clear(c, false);
      c.name = "scenepush";
      c.size = size;
      c.request_id = id;
      c.package.reserve(static_cast<std::size_t>(size));
      return rest >= len || scene_bytes(c, data + rest, len - rest);
    }
  }
  // An overflow drops both the collected pieces and this read.
  if (c.pieces.size() + len > TAVO_FILE_TEXT_MAX) {
    TAVO_LOGW("text of more than %u bytes dropped\n", TAVO_FILE_TEXT_MAX);
    c.pieces.clear();
    return true;
  }
  c.pieces.append(data, len);
  // A newline anywhere in this read ends the text, and everything collected so far, including
  // bytes after the newline, is handled as one message.
  if (memchr(data, '\n', len) != nullptr) return pieces_handle(c);
  return true;
}

void* communication_thread(void* arg) {
  connection c;
  // The descriptor arrives cast into the thread argument by file_tcp_handle.
  c.fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  long last = board_ms();
  char buf[kReadSize];
  bool alive = true;
  while (alive && !g_conn_threads.stopping()) {
    // Polling the group's stop descriptor as well lets a stop wake the thread without waiting out
    // the 200 ms.
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {g_conn_threads.stop_fd(), POLLIN, 0}};
    const int ready = poll(fds, 2, 200);
    if (ready < 0 && errno != EINTR) {
      TAVO_LOGW("Error: %s\n", strerror(errno));
      break;
    }
    if (ready <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      // The idle actions run once per TAVO_FILE_IDLE_SECONDS of silence, because last is reset
      // below.
      if (board_ms() - last < TAVO_FILE_IDLE_SECONDS * 1000L) continue;
      last = board_ms();
      if (!c.pieces.empty()) {
        alive = pieces_handle(c);
      } else if (c.file != nullptr || (!c.name.empty() && c.name != "scenepush")) {
        const std::string name = c.name;
        TAVO_LOGW("%s transfer abandoned after %d s of silence\n", name.c_str(), TAVO_FILE_IDLE_SECONDS);
        transfer_clear(c, false);
        alive = ack_send(c, accept_finish_response(name.c_str(), 0));
      } else if (c.name == "scenepush") {
        transfer_clear(c, false);
      }
      continue;
    }
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // A closed or failed read still handles pending text before leaving; the reply may not reach
      // the peer.
      pieces_handle(c);
      break;
    }
    last = board_ms();
    const auto len = static_cast<std::size_t>(n);
    // During a scene transfer, a read that is itself a scene announcement is answered 200 again
    // and not appended to the package.
    if (c.name == TAVO_FILE_SO_NAME) alive = archive_bytes(c, buf, len);
    else if (c.name == "scenepush" && !is_scene_plush_json(std::string(buf, len).c_str(), nullptr, nullptr))
      alive = scene_bytes(c, buf, len);
    else if (c.name == "scenepush") alive = ack_send(c, sceneplushLen_replay_json(200, c.request_id.c_str()));
    else alive = text_bytes(c, buf, len);
  }
  transfer_clear(c, false);
  tavo_socket_close(c.fd);
  --g_connections;
  return nullptr;
}

void* file_tcp_handle(void*) {
  int server = -1;
  for (int failures = 0; server < 0 && !g_server_threads.stopping(); ++failures) {
    server = tavo_socket_tcp_server_create(TAVO_FILE_TCP_PORT, TAVO_FILE_TCP_BACKLOG);
    if (server >= 0) break;
    // On the 60th failure in a row the board is rebooted; the loop then keeps trying once a
    // second.
    if (failures + 1 == kServerAttempts) tavo_reboot();
    g_server_threads.pause(1000);
  }
  while (server >= 0 && !g_server_threads.stopping()) {
    pollfd fds[2] = {{server, POLLIN, 0}, {g_server_threads.stop_fd(), POLLIN, 0}};
    // The one-second timeout lets the loop see a stop even when nothing connects.
    if (poll(fds, 2, 1000) <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept(server, nullptr, nullptr);
    if (fd < 0) {
      g_server_threads.pause(1000);
      continue;
    }
    // Connections over the limit are closed at once, without any reply.
    if (g_connections.load() >= TAVO_FILE_CONNECTIONS_MAX) {
      TAVO_LOGW("file channel: %d connections served already, one refused\n", TAVO_FILE_CONNECTIONS_MAX);
      close(fd);
      continue;
    }
    tavo_socket_keepalive(fd, 3, 1, 2);
    // The count is raised before the thread starts and lowered again if it does not start, so it
    // matches the threads running.
    ++g_connections;
    if (g_conn_threads.start(communication_thread, "miniApp_tcp_communication_thread",
                             reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0) {
      --g_connections;
      close(fd);
    }
  }
  if (server >= 0) close(server);
  return nullptr;
}

}  // namespace

std::string soupdate_replay_json(int ret) {
  return R"({"t":"SoUpdateRet","ret":)" + std::to_string(ret) + "}";
}

std::string sceneplushLen_replay_json(int ret, const char* request_id) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "sceneSinglepushLenRet");
  cJSON_AddNumberToObject(obj.get(), "ret", ret);
  // A null request id is sent as an empty string.
  cJSON_AddStringToObject(obj.get(), "requestId", request_id != nullptr ? request_id : "");
  return tavo_json_print(obj.get());
}

std::string accept_finish_response(const char* name, int finish) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "finish");
  cJSON_AddStringToObject(obj.get(), "filename", name != nullptr ? name : "");
  // finish is 1 when the archive was stored under its final name, 0 when the transfer failed or
  // was abandoned.
  cJSON_AddNumberToObject(obj.get(), "finish", finish);
  return tavo_json_print(obj.get());
}

std::string accept_scene_finish_response(int ret, const char* request_id, const std::string& result) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "sceneSinglepushFinish");
  cJSON_AddNumberToObject(obj.get(), "ret", ret);
  cJSON_AddStringToObject(obj.get(), "requestId", request_id != nullptr ? request_id : "");
  // A result that is empty or not JSON leaves "res" out.
  cjson_ptr res = tavo_json_parse(result.c_str());
  if (res) cJSON_AddItemToObject(obj.get(), "res", res.release());
  return tavo_json_print(obj.get());
}

// Returns true for every "SoUpdate" message, accepted or not; name and size are filled only when
// the file name is TAVO_FILE_SO_NAME and filesize is a whole number from 1 to
// TAVO_FILE_ARCHIVE_MAX.
bool is_soupdate_packet_and_handle(const char* text, std::string* name, long* size, bool* accepted) {
  cjson_ptr msg = tavo_json_parse(text);
  const char* t = tavo_json_str(msg.get(), "t");
  if (t == nullptr || strcmp(t, "SoUpdate") != 0) return false;
  const char* filename = tavo_json_str(msg.get(), "filename");
  long long bytes = 0;
  const bool sized = tavo_json_member_whole(msg.get(), "filesize", 1, TAVO_FILE_ARCHIVE_MAX, &bytes);
  *accepted = filename != nullptr && strcmp(filename, TAVO_FILE_SO_NAME) == 0 && sized;
  if (!*accepted) {
    TAVO_LOGW("SoUpdate %s of %s bytes refused (name %s, at most %u bytes)\n", filename != nullptr ? filename : "",
              tavo_json_print(cJSON_GetObjectItemCaseSensitive(msg.get(), "filesize")).c_str(), TAVO_FILE_SO_NAME,
              TAVO_FILE_ARCHIVE_MAX);
    return true;
  }
  *name = std::string(filename).substr(0, kNameMax);
  *size = static_cast<long>(bytes);
  return true;
}

bool is_scene_plush_json(const char* text, long* size, std::string* request_id) {
  cjson_ptr msg = tavo_json_parse(text);
  const char* t = tavo_json_str(msg.get(), "t");
  if (t == nullptr || strcmp(t, "sceneSinglepushLen") != 0) return false;
  // With null outputs only the message type is checked, as the connection thread does for reads
  // during a scene transfer.
  if (size == nullptr || request_id == nullptr) return true;
  long long bytes = 0;
  *size = tavo_json_member_whole(msg.get(), "size", 0, 1e12, &bytes) ? static_cast<long>(bytes) : -1;
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(msg.get(), "requestId");
  *request_id = cJSON_IsString(id) ? id->valuestring : tavo_json_print(id);
  return true;
}

bool file_channel_order_id_valid(const char* id) {
  // Only 1 to 64 letters, digits, '_' or '-' pass, so "a/../b" is refused.
  if (id == nullptr || id[0] == '\0' || strlen(id) > kOrderIdMax) return false;
  for (const char* p = id; *p != '\0'; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-') return false;
  }
  return true;
}

std::string file_channel_text_handle(const char* text) {
  cjson_ptr msg = tavo_json_parse(text);
  if (!msg) {
    TAVO_LOGW("pack_json is NULL!!!\n");
    return {};
  }
  const char* t = tavo_json_str(msg.get(), "t");
  if (t == nullptr) {
    TAVO_LOGW("t_json is NULL!!!\n");
    return {};
  }
  // Texts of any other type are ignored and get no reply.
  if (strcmp(t, "configStatus") != 0) return {};
  const char* oper = tavo_json_str(msg.get(), "oper");
  const cJSON* id_item = cJSON_GetObjectItemCaseSensitive(msg.get(), "orderID");
  // A numeric order id is printed as text: 123 becomes "123".
  const std::string id = cJSON_IsString(id_item) ? id_item->valuestring : cJSON_IsNumber(id_item) ? tavo_json_print(id_item) : "";
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(msg.get(), "data");
  const std::string dir = tavo_path(TAVO_FILE_CONFIG_DIR);
  if (oper != nullptr && strcmp(oper, "w") == 0) {
    if (data == nullptr || id.empty()) {
      TAVO_LOGW("data or id json is null !!\n");
      return {};
    }
    // The order id names a file: it stays inside the data folder.
    if (!file_channel_order_id_valid(id.c_str())) {
      TAVO_LOGW("orderID %s refused\n", id.c_str());
      return {};
    }
    TAVO_LOGI("rm /data/domuso/data/configStatus_*\n");
    std::error_code ec;
    // With the error_code form, a missing folder gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().filename().string().rfind(TAVO_FILE_CONFIG_PREFIX "_", 0) == 0) fs::remove(entry.path(), ec);
    }
    const std::string value = cJSON_IsString(data) ? data->valuestring : tavo_json_print(data);
    const std::string path = dir + TAVO_FILE_CONFIG_PREFIX "_" + id;
    if (tavo_file_write_atomic(path, value.data(), value.size()) != 0) TAVO_LOGW("%s not written\n", path.c_str());
    // The acknowledgement is sent even when the write failed; only the log shows it.
    return R"({"t":"configStatusAck"})";
  }
  if (oper != nullptr && strcmp(oper, "r") == 0) {
    if (id.empty()) {
      TAVO_LOGW("id json is null !!\n");
      return {};
    }
    if (!file_channel_order_id_valid(id.c_str())) {
      TAVO_LOGW("orderID %s refused\n", id.c_str());
      return {};
    }
    char* saved = nullptr;
    const std::string path = dir + TAVO_FILE_CONFIG_PREFIX "_" + id;
    const bool have = tavo_file_read(path.c_str(), &saved) == 1;
    cjson_ptr obj(cJSON_CreateObject());
    // A missing or unreadable file gives an empty "data" rather than no reply.
    cJSON_AddStringToObject(obj.get(), "data", have ? saved : "");
    cJSON_AddStringToObject(obj.get(), "t", "configStatusAck");
    free(saved);
    return tavo_json_print(obj.get());
  }
  TAVO_LOGW("oper cmd [%s] is error!!\n", oper != nullptr ? oper : "");
  return {};
}

int handle_scene_pack(const char* text) {
  cjson_ptr pack = tavo_json_parse(text);
  long long oper = 0, type = 0;
  if (!cJSON_IsObject(pack.get()) || !tavo_json_member_whole(pack.get(), "oper", 0, 1, &oper) ||
      !tavo_json_member_whole(pack.get(), "type", 0, 1, &type)) {
    TAVO_LOGW("scene package without oper or type\n");
    return -1;
  }
  // oper 0 creates and 1 deletes, and type 0 selects interactive and 1 scene: oper 1 with type 0
  // publishes on "scene/delete/interactive".
  static const char* const kTopics[2][2] = {{"scene/create/interactive", "scene/create/scene"},
                                            {"scene/delete/interactive", "scene/delete/scene"}};
  cJSON* plaintext = cJSON_CreateObject();
  TAVO_CHECK_MALLOC(plaintext, sizeof(cJSON));
  const char* req = tavo_json_str(pack.get(), "requestId");
  // The request id is cut to 30 characters; a missing one becomes empty.
  cJSON_AddStringToObject(plaintext, "reqId", std::string(req != nullptr ? req : "").substr(0, 30).c_str());
  if (oper == 0) {
    const cJSON* scene = cJSON_GetObjectItemCaseSensitive(pack.get(), "scene");
    if (scene == nullptr) {
      cJSON_Delete(plaintext);
      return -1;
    }
    cJSON_AddItemToObject(plaintext, "data", cJSON_Duplicate(scene, 1));
  } else {
    long long scene_id = 0;
    if (!tavo_json_member_whole(pack.get(), "sceneid", INT32_MIN, INT32_MAX, &scene_id)) {
      cJSON_Delete(plaintext);
      return -1;
    }
    cJSON_AddNumberToObject(plaintext, "sceneId", static_cast<double>(scene_id));
  }
  {
    std::lock_guard<std::mutex> lock(g_scene_mutex);
    // Clearing before publishing makes any answer found afterwards belong to this package.
    g_tcp_json.clear();
  }
  cJSON* payload = event_msg_payload_aseemble(product_get_mac_str(), "", product_get_mid_str(), plaintext);
  cjson_ptr msg(event_msg_send_aseemble(0, kTopics[oper][type], payload, "host", "data", false));
  if (!msg) return -1;
  const std::string out = tavo_json_print(msg.get());
  event_brocker_init();
  return event_publish(out.c_str(), static_cast<int>(out.size())) == 0 ? 0 : -1;
}

int miniApp_file_tcp_thread_create() {
  // Only the first call starts the server; later calls return 0 without starting anything.
  if (!g_server_threads.claim()) return 0;
  if (g_server_threads.start(file_tcp_handle, "miniApp_file_tcp_handle") != 0) {
    // Resetting the claim lets a later call try the start again.
    g_server_threads.reset();
    return -1;
  }
  // The scene service's answers are followed before any package can ask.
  if (g_scene_threads.claim()) {
    g_scene_threads.start(scene_answers_task, "scene_file_answers", const_cast<char*>("scene/create/resp"));
    g_scene_threads.start(scene_answers_task, "scene_file_answers", const_cast<char*>("scene/delete/resp"));
  }
  return 0;
}
