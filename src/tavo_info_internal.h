#pragma once
// Shared inside the identity unit (record, parameter file, secrets, clock);
// nothing outside tavo_info*.cpp includes this.
#include <cstddef>
#include <mutex>
#include <string>
#include <unistd.h>

#include "tavo_info.h"

// Every read-modify-write of the parameter file and of its copies runs under
// this lock: saves come from the request, event and timer threads, and two
// interleaved saves would each drop the other's key (and share one temporary
// file name). The factory wipe takes it too.
extern std::mutex tavo_info_params_mutex;

// Held while a key of the record (default, random, home and network key) is
// rewritten, and while a getter takes its copy. A leaf: nothing else is taken
// while it is held.
extern std::mutex tavo_info_key_mutex;

inline bool tavo_info_path_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
// Creates a board folder (host path) when it is missing.
void tavo_info_dir_make(const std::string& path);
