// The lookups in the board's Redis: the room table and the members of a
// triggered scene, and the append-only file check at start.
#include "tavo_redis.h"

#include <hiredis/hiredis.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/tavo_data_tool.h"
#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "platform/tavo_board.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "tavo_request.h"

namespace {

// Lets a unique_ptr own a Redis context and free it with redisFree, so every early return in the
// connect and lookup paths closes the connection.
struct context_deleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using context_ptr = std::unique_ptr<redisContext, context_deleter>;

// Lets a unique_ptr own a reply and release it with freeReplyObject once the reply has been read.
struct reply_deleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using reply_ptr = std::unique_ptr<redisReply, reply_deleter>;

// Wraps redisvCommand and casts its untyped result to a reply; hiredis returns null when the
// context fails, and the callers test for that.
redisReply* command(redisContext* c, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  void* r = redisvCommand(c, fmt, ap);
  va_end(ap);
  return static_cast<redisReply*>(r);
}

// One scan step: EVAL of the script with the database, the cursor and the
// key pattern.
redisReply* scan_step(redisContext* c, const std::string& script, unsigned long cursor, const char* pattern) {
  // With numkeys 0, the script gets all three values as ARGV: database 0, the cursor and the key
  // pattern.
  return command(c, "EVAL %s 0 %lu %lu %s", script.c_str(), 0UL, cursor, pattern);
}

// Runs the scan over `pattern` from cursor 0, handing each step's JSON text
// to `step` until it returns true (found) or the cursor comes back to 0.
// 1 stopped by `step`, 0 complete, -1 failed part way.
template <typename Step>
int scan_all(redisContext* c, const std::string& script, const char* pattern, Step&& step) {
  // Starts at cursor 0, as SCAN does; the loop ends when the script hands cursor 0 back.
  unsigned long cursor = 0;
  do {
    redisReply* raw = scan_step(c, script, cursor, pattern);
    // check_reply has already freed an error reply, so the retry starts from a fresh reply; a
    // second failure gives up with -1.
    if (check_reply(raw) != 0) {
      usleep(TAVO_REDIS_RETRY_MS * 1000);
      raw = scan_step(c, script, cursor, pattern);
      if (check_reply(raw) != 0) return -1;
    }
    reply_ptr reply(raw);
    // Each step must answer a two-element array: the next cursor, then the step's JSON text.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
      TAVO_LOGW("Unexpected reply type: %d\n", reply->type);
      return -1;
    }
    const redisReply* next = reply->element[0];
    const redisReply* values = reply->element[1];
    // The cursor is accepted as an integer or as an all-digit string: "17" gives 17, while "17x"
    // or "" fails the scan.
    if (next->type == REDIS_REPLY_INTEGER) {
      cursor = static_cast<unsigned long>(next->integer);
    } else if (next->type == REDIS_REPLY_STRING) {
      char* end = nullptr;
      cursor = strtoul(next->str, &end, 10);
      if (end == next->str || *end != '\0') return -1;
    } else {
      return -1;
    }
    if (values->type != REDIS_REPLY_STRING) return -1;
    cjson_ptr json = tavo_json_parse(values->str);
    // A true from the step stops the scan with 1, leaving later cursors unread.
    if (step(json.get())) return 1;
  } while (cursor != 0);
  return 0;
}

// The rooms of one step appended to `rooms` (at most the table's size).
void host_room_update(const cJSON* json, std::vector<dev_roomlist_t>& rooms) {
  // Each entry needs a room_name and whole fake_id and room_id values in 0..UINT32_MAX; any other
  // entry is logged and skipped.
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, json) {
    const char* name = tavo_json_str(item, "room_name");
    long long fake = 0, id = 0;
    if (name == nullptr || !tavo_json_member_whole(item, "fake_id", 0, UINT32_MAX, &fake) ||
        !tavo_json_member_whole(item, "room_id", 0, UINT32_MAX, &id)) {
      TAVO_LOGW("json_name or json_id or json_sid is null\n");
      continue;
    }
    // An empty name marks the end of the table: such a room would hide
    // every room after it.
    if (name[0] == '\0' || rooms.size() >= TAVO_ROOMLIST_SIZE) continue;
    dev_roomlist_t room{};
    room.id = static_cast<unsigned>(id);
    room.sId = static_cast<unsigned>(fake);
    tavo_text_copy(room.name, name);
    rooms.push_back(room);
  }
}

// The first sub-scene of a scene whose "FakeId" is `id`, copied; null when
// this step has none.
cJSON* scene_match(const cJSON* json, long long id) {
  const cJSON* scene = nullptr;
  cJSON_ArrayForEach(scene, json) {
    const cJSON* subs = cJSON_GetObjectItemCaseSensitive(scene, "sub_scenes");
    const cJSON* first = cJSON_IsArray(subs) ? cJSON_GetArrayItem(subs, 0) : nullptr;
    const cJSON* fake = cJSON_GetObjectItemCaseSensitive(first, "FakeId");
    // Compares as doubles; this is exact because the caller limits scene ids to 2^53.
    if (cJSON_IsNumber(fake) && fake->valuedouble == static_cast<double>(id)) return cJSON_Duplicate(first, 1);
  }
  return nullptr;
}

}  // namespace

