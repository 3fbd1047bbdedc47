#pragma once
// The mesh packet encoders, with the contract of the board's closed library
// libdnableparser.so: ours builds the same shared library from this folder,
// so the daemon links against either unchanged.
//
// Common rules: `out` is the 50-byte atdata of a queued module message and
// `cap` is 50; the result is the payload length (0 to 50), stored as its
// atlen; `ext` is 1 for an address above 255, else 0. The host never looks
// inside the payload.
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

// Before any other encoder: the 4-byte mesh network key, 0.
int fastcon_variable_init(const uint8_t* key, int flag);
int fastcon_device_control(uint16_t addr, const uint8_t* cmd, uint8_t cmd_len, uint8_t* out, int cap, int ext);
int fastcon_device_backlight_control_v2(uint16_t addr, uint8_t brightness, uint8_t* out, int cap);
int fastcon_device_color_mode(uint16_t addr, uint8_t jiffies, const uint8_t* steps, uint8_t step_count, uint8_t* out,
                              int cap);
int fastcon_device_modify_roomId(uint16_t addr, uint8_t room_id, uint8_t* out, int cap);
int fastcon_group_control(uint8_t room_id, uint16_t group_addr, const uint8_t* cmd, uint8_t cmd_len, uint8_t* out,
                          int cap, int flag);
int fastcon_query_all_device_status_v2(const uint16_t* addrs, int count, uint8_t kind, uint8_t* out, int cap);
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
