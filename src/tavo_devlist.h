#pragma once
// The register of everything the host talks to: sub-devices, the phone app,
// bus gateways and the CAN / RS-485 devices reached through the bus processes,
// plus the host's own descriptive record (home id, rooms, location) and the
// three linking lists of bus devices announced before the app paired them.
//
// One instance per process (`host_info`, returned by product_get_host_list()).
// Several threads write it: the request thread (binding, status, app
// synchronisation), the TCP receive thread (a closing link marks its device
// off-line), the tick thread (heart-beat time-outs) and the event-hub worker
// (devices registered or deleted through the bus). Every entry point below
// takes the register's one lock (tavo_register_guard); a thread that keeps an
// entry pointer, or reads host_info directly, across several steps holds the
// guard for that long. Each linking list keeps its own semaphore around its
// array (taken after the register's lock, never before it).
//
// The register sits below the publishers: it tells them of changes through
// observers and a small publisher table they fill at start, and the start
// sequence hands it the host's image name and home key.
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>

#include <cjson/cJSON.h>

#include "tavo_request.h"
#include "utils/ovela_rudal/src/tavo_msglist.h"

// Device classes; the numbers travel in JSON and on the local bus.
typedef enum {
  DEV_TYPE_NONE = 0,
  DEV_TYPE_CAN = 1,
  DEV_TYPE_485 = 2,
  DEV_TYPE_UDP = 3,
  DEV_TYPE_FASTCON = 4,
  DEV_TYPE_MINIPRO = 5,
  DEV_TYPE_CENTCTRL = 6,
  DEV_TYPE_HOST = 7,
  DEV_TYPE_PWRGATEWAY = 8,
  DEV_TYPE_GATEWAY = 9,
  DEV_TYPE_BLE = 10,
  DEV_TYPE_WIFI = 11,
  DEV_TYPE_OPGATEWAY = 12,
  DEV_TYPE_OPDEV = 13,
  DEV_TYPE_MJGATEWAY = 14,
  DEV_TYPE_MAX = 15,
  // Selectors over several classes (never a device's own class).
  DEV_TYPE_GROUP_UDP_CENTCTRL = 50,
  DEV_TYPE_GROUP_CAN_485 = 51,
  DEV_TYPE_GROUP_UDP_CENTCTRL_GW = 52,
  DEV_TYPE_SPECIAL_LINE = 69,
  DEV_TYPE_CURTAINER = 70,
  DEV_TYPE_ALL_MAX = 71,
} dev_type_t;

typedef enum {
  SERVER_UNREGISTER = 0,
  SERVER_REGISTERED = 1,
  SERVER_RELEASE = 2,
} register_flag_t;

// The app's file transfer channel.
typedef struct {
  pthread_t tcp_thread;
  int fd;
  struct sockaddr_in ip_addr;
} file_socket_t;

#define TAVO_SUBDEV_DATA_SIZE 5120   // status buffer of every entry
#define TAVO_SUBDEV_LIST_SIZE 1000   // slots of subList
#define TAVO_SUBDEV_MAX_COUNT 999    // devices the register accepts
#define TAVO_ROOMLIST_SIZE 200
#define TAVO_SUBSUBDEV_MAX 3         // children behind one device
#define TAVO_SUBSUBDEV_EVENT_MAX 20  // queued events of one child
#define TAVO_LINKING_CAN_SIZE 100
#define TAVO_LINKING_485_SIZE 200
#define TAVO_LINKING_ALL_SIZE 300
#define TAVO_MACID_BUS_FIRST 300     // first short id handed to bus devices
// hb_ticks of a device that never times out (central controllers).
#define TAVO_HB_TICKS_NEVER (static_cast<unsigned long>(-1))
// synced_index once a whole linking list went to the app.
#define TAVO_SYNCED_ALL (static_cast<unsigned>(-1))