// Truncates nanoseconds to whole milliseconds: tv_sec 1 with tv_nsec 999999999 gives 1999.
int64_t gettimeMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Any result other than 1 from tavo_file_read, or no text, counts as unreadable. The buffer is
// freed on both paths, and the script is returned as a copy.
std::string read_lua_file() {
  const std::string path = tavo_path(TAVO_REDIS_SCRIPT);
  char* text = nullptr;
  if (tavo_file_read(path.c_str(), &text) != 1 || text == nullptr) {
    TAVO_LOGW("Couldn't open file -->%s\n", path.c_str());
    free(text);
    return {};
  }
  std::string script(text);
  free(text);
  return script;
}

redisContext* connect_local_redis_service(const char* ip, int port) {
  // Splits the timeout into seconds and microseconds: 2000 ms gives {2, 0}, and 2500 would give
  // {2, 500000}.
  const struct timeval tv = {TAVO_REDIS_TIMEOUT_MS / 1000, (TAVO_REDIS_TIMEOUT_MS % 1000) * 1000};
  context_ptr c(redisConnectWithTimeout(ip, port, tv));
  if (!c) {
    TAVO_LOGW("Connection error: can't allocate redis context\n");
    return nullptr;
  }
  if (c->err) {
    TAVO_LOGW("Connection error: %s\n", c->errstr);
    return nullptr;
  }
  // Applies the same limit to each command after the connect, not only to the connect.
  redisSetTimeout(c.get(), tv);
  {
    // The password must be answered with the status OK, compared without regard to case; any other
    // answer drops the connection.
    reply_ptr auth(command(c.get(), "AUTH %s", product_get_redispsw()));
    if (!auth || auth->type != REDIS_REPLY_STATUS || strcasecmp(auth->str, "OK") != 0) {
      TAVO_LOGW("AUTH failed: %s\n", auth && auth->str != nullptr ? auth->str : c->errstr);
      return nullptr;
    }
  }
  reply_ptr pong(command(c.get(), "PING"));
  if (!pong) {
    TAVO_LOGW("Command execution error: %s\n", c->errstr);
    return nullptr;
  }
  if (pong->type == REDIS_REPLY_ERROR) {
    TAVO_LOGW("Error: %s\n", pong->str);
    return nullptr;
  }
  // Only a PONG status, compared without regard to case, proves the session works.
  if (pong->type != REDIS_REPLY_STATUS || strcasecmp(pong->str, "PONG") != 0) {
    TAVO_LOGW("Unexpected reply type: %d\n", pong->type);
    return nullptr;
  }
  // Hands ownership to the caller, which must free the context; every earlier return has already
  // freed it.
  return c.release();
}

// On -1 for an error reply, the reply is already freed and the caller must not touch it. On 0, the
// caller still owns the reply.
int check_reply(redisReply* reply) {
  if (reply == nullptr) {
    TAVO_LOGW("Error: NULL reply\n");
    return -1;
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    TAVO_LOGW("Error: %s\n", reply->str);
    freeReplyObject(reply);
    return -1;
  }
  return 0;
}

int get_roomlist_from_reids() {
  context_ptr c(connect_local_redis_service(TAVO_REDIS_IP, TAVO_REDIS_PORT));
  if (!c) {
    TAVO_LOGW("redis_handle is null\n");
    return -1;
  }
  const std::string script = read_lua_file();
  if (script.empty()) {
    TAVO_LOGW("script is null\n");
    return -1;
  }
  // Built aside and put in place only after the whole scan: a scan cut
  // short must not publish (retained) a table with rooms missing.
  std::vector<dev_roomlist_t> rooms;
  if (scan_all(c.get(), script, "room*", [&rooms](const cJSON* json) {
        host_room_update(json, rooms);
        return false;
      }) != 0) {
    TAVO_LOGW("room scan failed, the room table is kept\n");
    return -1;
  }
  // Closes the connection before the register lock is taken, so no Redis I/O happens while the
  // lock is held.
  c.reset();
  cjson_ptr list(cJSON_CreateArray());
  if (!list) tavo_progress_exit("malloc failed!!!");
  {
    tavo_register_guard reg;
    dev_roomlist_t* table = product_get_host_list()->roomlist;
    // Clears slots only up to the first empty name, because that name ends the table, and then
    // copies the new rooms from slot 0. With 5 old rooms and 3 new ones, slots 0-4 are cleared,
    // 0-2 are filled, and empty slot 3 ends the table.
    for (int k = 0; k < TAVO_ROOMLIST_SIZE && table[k].name[0] != '\0'; ++k) table[k] = dev_roomlist_t{};
    for (std::size_t k = 0; k < rooms.size(); ++k) table[k] = rooms[k];
  }
  for (const dev_roomlist_t& room : rooms) {
    cJSON* o = cJSON_CreateObject();
    if (o == nullptr) tavo_progress_exit("malloc failed!!!");
    cJSON_AddNumberToObject(o, "id", room.id);
    cJSON_AddNumberToObject(o, "sId", room.sId);
    cJSON_AddStringToObject(o, "name", room.name);
    cJSON_AddItemToArray(list.get(), o);
  }
  // On a successful send, the event loop keeps the copied text; it is freed here only when the
  // send fails.
  char* text = strdup(tavo_json_print(list.get()).c_str());
  TAVO_CHECK_MALLOC(text, 1);
  if (tavo_event_loop_send(TAVO_EVENT_ROOM_INFO, text) != 0) free(text);
  return 0;
}

