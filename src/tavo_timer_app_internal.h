#pragma once
// What the list operations share with the checking pass and the services.
#include <cstddef>
#include <ctime>
#include <string>

#include "tavo_timer_app.h"

// Initialises oper_lock once; every entry point calls it through the lock.
void timer_app_list_init();

// Holds oper_lock for a scope.
class timer_list_lock {
 public:
  explicit timer_list_lock(timer_app_list_t* list);
  ~timer_list_lock();
  timer_list_lock(const timer_list_lock&) = delete;
  timer_list_lock& operator=(const timer_list_lock&) = delete;

 private:
  timer_app_list_t* list_;
};

// The device's entry, null when it has none. oper_lock held.
dev_timer_s* timer_dev_find(timer_app_list_t* list, const char* mac);
// Local time at UTC+8 of a system time, whatever the machine's time zone.
struct tm timer_local_time(time_t now);
// {"t":"UpdateTiming",...} of one timer. oper_lock held.
std::string timer_update_text(const char* mac, const timer_node_s* node);
// The switch a command addresses: its unformatted "opt" from the first "Sw"
// up to the next comma or the closing bracket. False when there is none.
bool timer_switch_name(const char* cmd, char* name, std::size_t size);
// Posts the whole list (event 4115). oper_lock not held.
void timer_post_list();
