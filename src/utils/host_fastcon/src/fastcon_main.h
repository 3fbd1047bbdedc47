#pragma once
// The lighting module's link: the serial port ("/dev/ttyS5", 38400 8N1,
// raw), four outgoing rings with their pacing and repeat discipline, the
// command builders that fill them and the nine senders that write frames,
// the 100 ms tick with its timer words, and the main thread. The state they
// share is declared in fastcon_main_internal.h, for the subsystem only.
//
// The rings and timer words are shared by producers (any thread), the handle
// thread that consumes and the reply handlers that finish a head and clear
// timers. Each ring has its own leaf lock (fastcon_main_internal.h); the timer
// words are atomic, so a tick and an owner's clear never tear each other.
#include <atomic>
#include <cstdint>

#define FASTCON_UART_PATH "/dev/ttyS5"
#define FASTCON_UART_SPEED 38400
#define FASTCON_QUEUE_SIZE 1024
#define FASTCON_ATDATA_SIZE 50
#define FASTCON_ECHO_FILTER_SIZE 1024
#define FASTCON_ECHO_TICKS 10  // a scene the host sent is ignored for 1 s

typedef struct {
  uint16_t addr;  // mesh address (above 255 extended); group and scene commands too
  char atcmd[20];  // one of the nine sender names, NUL-terminated
  uint8_t atdata[FASTCON_ATDATA_SIZE];
  uint8_t atlen;
  uint8_t repeat_times;    // writes still to do; 0 = finished
  uint8_t scene_set_flag;  // 1 once the device confirmed a scene set/bind
  char scene_reqId[128];   // the app request to answer (scene messages)
  uint8_t scene_bind;      // 1 bind, 0 unbind or set
} fastcon_msg_t;

// A ring of messages; the same layout for all four queues.
typedef struct {
  fastcon_msg_t msg[FASTCON_QUEUE_SIZE];
  uint16_t save_count;  // messages held
  uint16_t save_index;  // next slot to write
  uint16_t send_index;  // the head
} fastcon_msg_queue;
typedef fastcon_msg_queue fastcon_scene_queue;
typedef fastcon_msg_queue fastcon_scene_bind_queue;
typedef fastcon_msg_queue fastcon_retry_queue;

// Timer words: 0 idle; 0x4000 + n running with n ticks left; counting down to
// exactly 0x4000 turns it into 0x8000 (expired). Owners test bit 15, act, and
// write 0 or re-arm.
typedef std::atomic<uint16_t> utimer16;
#define UTIMER_RUN 0x4000
#define UTIMER_EXPIRED 0x8000
#define UTIMER_ARM(ticks) static_cast<uint16_t>(UTIMER_RUN + (ticks))

typedef struct {
  utimer16 Msg_Send_Time;
  utimer16 Query_Wait_Time;
  utimer16 Fa_Scene_Send_Time;
  utimer16 Fa_Scene_Bind_Send_Time;
  utimer16 Fa_Retry_Send_Time;
} tm_100ms_t;
typedef struct {
  utimer16 Cycle_Query_Time;
  utimer16 Sublist_Refresh_Time;
  utimer16 Sublist_Single_Refresh_Time;
  utimer16 Offline_Query_Time;
  utimer16 Timing_Query_Time;
  utimer16 Ctrl_Query_Time;
  utimer16 Scene_Status_Flag_Time;
  utimer16 LongTime_Send_Time;
} tm_1s_t;

typedef struct {
  int sceneid;  // 0 = free
  int time;     // 100 ms ticks left
} check_scene_t;

// What the link reaches above itself, filled by fastcon_init at start (the
// link sits below the lighting's reporting and handlers and the panel; a null
// member is skipped).
typedef struct {
  void (*frame_sent)();      // every frame: the panel's BLE-activity blink
  void (*bigscene_sent)();   // a whole-house scene left: scene_lock_three, "/scene/lock3"
  void (*retry_queue_empty)();  // the retry ring ran empty: the scene-lock release
  // A scene or scene-bind message's repeats ran out unconfirmed.
  void (*scene_unconfirmed)(const fastcon_msg_t* msg, bool bind_queue);
  // Each 100 ms tick: publish at most one queued status message.
  int (*status_publish)();
} fastcon_link_hooks_t;
void fastcon_link_hooks_set(const fastcon_link_hooks_t& hooks);

