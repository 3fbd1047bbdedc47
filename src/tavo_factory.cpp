#include "tavo_factory.h"

#include "common/tavo_log.h"
#include "tavo_info_state.h"

// The factory test itself runs on the production line with its own tools; the
// daemon only keeps the mode flag that other services ask about. A board
// leaves the line in normal mode, so the flag starts cleared and nothing here
// is persisted. The flag is host state, so the units that behave differently
// on the line (the network watch, the start) can follow it.

int status_factory_mode() { return tavo_info_state_get(TAVO_STATE_FACTORY_MODE); }

int factory_mode_enter() {
  tavo_info_state_set(TAVO_STATE_FACTORY_MODE, 1);
  TAVO_LOGI("factory mode entered\n");
  return 0;
}

int tavo_FactoryTest_init() {
  if (!status_factory_mode()) return 0;
  TAVO_LOGI("factory test started\n");
  return 0;
}

int test_node_init() { return 0; }

int test_send_default_scene() { return 0; }