// One registered device.
//
// Ownership: the register owns the entry, `data`, `binParam`, `binCmd`
// (malloc'd buffers, freed with the entry), `event_list`, the children in
// `sub_subdev_list` and `devExt` (malloc'd, freed with free()). Pointers
// handed out stay valid until the entry is deleted.
typedef struct tavo_subdev_list {
  char mac[17];  // 12 hex digits; 14 for fastcon devices; "miniApp" for the app
  char mid[16];  // model id text
  int32_t macId;  // short id; -1 when released
  dev_type_t dev_type;
  dev_socket_t dev_socket;  // last return address
  file_socket_t file_socket;
  uint32_t MidType;
  unsigned roomId;  // 0 = none
  uint8_t lock;
  uint8_t scene;
  uint32_t msgId;  // id of the device's last request, echoed in replies
  char hid[40];
  char ver[16];
  char vender[16];
  char key[17];  // the device's 16-character packet key
  char name[128];
  char noteName[128];
  char* data;  // TAVO_SUBDEV_DATA_SIZE bytes, allocated on insertion
  char* binParam;
  int binParam_size;
  char* binCmd;
  int binCmd_size;
  int RSSI;
  unsigned long hb_ticks;  // tick count of the last heart-beat; TAVO_HB_TICKS_NEVER: never times out
  uint8_t online;          // 1 online, 0 offline
  time_t last_seen;        // when a packet from the device was last taken in (seconds since 1970); 0: never
  queue_msg_list* event_list;  // only sub-sub-devices have one
  struct tavo_subdev_list* sub_subdev_list[TAVO_SUBSUBDEV_MAX];
  void* devExt;  // class-specific extension (malloc'd)
  register_flag_t f_register;
} tavo_subdev_list_t;

typedef struct {
  unsigned id;
  unsigned sId;  // short room id
  char name[128];
} dev_roomlist_t;

// Compact record of a bus device in a linking list.
typedef struct {
  char mac[17];
  int32_t macId;
  char name[128];
  unsigned roomId;
  char mid[9];
  char hid[40];
  char key[17];
  char ver[16];
  char vender[16];
  uint8_t online;
  dev_type_t dev_type;
} tavo_subdev_info_t;

typedef struct {
  unsigned subdev_count;
  unsigned list_size;  // capacity
  sem_t lock;          // guards the array; initial value 1
  unsigned synced_index;  // how far the list went to the app; TAVO_SYNCED_ALL = all
  tavo_subdev_info_t** list;  // list_size slots, dense from 0; the list owns the records
} tavo_subdev_info_list_t;

// The register.
typedef struct {
  char mac[17];  // host MAC text
  char mid[9];   // host model id, initially "70503"
  char ip[16];
  char hid[40];
  char Gnetkey[9];  // home network key, at most 8 characters
  unsigned char minipro;  // 1 once the app has been registered
  unsigned homeId;
  unsigned devCnt;  // entries in subList
  unsigned fastconCnt;
  unsigned localCnt;
  unsigned canCnt;
  unsigned d485Cnt;
  unsigned centctrlCnt;
  unsigned miniproCnt;     // devices the app announced
  unsigned miniprocurCnt;  // devices received from the app so far
  dev_roomlist_t roomlist[TAVO_ROOMLIST_SIZE];  // ends at the first empty name
  tavo_subdev_list_t* subList[TAVO_SUBDEV_LIST_SIZE];  // dense from 0
  tavo_subdev_info_list_t* list_can_linking;
  tavo_subdev_info_list_t* list_485_linking;
  tavo_subdev_info_list_t* subLinkingList;  // union of both
  char province[64];
  char city[64];
  char APIDomain[64];
  char lng[64];
  char lat[64];
  unsigned GnetID;  // the host's short id in the home network
  dev_type_t t_syncPersistent;  // class being pushed to the app
  char orderID[64];
  char ssid[128];
  char wifiPsw[128];
} tavo_host_info_t;

extern tavo_host_info_t host_info;

// ---- the register -------------------------------------------------------

tavo_host_info_t* product_get_host_list();
// Frees every entry and the linking lists and puts the register back in its
// start state, image name and home key included (tests; a process normally
// never drops its register). Observers and publishers stay: their units
// registered them.
void product_host_list_reset();

// Inserts a copy of `entry`, or updates the entry of the same MAC. Returns
// the stored entry, null when refused. The register takes `entry->devExt`
// whatever the outcome (kept or freed) and clears it in `entry`. A new entry
// starts with a zeroed status buffer and none of the caller's other buffers;
// without a connection (type NONE) its dev_socket.fd is -1.
tavo_subdev_list_t* product_add_subdev_to_host(tavo_subdev_list_t* entry);
// Look-up by MAC; a 12-character MAC also finds a 14-character (fastcon)
// entry with the same first 12 characters.
tavo_subdev_list_t* product_get_subdev_form_host(const char* mac);
tavo_subdev_list_t* product_get_indexdev_form_host(int index);
// First entry at or after `start` in room `roomId` (0 refused): copies it to
// `out` when given (a shallow copy: its buffers stay the register's) and
// returns its index; -1 if none.
int product_get_roomIddev_form_host(int start, unsigned roomId, tavo_subdev_list_t* out);
// Next entry of class `type` at or after *start; *start moves past it.
tavo_subdev_list_t* product_get_dev_by_type(int* start, dev_type_t type);
int product_delete_subdev_form_host(const char* mac);
unsigned product_get_host_subdev_count();
int32_t product_get_fastcon_max_Id();
int32_t product_get_udpDev_max_Id();
// JSON arrays owned by the caller (cJSON_Delete); null on failure.
cJSON* product_get_fastcon_Id_List();
cJSON* product_get_BLE_Id_List();
// The `id` of the first room whose short id is `sId`; -1 if none.
long product_get_roomId_form_rooomlist(uint8_t sId);
// The short id of the room whose `id` is `id` into *sId; false when the room
// table has no such room.
bool product_get_sId_form_roomlist(unsigned id, unsigned* sId);
int product_set_host_info_gnetkey(const char* key);