// The main thread, started by fastcon_thread_main_init: reads the MACs,
// creates the tables, opens the port and only then starts the mutexes, the
// 100 ms timer "fastcon_time" and the handle, receive, check and log
// threads; then serves the bus messages.
void* fastcon_main(void* arg);
// The 100 ms tick: timer words, echo filter, one queued status publication.
void fastcon_timer_cb(void* arg);
// One pass of the queue service (handle thread, about every 10 ms).
void fastcon_msg_queue_check();

// Copy by value and append; a full ring drops the message with "[%s]fa_queue
// is full\n\r" (and likewise per queue). 0, or -1 when dropped.
int fastcon_msg_queue_add(const fastcon_msg_t* msg);
int fastcon_scene_msg_queue_add(const fastcon_msg_t* msg);
int fastcon_scene_bind_msg_queue_add(const fastcon_msg_t* msg);
int fastcon_retry_msg_queue_add(const fastcon_msg_t* msg);

// Builders: fill a zeroed message and append it (queue and copies as each
// command's row says). 0, or -1 when a copy was dropped.
int at_type_msg_add_queue();
// The mesh key to the module: the first 8 hex digits of the Gnet key as it
// stands now ("AT+SETINFO" 06 k0 k1 k2 k3 01 00). -1 when they are not hex.
int at_setinfo_msg_add_queue(const char* gnetKey);
int at_pairstart_msg_add_queue();
int at_pairsave_msg_add_queue();
int at_pairstop_msg_add_queue();
int at_monitor_msg_add_queue();
int at_ctrl_msg_add_queue(uint16_t addr, const uint8_t* data, uint8_t len);
int at_backlight_ctrl_msg_add_queue(uint16_t addr, uint8_t brightness);
int at_three_parties_curtain_group_ctrl_msg_add_queue(uint16_t addr, uint8_t percent, uint8_t flag);
int at_bypass_msg_add_queue(uint16_t addr);
int at_bypass_list_msg_add_queue(const uint16_t* list, int n);
int at_scene_ctrl_msg_add_queue(int sceneId);
int at_scene_test_ctrl_msg_add_queue(uint32_t sceneid);
int at_cube_reset_msg_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr);
int at_device_msg_bind_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr);
int at_device_msg_unbind_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr);
int at_fastcon_all_ctrl_msg_add_queue(uint8_t roomid, const uint8_t* data, uint8_t len);
int at_led_color_ctrl_msg_add_queue(uint16_t addr, int gradient, int speed);
int at_led_temp_ctrl_msg_add_queue(uint16_t addr, int gradient, int speed);
int at_scene_msg_add_queue(uint32_t sceneid, uint16_t addr, const uint8_t* data, uint8_t len, const char* reqId);
int at_scene_msg_delete_queue(uint32_t sceneid, uint16_t addr);
int at_scene_msg_bind_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr, const char* reqId);
int at_blswitch_scene_msg_bind_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr, const char* reqId);
int at_scene_msg_unbind_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr, const char* reqId);
int at_bigscene_msg_add_queue(uint32_t sceneid);
int at_roomset_msg_add_queue(uint8_t roomid, uint8_t keyid, uint16_t addr);
int at_other_roomset_msg_add_queue(uint8_t roomid, uint16_t addr);
int at_ctrl_reset_msg_add_queue(uint16_t addr);
int at_scene_switch_reset_msg_queue(uint32_t sceneid, uint8_t keyid, uint16_t addr);

// Senders (table handle_list, matched by exact atcmd): one write per frame;
// a short write logs "[%s]write data error\n\r". 0 or -1.
int at_type_msg_send(const fastcon_msg_t* msg);
int at_setinfo_msg_send(const fastcon_msg_t* msg);
int at_pairstart_msg_send(const fastcon_msg_t* msg);
int at_pairsave_msg_send(const fastcon_msg_t* msg);
int at_pairstop_msg_send(const fastcon_msg_t* msg);
int at_ctrl_msg_send(const fastcon_msg_t* msg);
int at_monitor_msg_send(const fastcon_msg_t* msg);
int at_bypass_msg_send(const fastcon_msg_t* msg);
int at_ihg_msg_send(const fastcon_msg_t* msg);

// The module's MAC from its last AT+RSPC, 12 hex digits ("" before one
// came): a copy owned by the calling thread, valid until its next call.
const char* fastcon_module_mac();

// The scene-id echo filter.
void send_scene_id_add(int sceneid);
bool send_scene_id_compare(int sceneid);
