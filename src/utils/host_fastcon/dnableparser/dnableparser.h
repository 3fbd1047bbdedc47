#pragma once
// The mesh packet encoders, with the contract of the board's closed library
// libdnableparser.so: ours builds the same shared library from this folder,
// so the daemon links against either unchanged.
//
// Common rules: `out` is the 50-byte atdata of a queued module message and
// `cap` is 50; the result is the payload length (7 to 50, or 0 for a
// refusal), stored as its atlen; `ext` is 1 for an address above 255, else
// 0. The host never looks inside the payload.
//
// Refusals: every encoder returns 0 and leaves `out` untouched when it is
// called before fastcon_variable_init, when `out` is null, when `cap` is
// below the payload's length, when the payload would be longer than 50 bytes
// (too many command bytes, steps or addresses), when a byte list is null but
// its count is not 0, when `ext` is neither 0 nor 1, when an address above
// 255 comes with `ext` 0, and when a flag is not 0. A refusal is 0, not -1,
// so that a caller that stores the result as atlen (one byte) gets an empty
// frame rather than 255.
//
// Threads: the key is process-wide and held in one atomic word. Each encoder
// reads it once, so a payload is always built under one whole key, the old or
// the new, while another thread calls fastcon_variable_init.
//
// Packet format (ours; the module simulator in sim/fastcon decodes it).
// Numbers of more than one byte are big-endian.
//
//   byte 0        kind: the operation code (below) in bits 0-6; bit 7 (0x80)
//                 set when the payload's addresses take two bytes ("ext")
//   then          the operation's fields (below)
//   last 4 bytes  check: CRC-32 (reflected polynomial 0xEDB88320, initial
//                 value and final xor 0xFFFFFFFF, as zlib's crc32) over the 4
//                 key bytes followed by every payload byte before the check.
//                 A module obeys only payloads whose check matches the key it
//                 was given in AT+SETINFO; two different keys never give the
//                 same check for the same bytes.
//
//   A is an address: one byte (ext 0) or two bytes (ext 1). S is a scene id,
//   4 bytes. n is a count byte followed by n bytes (or n addresses).
//
//   code  function                              fields            length
//                                                                 (ext 0 / 1)
//   0x01  fastcon_device_control                A n cmd[n]        7+n / 8+n
//   0x02  fastcon_device_backlight_control_v2   A brightness      7 / 8
//   0x03  fastcon_device_color_mode             A jiffies n step[n]  8+n / 9+n
//   0x04  fastcon_device_modify_roomId          A room            7 / 8
//   0x05  fastcon_group_control                 A room n cmd[n]   8+n / 9+n
//         (A is the group address)
//   0x06  fastcon_query_all_device_status_v2    kind n A[n]       7+n / 7+2n
//         (the status kind byte, 0x4F for a status query, is carried as
//         given; ext is set when any address is above 255)
//   0x07  fastcon_scene_control                 S                 9
//   0x08  fastcon_scene_bind_device             A S n action[n]   11+n / 12+n
//   0x09  fastcon_scene_remove_device           A S               10 / 11
//   0x0A  fastcon_scene_bind_panel              A S key           11 / 12
//   0x0B  fastcon_scene_bind_super_panel        A S key           11 / 12
//   0x0C  fastcon_scene_unbind_panel            A S key           11 / 12
//
// The encoders without an `ext` argument take two address bytes when the
// address is above 255. Example: fastcon_device_backlight_control_v2(0x12,
// 0x64) under key 01 02 03 04 gives 02 12 64 8F BE 99 BA, the last four
// bytes being the check of 01 02 03 04 02 12 64.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FASTCON_PAYLOAD_CAP 50
#define FASTCON_GROUP_ADDR 0xA82A   // group address of a room-wide control
#define FASTCON_QUERY_STATUS 0x4F   // status-query kind

// One colour-mode step byte.
#define COLOR_MODE_BLUE 0x01
#define COLOR_MODE_RED 0x02
#define COLOR_MODE_THIRD 0x04  // the third primary colour
#define COLOR_MODE_WARM 0x08
#define COLOR_MODE_COLD 0x10
#define COLOR_MODE_GRAYSCALE 0x40
#define COLOR_MODE_MODE 0x80
typedef union {
  uint8_t value;
  struct {
    uint8_t blue : 1;
    uint8_t red : 1;
    uint8_t third : 1;
    uint8_t warm : 1;
    uint8_t cold : 1;
    uint8_t reserved : 1;
    uint8_t grayscale : 1;
    uint8_t mode : 1;
  } bits;
} color_mode_status;

// Before any other encoder: the 4-byte mesh network key, 0. Returns 0, or -1
// (the key kept as it was) for a null key or a flag other than 0. May be
// called again at any time with a new key.
int fastcon_variable_init(const uint8_t* key, int flag);
int fastcon_device_control(uint16_t addr, const uint8_t* cmd, uint8_t cmd_len, uint8_t* out, int cap, int ext);
int fastcon_device_backlight_control_v2(uint16_t addr, uint8_t brightness, uint8_t* out, int cap);
int fastcon_device_color_mode(uint16_t addr, uint8_t jiffies, const uint8_t* steps, uint8_t step_count, uint8_t* out,
                              int cap);
int fastcon_device_modify_roomId(uint16_t addr, uint8_t room_id, uint8_t* out, int cap);
// `flag` is 0.
int fastcon_group_control(uint8_t room_id, uint16_t group_addr, const uint8_t* cmd, uint8_t cmd_len, uint8_t* out,
                          int cap, int flag);
// `count` addresses from `addrs` (at least one); `kind` is FASTCON_QUERY_STATUS.
int fastcon_query_all_device_status_v2(const uint16_t* addrs, int count, uint8_t kind, uint8_t* out, int cap);
// `flag` is 0.
int fastcon_scene_control(uint32_t scene_id, uint8_t* out, int cap, int flag);
int fastcon_scene_bind_device(uint32_t scene_id, uint16_t addr, const uint8_t* action, uint8_t action_len,
                              uint8_t* out, int cap, int ext);
int fastcon_scene_remove_device(uint32_t scene_id, uint16_t addr, uint8_t* out, int cap, int ext);
int fastcon_scene_bind_panel(uint32_t scene_id, uint16_t panel_addr, uint8_t key, uint8_t* out, int cap, int ext);
int fastcon_scene_bind_super_panel(uint32_t scene_id, uint16_t panel_addr, uint8_t key, uint8_t* out, int cap,
                                   int ext);
int fastcon_scene_unbind_panel(uint32_t scene_id, uint16_t panel_addr, uint8_t key, uint8_t* out, int cap, int ext);

#ifdef __cplusplus
}
#endif