// Register-side host values the identity store loads and changes (in memory
// only; the identity store persists them). Texts are cut to their fields.
int product_set_host_info_province(const char* text);
int product_set_host_info_city(const char* text);
int product_set_host_info_domain(const char* text);  // APIDomain
int product_set_host_info_lng(const char* text);
int product_set_host_info_lat(const char* text);
int product_set_host_info_GnetID(unsigned id);
int product_set_host_info_orderID(const char* text);
int product_set_host_info_ssid(const char* text);
int product_set_host_info_wifiPsw(const char* text);

// ---- the register's lock and its observers ------------------------------

// One lock for the register: every entry point takes it, and a thread that
// keeps an entry pointer across several steps holds it for that long
// (recursive, so entry points may be called while holding it). The request
// thread holds it for the whole of each request.
//
// Lock order (a thread holding one of these takes only those after it):
//   1. the register's lock (this guard);
//   2. a linking list's semaphore (one at a time), or the app resend
//      channel's lock (tavo_cloud_app.cpp), which never reaches back into the
//      register: a text for the app is put into its entry first, under the
//      register's lock alone, and the repeat is started after;
//   3. leaf locks, under which nothing else is taken: the timer table, the
//      event loop's delay lock, the handler tables, the model configuration,
//      the switch-binding answers being collected, the host state's text
//      (tavo_info_state.cpp, whose observers run after it is released), the
//      lighting link's ring locks (one per ring, fastcon_queue_lock), its
//      echo filter and module-MAC locks (a sender, hook or log line runs
//      after the ring's lock is released), and the lighting tables'
//      info_lock / scene_info_lock (fastcon_table.h).
// A thread that holds none of them may take any one first; one that must
// read the register while holding a later lock copies what it needs out
// before taking that lock.
class tavo_register_guard {
 public:
  tavo_register_guard();
  ~tavo_register_guard();
  tavo_register_guard(const tavo_register_guard&) = delete;
  tavo_register_guard& operator=(const tavo_register_guard&) = delete;
};

typedef enum {
  TAVO_REGISTER_ADDED = 0,
  TAVO_REGISTER_REMOVED = 1,
  TAVO_REGISTER_ONLINE = 2,
  TAVO_REGISTER_OFFLINE = 3,
} tavo_register_change_t;

// Told of every change, on the changing thread, with the register locked.
// ADDED: a new entry (followed by ONLINE "bound" when it arrived on-line);
// REMOVED: an entry being deleted, still whole and still in the table;
// ONLINE / OFFLINE: `online` changed. `reason` says why (for example
// "heartbeat", "link_closed", "bound"; "" for ADDED and REMOVED); the entry is
// valid only during the call.
typedef void (*tavo_register_observer_t)(tavo_register_change_t change, const tavo_subdev_list_t* entry,
                                         const char* reason);
// Adds an observer (the same one twice is kept once). 0, or -1 when full.
int product_register_observer_add(tavo_register_observer_t observer);
int product_register_observer_remove(tavo_register_observer_t observer);
// Sets a device on-line or off-line and tells the observers when that
// changed. 1 when changed, 0 when it already was so, -2 for a null entry.
int product_subdev_online_set(tavo_subdev_list_t* entry, uint8_t online, const char* reason);

// What the register asks the bus publishers to send. A member left null (or
// no table at all) sends nothing and logs one debug line.
typedef struct {
  // A new device behind `parent` (retained device information, so it
  // survives a restart). Called with the register locked.
  int (*subsub_devinfo)(tavo_subdev_list_t* parent, tavo_subdev_list_t* child);
  // The queued events of a device behind `parent` (retained). Called with the
  // register locked.
  int (*subsub_events)(tavo_subdev_list_t* parent, tavo_subdev_list_t* child);
  // Asks the bus process serving `type` for `cols` ("status", "online") of
  // one of its devices. Called without the register's lock.
  int (*status_check)(dev_type_t type, const char* cols, const char* submac);
} tavo_register_publishers_t;
// Copies the table in; null clears it.
void product_register_publishers_set(const tavo_register_publishers_t* table);

