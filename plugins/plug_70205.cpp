// Model 70205: a Wi-Fi smart plug on the UDP protocol. Reports its relay,
// child lock, countdown, report period, room and power draw; takes commands
// for all but the power draw.
#include "common/tavo_plugin_model.h"

namespace {

const plugin_attr kAttrs[] = {
    {0x01, "Pow", 1, false, 1, true},
    {0x02, "Lock", 1, false, 1, true},
    {0x03, "Countdown", 2, false, 1, true},
    {0x04, "ReportFreq", 2, false, 1, true},
    {0x05, "Power", 2, false, 10, false},
    {0x06, "RoomId", 4, false, 1, true},
};
constexpr plugin_model kModel = plugin_model_of(kAttrs);

}  // namespace

TAVO_PLUGIN_ENTRY(hex_to_json, kModel)
TAVO_PLUGIN_ENTRY(json_to_hex, kModel)
TAVO_PLUGIN_ENTRY(json_to_rawjson, kModel)
TAVO_PLUGIN_ENTRY(rawjson_to_json, kModel)
