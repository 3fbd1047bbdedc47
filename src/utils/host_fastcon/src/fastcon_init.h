#pragma once
// The lighting subsystem's start and its two locks. tavo_init calls
// fastcon_thread_main_init once; the subsystem then lives for the process.
// It learns of register changes through the register's observer list (filled
// here at start), never by the register calling into it.
#include <pthread.h>

// The two locks of the lighting tables; taken one at a time, never nested
// (each table operation holds its lock from open to close).
typedef struct {
  pthread_mutex_t info_lock;        // fa_table
  pthread_mutex_t scene_info_lock;  // fa_scene_table, fa_limit_set_table, fa_delete_table
} fastcon_mutex_t;

// Starts the main thread (fastcon_main) and the subscriber thread of the
// topic handlers, and registers the register observer. 0 or -1.
int fastcon_thread_main_init();
// Creates the two locks (only once the port opened).
int tavo_fastcon_mutex_init();
// Stops the subsystem's threads and clears its state, for tests.
void fastcon_reset();
