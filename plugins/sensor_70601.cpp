// Model 70601: a Wi-Fi temperature and humidity sensor. It only reports, so
// its library has no command direction (no json_to_hex, no rawjson_to_json):
// the host's bridge answers -1 for those.
#include "common/tavo_plugin_model.h"

namespace {

const plugin_attr kAttrs[] = {
    {0x01, "Temp", 2, true, 10, false},
    {0x02, "Humi", 1, false, 1, false},
    {0x03, "Battery", 1, false, 1, false},
};
constexpr plugin_model kModel = plugin_model_of(kAttrs);

}  // namespace

TAVO_PLUGIN_ENTRY(hex_to_json, kModel)
TAVO_PLUGIN_ENTRY(json_to_rawjson, kModel)