// What the start sequence hands the register: the firmware text that CAN and
// RS-485 entries take when updated (the host's image name; empty leaves their
// text alone) and where the home key given to announced bus devices is read
// (null: an empty key).
typedef const char* (*tavo_home_key_provider_t)();
void product_register_host_set(const char* image_name, tavo_home_key_provider_t home_key);

// ---- classes and selectors ----------------------------------------------

const char* product_get_subdev_type_str(dev_type_t type);
// Sets entry->dev_type from the model configuration, else from the union
// linking list record of the same MAC. 0 or -1.
int product_subdev_type_adapter(tavo_subdev_list_t* entry);
// The configured class of a model; DEV_TYPE_NONE on any failure.
dev_type_t product_get_subdev_type_by_config(const char* mid);
// The configured "class_value" of a model, 0 if absent.
int get_dev_class_type_by_mid(const char* mid);
// 0 when class `src` (with model `mid`) satisfies selector `pair`, else -1.
int product_dev_type_isPaired(dev_type_t src, dev_type_t pair, const char* mid);
// Entries of `list[0..size)` matching `selector` (0 matches every entry).
int product_subDevList_devType_count(tavo_subdev_list_t* const* list, unsigned size, dev_type_t selector);
// App push pages: JSON arrays owned by the caller, null when `start` is past
// the end ("get done!").
cJSON* product_devList_info_jsonArry_get(tavo_subdev_info_list_t* list, unsigned start, unsigned max,
                                         dev_type_t type);
cJSON* product_devList_subdev_jsonArry_get(tavo_host_info_t* host, unsigned start, unsigned max,
                                           dev_type_t selector);

// ---- short ids ----------------------------------------------------------

// Lowest free id (BLE 100..144; others 2..99, then 145..255): 1 when stored
// in entry->macId, 0 when the range is exhausted.
int assign_macId(tavo_subdev_list_t* entry);
int32_t macId_allocate();   // bus devices: 300, 301, ...
void macId_set(int32_t v);  // restored id: later allocations stay above it (INT32_MAX refused)
int32_t macId_get();        // the next id macId_allocate() hands out
void release_macId(tavo_subdev_list_t* entry);

// ---- sub-sub-devices ----------------------------------------------------

// Adds a copy of `child` behind `parent` (at most 3); returns the stored child
// (the existing one when the MAC is already there), null when refused. Takes
// `child->devExt` as product_add_subdev_to_host does.
tavo_subdev_list_t* product_add_subsubdev_to_host(tavo_subdev_list_t* parent, tavo_subdev_list_t* child);
tavo_subdev_list_t* product_get_subsubdev_form_host(const char* mac, const char* submac);
// Queues an event text on a child (the oldest goes when 20 are queued).
int product_subsubdev_event_insert(tavo_subdev_list_t* parent, tavo_subdev_list_t* child, const char* event,
                                   int toPublish);

// ---- linking lists ------------------------------------------------------

// Creates a list of `capacity` slots in *list (an existing list is kept).
int product_subdev_info_list_init(tavo_subdev_info_list_t** list, unsigned capacity);
void product_subdev_info_list_free(tavo_subdev_info_list_t** list);
// Borrowed record of `mac`, null if absent.
tavo_subdev_info_t* product_subdev_info_list_get(tavo_subdev_info_list_t* list, const char* mac);
// Stores a copy; returns its index, -1 when full or present.
int product_subdev_info_list_add(tavo_subdev_info_list_t* list, const tavo_subdev_info_t* record);
int product_subdev_info_list_remove(tavo_subdev_info_list_t* list, const char* mac);
// The host's three linking lists (CAN 100, RS-485 200, union 300), created
// by the identity loader at start. 0 or -1.
int product_host_linkinglist_init();
int tavo_linkinglist_dev_add(const tavo_subdev_info_t* record);
int tavo_linkinglist_dev_remove(const char* mac, dev_type_t type);
// From the union list when `from_union` is set, else from the class list.
tavo_subdev_info_t* product_linkinglist_dev_get(const char* mac, dev_type_t type, int from_union);
int product_linkinglist_candev_add(const char* mac, const char* mid);
int product_linkinglist_485dev_add(const char* mac, const char* mid);
int product_linkinglist_linedev_online(const char* mac, dev_type_t type);
int product_linkinglist_linedev_offline(const char* mac, dev_type_t type);
