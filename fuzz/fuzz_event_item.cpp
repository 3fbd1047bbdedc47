// The event loop's item decoder on any message bytes. One genuine pair is
// pending while the input is decoded: the input may take it only by naming it
// exactly (event, place and generation), and never hands out a context of
// its own making.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/tavo_event_loop.h"
#include "common/tavo_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int context = 0;
  unsigned char genuine[TAVO_QUEUE_MSG_SIZE] = {};
  if (tavo_event_loop_item_encode({4103, &context}, genuine, sizeof genuine) != 0) __builtin_trap();

  unsigned char mtext[TAVO_QUEUE_MSG_SIZE] = {};
  memcpy(mtext, data, size < sizeof mtext ? size : sizeof mtext);
  tavo_event_loop_data_t out{};
  bool took = tavo_event_loop_item_decode(mtext, sizeof mtext, &out) == 0;
  if (took && (out.event != 4103 || out.ctx != &context)) __builtin_trap();

  tavo_event_loop_data_t back{};
  bool left = tavo_event_loop_item_decode(genuine, sizeof genuine, &back) == 0;
  if (left == took) __builtin_trap();
  if (left && (back.event != 4103 || back.ctx != &context)) __builtin_trap();
  return 0;
}
