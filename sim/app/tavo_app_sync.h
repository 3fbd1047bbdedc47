#pragma once
// The app's side of a whole synchronisation session with the host, scripted:
// bind as the app announcing how many devices follow, push the device list
// page by page, push the room list, then (when asked) let the host push its
// own device pages back and acknowledge each one. Every packet the host sends
// is handed to a printer as it arrives.
#include <functional>
#include <string>
#include <vector>

#include "tavo_app_client.h"

namespace tavo_app {

struct SyncScript {
  std::vector<std::string> devices;  // "devList" elements, each a JSON object text
  std::vector<std::string> rooms;    // "roomList" elements, each {"sId","name"}
  unsigned page = 10;                // elements per page
  int push_type = -1;                // "syncPersistent" class the host pushes back; -1: none
  int wait_ms = 2000;                // longest wait for one answer
  int drain_ms = 300;                // quiet time that ends the session
};

// What the host sent, as received.
using SyncPrinter = std::function<void(const Reply&)>;

// What the session saw: the answers the host gave to each step.
struct SyncResult {
  bool ok = false;
  std::string error;                      // the step that failed
  std::string app_key;                    // the key the host gave the app
  std::vector<std::string> page_answers;  // "t" of the answer to each device page
  std::vector<std::string> room_answers;  // "t" of the answer to each room page
  long sync_done_sum = -1;                // "sum" of the "syncDone" answer
  std::string home_mac;                   // "mac" of the "syncDone" answer
  long push_sum = -1;                     // "sum" of "syncPersistentAck"
  std::vector<std::string> pushed;        // devices the host pushed, as JSON texts
  int pushed_pages = 0;                   // host pages received (repeats included)
};

// Plays the session over `client` (a UDP client to the host's port 5000).
SyncResult run_sync_session(Client& client, const SyncScript& script, const SyncPrinter& print);

// `count` made-up devices of model `mid` for a script, spread over `rooms`
// rooms (short ids 1..rooms; 0: no room).
std::vector<std::string> sync_devices_make(unsigned count, const std::string& mid, unsigned rooms);
// `count` made-up rooms with short ids 1..count.
std::vector<std::string> sync_rooms_make(unsigned count);

}  // namespace tavo_app
