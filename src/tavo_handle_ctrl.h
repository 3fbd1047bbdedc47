#pragma once
// Command builders and batch control: the model converter call that turns a
// JSON command into a device's binary command, the control of one device by
// its class, and the controls of every device of a class or a room.
//
// Apart from the handler groups because services use them too (the retry
// queue builds its commands with the converter, the event hub controls rooms
// and classes): this unit sits below the handlers and includes none of them.
#include "tavo_devlist.h"

// Converts jsonCmd into the entry's binary command text, stored NUL-terminated
// in entry->binCmd (allocated on first use with 4 x binParam_size bytes, grown
// when the text needs more). Returns the text length, -1 on failure (no
// binParam, converter missing or failing), -2 on a missing argument.
int tavo_json_to_hex_handle(const char* jsonCmd, tavo_subdev_list_t* entry);
// The same into the caller's buffer of bufsize bytes; fails when the text and
// its NUL do not fit. The entry is only read.
int tavo_json_to_hex_to_buffer(const char* jsonCmd, const tavo_subdev_list_t* entry, char* buffer, int bufsize);

// Controls one device by its class (the host itself, bus devices through the
// event hub, UDP and Wi-Fi devices through the command queue). 0 or -1.
int product_subdev_ctrl_handle(tavo_subdev_list_t* entry, const char* command, int length);
// Batch controls; each returns the number of devices controlled, or -1.
int subdev_ctrl_batch_by_type(dev_type_t type, const char* command);
int subdev_ctrl_batch_by_roomid(unsigned roomId, const char* command);
int subdev_ctrl_batch_by_roomid_devType(unsigned roomId, dev_type_t type, const char* command);
int subdev_nonFast_ctrl_batch_by_roomid(unsigned roomId, const char* command);

// Whether `t` is one device class (not none, not a group): what a control by
// class may name.
inline bool tavo_single_class(dev_type_t t) { return t >= DEV_TYPE_CAN && t < DEV_TYPE_MAX; }
