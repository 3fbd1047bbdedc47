#pragma once
// Request handling towards sub-devices: building a device's binary command
// text from a JSON command through its model's converter.
#include "tavo_devlist.h"

// Converts jsonCmd into the entry's binary command text, stored NUL-terminated
// in entry->binCmd (allocated on first use with 4 x binParam_size bytes, grown
// when the text needs more). Returns the text length, -1 on failure (no
// binParam, converter missing or failing), -2 on a missing argument.
int tavo_json_to_hex_handle(const char* jsonCmd, tavo_subdev_list_t* entry);
// The same into the caller's buffer of bufsize bytes; fails when the text and
// its NUL do not fit. The entry is only read.
int tavo_json_to_hex_to_buffer(const char* jsonCmd, const tavo_subdev_list_t* entry, char* buffer, int bufsize);
