// Device classes: names, the model configuration's class of a model, and the
// selectors the counting, the app pages and the pairing test share.
#include <climits>
#include <cstring>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "tavo_devlist.h"
#include "tavo_devlist_internal.h"
#include "tavo_mid_config.h"

namespace {

constexpr const char* kCurtainMid = "80501";

// The model's object in the model configuration, null when it has none.
const cJSON* mid_config_item(const char* mid) {
  const cJSON* config = get_mid_config_json();
  if (config == nullptr || mid == nullptr || mid[0] == '\0') return nullptr;
  return cJSON_GetObjectItemCaseSensitive(config, mid);
}

// The class a configured model declares; -1 (and `out` untouched) when the
// value is missing, not a number or not a single class.
int config_type_value(const char* mid, const cJSON* item, dev_type_t* out) {
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(item, "type_value");
  if (value == nullptr) {
    TAVO_LOGW("mid %s haven't type value\n", mid);
    return -1;
  }
  if (!cJSON_IsNumber(value)) {
    TAVO_LOGW("Is't number type\n");
    return -1;
  }
  // The file comes with plug-in packages, so nothing is assumed of it.
  long long type = 0;
  if (!tavo_json_whole(value, DEV_TYPE_NONE, DEV_TYPE_MAX - 1, &type)) {
    // cJSON's own int view saturates, so it is safe to show.
    TAVO_LOGW("type value is illegal:%d\n", value->valueint);
    return -1;
  }
  *out = static_cast<dev_type_t>(type);
  return 0;
}

}  // namespace

namespace tavo_register {

bool selector_matches(dev_type_t cls, const char* mid, dev_type_t selector) {
  if (selector > DEV_TYPE_NONE && selector < DEV_TYPE_MAX) return cls == selector;
  switch (selector) {
    case DEV_TYPE_GROUP_UDP_CENTCTRL:
      return cls == DEV_TYPE_UDP || cls == DEV_TYPE_CENTCTRL;
    case DEV_TYPE_GROUP_UDP_CENTCTRL_GW:
      return cls == DEV_TYPE_UDP || cls == DEV_TYPE_CENTCTRL || cls == DEV_TYPE_GATEWAY;
    case DEV_TYPE_CURTAINER:
      return cls == DEV_TYPE_FASTCON && mid != nullptr && strcmp(mid, kCurtainMid) == 0;
    default:
      return false;
  }
}

bool entry_selected(const tavo_subdev_list_t* e, dev_type_t selector) {
  return e != nullptr && (selector == DEV_TYPE_NONE || selector_matches(e->dev_type, e->mid, selector));
}

bool is_bus_class(dev_type_t t) { return t == DEV_TYPE_CAN || t == DEV_TYPE_485 || t == DEV_TYPE_MJGATEWAY; }

}  // namespace tavo_register

const char* product_get_subdev_type_str(dev_type_t type) {
  static const char* const names[] = {"NONE",     "CAN",  "485",        "UDP",     "FASTCON", "MINIPRO",
                                      "CENTCTRL", "HOST", "PWRGATEWAY", "GATEWAY", "BLE",     "WIFI"};
  auto i = static_cast<unsigned>(type);
  return i < sizeof names / sizeof names[0] ? names[i] : "NONE";
}

int product_subdev_type_adapter(tavo_subdev_list_t* entry) {
  TAVO_CHECK_ARG(entry != nullptr);
  // The entry may be one of the register's: its class changes under the lock.
  tavo_register_guard lk;
  if (entry->mid[0] == '\0') {
    TAVO_LOGW("%s device mid is null\n", entry->mac);
    return -1;
  }
  if (const cJSON* item = mid_config_item(entry->mid)) {
    dev_type_t type;
    if (config_type_value(entry->mid, item, &type) != 0) return -1;
    entry->dev_type = type;
    TAVO_LOGI("mid %s is adpted to type %d\n", entry->mid, static_cast<int>(type));
    return 0;
  }
  TAVO_LOGW("mid %s isn't existed in mid config\n", entry->mid);
  // Bus devices the app pairs before their model is configured keep the class
  // their bus process announced.
  dev_type_t type = DEV_TYPE_NONE;
  if (!tavo_register::union_record_type(entry->mac, &type)) return -1;
  if (type == DEV_TYPE_NONE) {
    TAVO_LOGW("type error!\n");
    return -1;
  }
  entry->dev_type = type;
  return 0;
}

dev_type_t product_get_subdev_type_by_config(const char* mid) {
  const cJSON* item = mid_config_item(mid);
  dev_type_t type = DEV_TYPE_NONE;
  if (item == nullptr || config_type_value(mid, item, &type) != 0) return DEV_TYPE_NONE;
  return type;
}

int get_dev_class_type_by_mid(const char* mid) {
  const cJSON* item = mid_config_item(mid);
  if (item == nullptr) {
    TAVO_LOGW("mid unpair!\n");
    return 0;
  }
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(item, "class_value");
  long long class_value = 0;
  if (!tavo_json_whole(value, INT_MIN, INT_MAX, &class_value)) {
    TAVO_LOGW("get class_value failed!\n");
    return 0;
  }
  return static_cast<int>(class_value);
}

int product_dev_type_isPaired(dev_type_t src, dev_type_t pair, const char* mid) {
  if (static_cast<int>(src) < 0 || src > DEV_TYPE_CURTAINER || static_cast<int>(pair) < 0 ||
      pair > DEV_TYPE_CURTAINER) {
    TAVO_LOGW("parameters illegal: %d %d\n", static_cast<int>(src), static_cast<int>(pair));
    return -1;
  }
  // Selector 0 stands for the bus devices here.
  if (pair == DEV_TYPE_NONE) return src == DEV_TYPE_CAN || src == DEV_TYPE_485 ? 0 : -1;
  return tavo_register::selector_matches(src, mid, pair) ? 0 : -1;
}

int product_subDevList_devType_count(tavo_subdev_list_t* const* list, unsigned size, dev_type_t selector) {
  TAVO_CHECK_ARG(list != nullptr);
  tavo_register_guard lk;
  int count = 0;
  for (unsigned i = 0; i < size; i++) {
    if (tavo_register::entry_selected(list[i], selector)) count++;
  }
  return count;
}