int scene_touch_status_push_handle(cJSON* json) {
  if (json == nullptr) {
    TAVO_LOGW("payload or plaintxt is null\n");
    return -1;
  }
  // Scene ids are whole numbers a double holds exactly.
  constexpr double kIdMax = 9007199254740992.0;
  long long id = 0;
  // Reads subSceneID first and linksceneid only when subSceneID is absent or not a whole number in
  // range.
  if (!tavo_json_member_whole(json, "subSceneID", -kIdMax, kIdMax, &id) &&
      !tavo_json_member_whole(json, "linksceneid", -kIdMax, kIdMax, &id)) {
    TAVO_LOGW("payload or plaintxt is null\n");
    return -1;
  }
  const std::string script = read_lua_file();
  if (script.empty()) return -1;
  // This check comes after the script read, so an unreadable script fails scenes 1 and 2 too.
  if (id == 1 || id == 2) {
    TAVO_LOGI("default scene need ignore\n");
    return 0;
  }
  // The time is taken before the scan, so the three-second delay counts from the trigger and not
  // from the end of the lookup.
  const int64_t trigger = gettimeMilliseconds();
  context_ptr c(connect_local_redis_service(TAVO_REDIS_IP, TAVO_REDIS_PORT));
  if (!c) {
    TAVO_LOGW("redis_handle is null\n");
    return -1;
  }
  cjson_ptr sub;
  // Each step replaces the earlier copy, and the scan stops at the first scene whose first
  // sub-scene matches.
  const int rc = scan_all(c.get(), script, "scene*", [&sub, id](const cJSON* step) {
    sub.reset(scene_match(step, id));
    return sub != nullptr;
  });
  c.reset();
  // Only a complete scan without a match logs "not found"; a scan that failed returns -1 without
  // that log.
  if (rc != 1) {
    if (rc == 0) TAVO_LOGW("%lld sceneId  not found\n", id);
    return -1;
  }
  const cJSON* items = cJSON_GetObjectItemCaseSensitive(sub.get(), "SceneItems");
  if (!cJSON_IsArray(items)) {
    TAVO_LOGW("json_subitem is null\n");
    return -1;
  }
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, items) {
    const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(item, "CmdPlaintext");
    if (!cJSON_IsObject(cmd)) {
      TAVO_LOGW("json_cmd is null\n");
      continue;
    }
    const char* target = tavo_json_str(cmd, "sub");
    if (target == nullptr) {
      TAVO_LOGW("json_sub is null\n");
      continue;
    }
    std::string mac;
    {
      // The device is read under the register lock, and its MAC is copied out so the entry is not
      // used after the lock is released.
      tavo_register_guard reg;
      const tavo_subdev_list_t* dev = product_get_subdev_form_host(target);
      // Only lighting-module devices get a predicted status; unknown targets and other types are
      // skipped.
      if (dev == nullptr || dev->dev_type != DEV_TYPE_FASTCON) continue;
      mac = dev->mac;
    }
    false_status_list_insert(mac.c_str(), cJSON_GetObjectItemCaseSensitive(cmd, "opt"),
                             cJSON_GetObjectItemCaseSensitive(cmd, "p"), trigger, false);
  }
  return 0;
}

int redis_checking() {
  const std::string manifest = tavo_path(TAVO_REDIS_AOF_MANIFEST);
  struct stat st;
  // Without a manifest there is nothing to check, and the call counts as success.
  if (stat(manifest.c_str(), &st) != 0) return 0;
  const std::string quoted = tavo_shell_quote(manifest);
  std::unique_ptr<char, decltype(&free)> out(tavo_executeCommand(("redis-check-aof " + quoted).c_str()), &free);
  // A file cut short (a power cut mid-write) is reported "not valid" without
  // the word "error": it needs the same repair.
  if (!out || (strstr(out.get(), "error") == nullptr && strstr(out.get(), "not valid") == nullptr)) return 0;
  TAVO_LOGW("redis  aof  file is error!!!\n");
  // The tool asks before it cuts the file; the answer is "y".
  std::unique_ptr<char, decltype(&free)> fixed(
      tavo_executeCommand(("redis-check-aof --fix " + quoted + " <<EOF\ny \n EOF").c_str()), &free);
  // Success is judged only by the word "Successfully" in the tool's output.
  if (fixed && strstr(fixed.get(), "Successfully") != nullptr) {
    TAVO_LOGI("fix successful\n");
    return 0;
  }
  TAVO_LOGW("fix failure\n");
  return -1;
}
