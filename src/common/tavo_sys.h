#pragma once
// Process-level utilities: thread start with logging, fatal exit, reboot,
// host reset, post-mortem snapshot, soft watchdog, kernel-image check, and
// the standby level.
#include <atomic>
#include <pthread.h>

int tavo_pthread_create_detach(pthread_t* tid, const pthread_attr_t* attr, void* (*start)(void*), void* arg,
                               const char* name);
[[noreturn]] void tavo_progress_exit(const char* last_words);
void tavo_reboot();
// Wipes the stored state through the hook below, between the two handlers.
void tavo_host_reset(void (*pre_reset)(), void (*post_reset)(), int reboot_flag, const char* record);
// The wipe of the host reset: the identity unit's factory wipe, installed at
// start by the unit that owns it.
void tavo_host_reset_wipe_set(int (*wipe)());
void tavo_system_env_save();
void tavo_soft_wdt_feed(void* timer);
void uImage_Verify();
int tavo_set_systime_zone(const char* zone);
void tavo_display_sys_free();

// Standby level raised by the host event handlers (scene lock). Read and
// written from several threads; never persisted, so every start begins at 0.
extern std::atomic<int> tavo_cmd_standby;
void tavo_set_standby_flag(int level);
int tavo_get_standby_flag();
