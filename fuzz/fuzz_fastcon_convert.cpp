// What the lighting does with a model converter's answer (the converters are
// plug-ins the cloud updates): fastcon_cmd_to_at on any text, for a device at
// a plain and at an extended address. Every message it queues must be whole:
// a payload within its 50 bytes, a known command, a repeat count.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/tavo_log.h"
#include "utils/host_fastcon/dnableparser/dnableparser.h"
#include "utils/host_fastcon/src/fastcon_handle.h"
#include "utils/host_fastcon/src/fastcon_internal.h"

namespace {

void check(const fastcon_msg_queue& q) {
  for (int i = 0; i < q.save_count; i++) {
    const fastcon_msg_t& m = q.msg[(q.send_index + i) % FASTCON_QUEUE_SIZE];
    if (m.atlen > FASTCON_ATDATA_SIZE || m.atcmd[sizeof m.atcmd - 1] != '\0' || m.atcmd[0] == '\0') __builtin_trap();
    if (m.scene_reqId[sizeof m.scene_reqId - 1] != '\0') __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool ready = [] {
    tavo_log_level_set(TAVO_LOG_NONE);
    fastcon_debug_set(0);
    const uint8_t key[4] = {1, 2, 3, 4};
    fastcon_variable_init(key, 0);
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  cJSON* conv = cJSON_Parse(text.c_str());
  if (conv == nullptr) return 0;
  for (uint16_t addr : {uint16_t{7}, uint16_t{300}}) {
    host_fastcon_devcie_info_t d{};
    d.addr = addr;
    memcpy(d.mac, "a0b0c0d10007", 13);
    memcpy(d.mid, addr == 7 ? "70726" : "70314", 6);
    fastcon_cmd_to_at(conv, &d);
  }
  cJSON_Delete(conv);
  for (const fastcon_msg_queue* q : {&fa_queue, &fa_scene_queue, &fa_scene_bind_queue, &fa_retry_queue}) check(*q);
  fastcon_main_reset();
  return 0;
}
