#pragma once
// Copies the growing log files into 5 KiB backup blocks.
#include <cstddef>

#define TAVO_LOG_CUT_BLOCK 5120
#define TAVO_LOG_CUT_MAX_FILES 50

typedef struct {
  const char* name;  // file name in "/data/domuso/logs/"
  long offset;       // bytes already cut
} tavo_log_cut_file_t;

// Starts the log-cutting thread start_log_cut. Not part of the start sequence.
int log_cut_service();
void* start_log_cut(void* arg);
// One pass over one watched file: returns 0, 1 when the file has not changed
// since the last pass, or -1 when it cannot be opened (the service then ends
// the process).
int tavo_log_cut(tavo_log_cut_file_t* file);
// Makes sure the backup folder exists.
void tavo_log_cut_backup_dir();
