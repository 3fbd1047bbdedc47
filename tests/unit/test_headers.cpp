// The headers of the units still to be filled stand on their own: each one
// compiles by itself and all of them together, with the daemon's other
// headers (no name defined twice), so every later unit starts from a header
// that builds. The fixed sizes below are what the stored tables, the module
// link and the request records depend on.
#include <gtest/gtest.h>

#include "common/tavo_backend.h"
#include "common/tavo_curl.h"
#include "common/tavo_sd_service.h"
#include "common/tavo_sqlite.h"
#include "platform/tavo_input.h"
#include "platform/tavo_uart.h"
#include "tavo_http_service.h"
#include "tavo_ota.h"
#include "tavo_pending.h"
#include "tavo_redis.h"
#include "tavo_so.h"
#include "tavo_timer_app.h"
#include "utils/host_fastcon/dnableparser/dnableparser.h"
#include "utils/host_fastcon/src/fastcon_event.h"
#include "utils/host_fastcon/src/fastcon_handle.h"
#include "utils/host_fastcon/src/fastcon_init.h"
#include "utils/host_fastcon/src/fastcon_internal.h"
#include "utils/host_fastcon/src/fastcon_log.h"
#include "utils/host_fastcon/src/fastcon_main.h"
#include "utils/host_fastcon/src/fastcon_main_internal.h"
#include "utils/host_fastcon/src/fastcon_recv.h"
#include "utils/host_fastcon/src/fastcon_table.h"
#include "utils/ovela_rudal/src/tavo_key.h"
#include "utils/ovela_rudal/src/tavo_leds.h"
#include "utils/wireless/hci/tavo_hci.h"
#include "utils/wireless/main.h"
#include "utils/wireless/src/tavo_wifi_manager.h"
#include "utils/wireless/tavo_combo.h"

TEST(Headers, FixedSizesAndValues) {
  EXPECT_EQ(sizeof(fastcon_msg_t::atdata), static_cast<std::size_t>(FASTCON_PAYLOAD_CAP));
  EXPECT_EQ(sizeof(debug_t), 1u);
  EXPECT_EQ(sizeof(color_mode_status), 1u);
  EXPECT_EQ(sizeof(tavo_curl_class_t::url), 128u);
  EXPECT_EQ(UTIMER_ARM(1), 0x4001);
  EXPECT_EQ(static_cast<int>(WORKDAY), SUNDAY | MONDAY | TUESDAY | WEDNESDAY | THURSDAY);
  EXPECT_EQ(static_cast<int>(BT_TOADV), 3);
  EXPECT_EQ(static_cast<int>(HOST_485_IDLE), 30);
  EXPECT_EQ(sizeof state_priority_map / sizeof state_priority_map[0], 31u);
}
