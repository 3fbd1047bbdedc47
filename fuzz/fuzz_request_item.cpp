// The request queue's item decoder on any message text. Two genuine items are
// pending while the input is decoded: the input may take one only by naming
// it exactly, and whatever it does, the items it does not name must still be
// there, intact, afterwards. Nothing the input says is followed as an address.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/tavo_log.h"
#include "common/tavo_queue.h"
#include "tavo_request.h"

namespace {

struct Genuine {
  char mtext[TAVO_QUEUE_MSG_SIZE];
  std::string text;
};

void make(Genuine* g, const char* text, data_type_t type) {
  g->text = text;
  request_type_t r{};
  r.data_type = type;
  r.data = const_cast<char*>(text);
  r.size = static_cast<unsigned>(strlen(text));
  r.sockinfo.fd = -1;
  r.sockinfo.type = SOCKET_CONNECT_TYPE_UDP;
  memset(g->mtext, 0, sizeof g->mtext);
  if (tavo_request_item_encode(&r, g->mtext, sizeof g->mtext) != 0) __builtin_trap();
}

// Takes the item back; false when it is gone.
bool take(const Genuine& g) {
  request_type_t r{};
  if (tavo_request_item_decode(g.mtext, sizeof g.mtext, &r) != 0) return false;
  bool same = r.data != nullptr && g.text == r.data && r.size == g.text.size();
  free(r.data);
  if (!same) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (tavo_log_level_set(TAVO_LOG_NONE), true);
  (void)quiet;
  Genuine a;
  Genuine b;
  make(&a, R"({"t":"hb","mac":"a1b2c3d4e5f6"})", DATA_TYPE_NEED_PARSE);
  make(&b, "scan", DATA_TYPE_ONLY_SEND);

  char mtext[TAVO_QUEUE_MSG_SIZE] = {};
  memcpy(mtext, data, size < sizeof mtext ? size : sizeof mtext);
  request_type_t r{};
  bool took = tavo_request_item_decode(mtext, sizeof mtext, &r) == 0;
  if (took) {
    // Only one of the genuine items can be taken, and then it is the one
    // that is missing below.
    if (r.data == nullptr || (a.text != r.data && b.text != r.data)) __builtin_trap();
    free(r.data);
  }
  int left = (take(a) ? 1 : 0) + (take(b) ? 1 : 0);
  if (left != (took ? 1 : 2)) __builtin_trap();
  return 0;
}
