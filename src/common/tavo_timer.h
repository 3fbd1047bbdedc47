#pragma once
// The table of named software timers driven by one 100 ms tick.
#include <cstdint>

#define TAVO_TIMER_MAX 50
#define TAVO_TIMER_TICK_MS 100

typedef enum {
  TIMER_NULL = 0,
  TIMER_START = 1,
  TIMER_STOP = 2,
} tavo_timer_state_t;

typedef void (*tavo_timer_cb_t)(void* ctx);

typedef struct {
  char name[32];
  long fov;     // ticks left until the next expiry
  long period;  // ticks
  uint8_t flag; // 1 periodic, anything else one-shot
  volatile int state;
  tavo_timer_cb_t cb;
  void* ctx;
} tavo_timer_info_t;

typedef struct {
  uint8_t num;
  tavo_timer_info_t list[TAVO_TIMER_MAX];
} tavo_timer_list_t;

extern tavo_timer_list_t timer_list;

int tavo_timer_init();
int tavo_timer_create(const char* name, tavo_timer_cb_t cb, long period_ms, void* ctx, uint8_t flag);
int tavo_timer_start(int id);
int tavo_timer_stop(int id);
int tavo_timer_change(int id, long period_ms);
long tavo_timer_get_period(int id);
int tavo_timer_get_state(int id);
// The id of the timer with this name, -1 when there is none.
int tavo_timer_find(const char* name);
int tavo_timer_delete(int* id);
long tavo_get_ticks();

// One 100 ms tick: what the tick thread runs. Tests call it by hand.
void tavo_timer_tick();
// Empties the table and stops the tick thread (tests only).
void tavo_timer_reset();
