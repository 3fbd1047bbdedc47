#include "tavo_factory.h"

#include <atomic>

#include "common/tavo_log.h"

// The factory test itself runs on the production line with its own tools; the
// daemon only keeps the mode flag that other services ask about. A board
// leaves the line in normal mode, so the flag starts cleared and nothing here
// is persisted.
namespace {
std::atomic<int> g_factory_mode{0};
}

int status_factory_mode() { return g_factory_mode.load(); }

int factory_mode_enter() {
  g_factory_mode = 1;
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
