#pragma once
// Lookups in the board's Redis ("127.0.0.1":6379), where another process
// keeps the app's rooms and scenes: the room table is rebuilt from it, and a
// triggered scene's lighting members get a predicted ("fake") status three
// seconds later so apps see the expected state before the devices report.
// Each lookup opens its own connection and closes it, so lookups from
// different threads never share a context. Also repairs Redis's append-only
// file at start.
#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

struct redisContext;
struct redisReply;

#define TAVO_REDIS_IP "127.0.0.1"
#define TAVO_REDIS_PORT 6379
#define TAVO_REDIS_SCRIPT "/data/domuso/host.lua"
#define TAVO_REDIS_AOF_MANIFEST "/data/domuso/data/appendonlydir/host.aof.manifest"
// A predicted status is due this long after its trigger.
#define TAVO_FALSE_STATUS_DELAY_MS 3000
// An entry marked as a real status would be due after this.
#define TAVO_TRUE_STATUS_DELAY_MS 300
// Every connect and command gives up after this, so a stuck Redis cannot
// hold the hub's worker.
#define TAVO_REDIS_TIMEOUT_MS 2000
// A scan step answered with an error is tried once more after this.
#define TAVO_REDIS_RETRY_MS 50

// One pending predicted status; a device has at most one.
typedef struct fastcon_false_status {
  char mac[20];
  int64_t timeamp;  // due time, ms since the epoch
  cJSON* jopt;      // column names (owned copy)
  cJSON* jp;        // values (owned copy)
  bool isTrueStatus;
  struct fastcon_false_status* next;
  struct fastcon_false_status* pre;
} fastcon_false_status;

// The hub worker inserts, the push thread removes; both under the list's
// lock (a leaf: nothing else is taken under it), which lives in the unit
// with the condition the push thread waits on.
typedef struct {
  fastcon_false_status* head;
  fastcon_false_status* tail;
  int num;
} fastcon_false_list_t;
extern fastcon_false_list_t false_status_list;

// Connects, "AUTH %s" with the stored password, "PING". Null on any failure
// (the context is freed).
redisContext* connect_local_redis_service(const char* ip, int port);
// -1 for a null or error reply (an error reply is released), 0 otherwise.
int check_reply(redisReply* reply);
// Rebuilds the host's room table from "room*" and hands the list to the event
// loop (event 4124). 0, or -1 when Redis or the script is unavailable.
int get_roomlist_from_reids();
// Queues predicted statuses for the lighting members of a triggered scene
// ("subSceneID", else "linksceneid"; scenes 1 and 2 ignored). 0 or -1.
int scene_touch_status_push_handle(cJSON* json);
// From tavo_init: initialises the list and starts the thread
// "false_status_push". 0 or -1.
int false_status_push_thread();
// At process start: checks and, when broken, fixes the append-only file. 0
// when nothing was needed or the fix worked, -1 otherwise.
int redis_checking();

int false_status_list_init();
// Replaces the device's older entry and appends at the tail, under sem.
int false_status_list_insert(const char* mac, const cJSON* opt, const cJSON* p, int64_t trigger_ms, bool isTrueStatus);
// Takes the head off the list, under sem; null when empty. The caller frees it.
fastcon_false_status* getFalseStatusListHead();
// Publishes one predicted status on "/fakeStatus/<home MAC>/<device MAC>",
// for a device still registered ("dev_list is null" otherwise). 0 or -1.
int publish_false_fastcon_status(const char* mac, const cJSON* cols, const cJSON* dat);
// Wall clock in ms: seconds x 1000 + microseconds / 1000.
int64_t gettimeMilliseconds();
// The whole text of the query script, empty when it cannot be read
// ("Couldn't open file -->%s").
std::string read_lua_file();
// Frees every pending entry (tests only).
void false_status_list_reset();
