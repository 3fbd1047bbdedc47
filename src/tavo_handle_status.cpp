// Senders and handlers of the status and control group that carry status:
// the status sends, the status queries, and the status reports of devices and
// of the devices behind a gateway. The handlers that take orders are in
// tavo_handle_command.cpp; the converter call and the controls themselves,
// which services use too, in tavo_handle_ctrl.cpp.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_event_loop.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "common/tavo_timer.h"
#include "json_hex_transfer.h"
#include "platform/tavo_board.h"
#include "tavo_handle.h"
#include "tavo_handle_internal.h"
#include "tavo_handle_retry.h"
#include "tavo_info.h"
#include "tavo_pending.h"
#include "tavo_uds_pub.h"
#include "utils/ovela_rudal/src/tavo_event.h"

using tavo_handle::registered;
using tavo_handle::reply_json;

namespace tavo_handle {

// The entry is one the register holds now (not a stand-in for one request,
// nor one deleted while a send to it waited in a queue). Compared by address
// only: a deleted entry is never read. Called with the register's lock held.
bool registered(const tavo_subdev_list_t* entry) {
  // A null entry is never in the register, so every caller that passes an unchecked pointer gets
  // false here without a lookup.
  if (entry == nullptr) return false;
  const tavo_host_info_t* host = product_get_host_list();
  // The walk stops at whichever is smaller, the device count or the list's capacity, so a count
  // larger than the array never reads past it.
  for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
    if (host->subList[i] == entry) return true;
  }
  return false;
}

}  // namespace tavo_handle

// Replies with the command text the retry thread last wrote into the entry; -1 when the entry has
// left the register or holds no command.
int tavo_send_binCmd(request_data_t* req, tavo_subdev_list_t* entry) {
  // The retry thread writes the command into the entry under this lock.
  tavo_register_guard reg;
  if (!registered(entry) || entry->binCmd == nullptr || entry->binCmd[0] == '\0') return -1;
  // The copy is bounded by the buffer size kept with the text, and a negative size counts as 0, so
  // an unterminated buffer is never read past its end.
  std::string text(entry->binCmd, strnlen(entry->binCmd, static_cast<std::size_t>(std::max(entry->binCmd_size, 0))));
  // Key choice: any command whose text contains "scan" is sealed with the default key; every other
  // command uses the random key.
  aes_key_t key = text.find("scan") != std::string::npos ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM;
  return request_reply_set(req, text, key);
}

int tavo_send_binStatus(request_data_t* req, tavo_subdev_list_t* entry) {
  tavo_register_guard reg;
  // Unlike the command sender, an empty parameter text is not refused here; only a missing buffer
  // is.
  if (!registered(entry) || entry->binParam == nullptr) return -1;
  std::string text(entry->binParam,
                   strnlen(entry->binParam, static_cast<std::size_t>(std::max(entry->binParam_size, 0))));
  return request_reply_set(req, text, AES_KEY_TYPE_RANDOM);
}

int tavo_send_jsonStatus_mqtt(request_data_t* req, tavo_subdev_list_t* entry) {
  tavo_register_guard reg;
  if (!registered(entry) || entry->data == nullptr) return -1;
  // Parses the stored status without trusting it to be terminated inside its TAVO_SUBDEV_DATA_SIZE
  // bytes.
  cjson_ptr status = tavo_json_parse(std::string(entry->data, strnlen(entry->data, TAVO_SUBDEV_DATA_SIZE)).c_str());
  if (!status) return -1;
  cjson_ptr obj(cJSON_CreateObject());
  // The reply always carries both arrays: a stored status without "cols" or "dat" gives empty
  // ones, so the receiver never sees them missing.
  for (const char* key : {"cols", "dat"}) {
    const cJSON* arr = cJSON_GetObjectItemCaseSensitive(status.get(), key);
    cJSON_AddItemToObject(obj.get(), key, cJSON_IsArray(arr) ? cJSON_Duplicate(arr, 1) : cJSON_CreateArray());
  }
  cJSON_AddStringToObject(obj.get(), "t", "dat");
  cJSON_AddStringToObject(obj.get(), "mac", entry->mac);
  return request_reply_set(req, tavo_json_print(obj.get()), AES_KEY_TYPE_RANDOM);
}

// ---- handlers -------------------------------------------------------------

namespace {

// The host answers to its own host id and to the MAC of its home.
bool is_host_mac(const char* mac) {
  // An empty MAC is refused before comparing, so it cannot match a host id or home MAC that is
  // itself empty.
  return mac != nullptr && mac[0] != '\0' &&
         (strcmp(mac, product_get_host_mac_str()) == 0 || strcmp(mac, product_get_mac_str()) == 0);
}


cjson_ptr entry_status(const tavo_subdev_list_t* entry) {
  // Null for no status. status_columns and status_value take that null and report no columns,
  // because cJSON lookups on a null object give null.
  if (entry->data == nullptr || entry->data[0] == '\0') return nullptr;
  return tavo_json_parse(std::string(entry->data, strnlen(entry->data, TAVO_SUBDEV_DATA_SIZE)).c_str());
}

// Stores a status text whole in the device's status buffer; a text that does
// not fit is refused rather than cut into invalid JSON.
int entry_status_store(tavo_subdev_list_t* entry, const std::string& text) {
  // One byte is kept for the terminator: a buffer of N bytes holds a text of at most N-1 bytes, so
  // a text of exactly N is refused.
  if (text.size() >= TAVO_SUBDEV_DATA_SIZE) {
    TAVO_LOGW("'%s' status of %zu bytes is more than %d, dropped\n", entry->mac, text.size(), TAVO_SUBDEV_DATA_SIZE);
    return -1;
  }
  // The buffer is allocated zeroed on the first store and reused afterwards; its size never
  // changes.
  if (entry->data == nullptr) {
    entry->data = static_cast<char*>(calloc(1, TAVO_SUBDEV_DATA_SIZE));
    TAVO_CHECK_MALLOC(entry->data, TAVO_SUBDEV_DATA_SIZE);
  }
  // size()+1 copies the terminator too, so an earlier, longer status leaves no tail behind.
  memcpy(entry->data, text.c_str(), text.size() + 1);
  return 0;
}

// The names and values of a status: "cols"/"dat", or else "opt"/"p".
void status_columns(const cJSON* status, const cJSON** names, const cJSON** values) {
  *names = cJSON_GetObjectItemCaseSensitive(status, "cols");
  *values = cJSON_GetObjectItemCaseSensitive(status, "dat");
  // Falls back to "opt"/"p" only when "cols"/"dat" are not both arrays; a status with one array of
  // each pair gives no columns.
  if (!cJSON_IsArray(*names) || !cJSON_IsArray(*values)) {
    *names = cJSON_GetObjectItemCaseSensitive(status, "opt");
    *values = cJSON_GetObjectItemCaseSensitive(status, "p");
  }
  if (!cJSON_IsArray(*names) || !cJSON_IsArray(*values)) *names = *values = nullptr;
}

// The value of one column of a status, null when it has none.
const cJSON* status_value(const cJSON* status, const char* name) {
  const cJSON* names = nullptr;
  const cJSON* values = nullptr;
  status_columns(status, &names, &values);
  if (names == nullptr) return nullptr;
  int i = 0;
  // Names and values are paired by position. If "dat" is shorter than "cols", cJSON_GetArrayItem
  // returns null for the missing index.
  for (const cJSON* n = names->child; n != nullptr; n = n->next, ++i) {
    if (cJSON_IsString(n) && strcmp(n->valuestring, name) == 0) return cJSON_GetArrayItem(values, i);
  }
  return nullptr;
}

// A device's fresh JSON status goes out by its class; lighting devices and
// central controllers carry their firmware id among their columns.
int tavo_jsonStatus_handle(tavo_subdev_list_t* entry) {
  // The branches overlap. A power gateway publishes both a calculation status and a status, and a
  // FASTCON device publishes its calculation status and also refreshes its hid.
  const dev_type_t t = entry->dev_type;
  int rc = 0;
  if (t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_FASTCON) {
    // Each publish is still tried after an earlier one fails; rc only records that one failed.
    if (even_dev_ctrl_publish(entry, UDS_TYPE_CALCULATIONSTATUS) != 0) rc = -1;
  }
  if (t == DEV_TYPE_UDP || t == DEV_TYPE_PWRGATEWAY) {
    if (even_dev_ctrl_publish(entry, UDS_TYPE_STATUS) != 0) rc = -1;
  }
  if (t == DEV_TYPE_FASTCON || t == DEV_TYPE_CENTCTRL) {
    cjson_ptr status = entry_status(entry);
    const cJSON* hid = status_value(status.get(), "hid");
    // A firmware id that does not fit is left out rather than cut into
    // the name of another image.
    if (cJSON_IsString(hid) && strlen(hid->valuestring) < sizeof entry->hid) {
      tavo_text_copy(entry->hid, hid->valuestring);
    } else if (hid != nullptr) {
      TAVO_LOGW("'%s' hid in its status is not a usable text\n", entry->mac);
    }
  }
  return rc;
}



// Base64 text only: the status goes between quotes of the converter input.
bool is_base64_text(const char* s) {
  // Every character must be in the Base64 alphabet; an empty text passes. The cast to unsigned
  // char keeps isalnum defined for bytes above 127.
  for (; *s != '\0'; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (!isalnum(c) && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

// "binStatus" and "statusCheckRes": a device's binary status, converted by
// its model's library into its JSON status.
int bin_status_handle(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry, const char* member) {
  const char* mac = tavo_json_str(body, "mac");
  if (mac == nullptr) {
    TAVO_LOGW("lack mac key!\n");
    return -1;
  }
  tavo_register_guard reg;
  // A report has to name its sender: a packet whose "mac" differs from the entry's MAC is refused.
  if (entry == nullptr || strcmp(mac, entry->mac) != 0) {
    TAVO_LOGW("status packet mac is err!\n");
    return -1;
  }
  const char* status = tavo_json_str(body, member);
  if (status == nullptr) {
    TAVO_LOGW("lack %s key!\n", member);
    return -1;
  }
  if (!registered(entry)) {
    TAVO_LOGW("'%s' device may not be bound. It needs to be bound.\n", entry->mac);
    return -1;
  }
  if (!is_base64_text(status)) {
    TAVO_LOGW("'%s' %s is not Base64 text, dropped\n", entry->mac, member);
    return -1;
  }
  // A status report counts as a heart-beat.
  if (entry->dev_type == DEV_TYPE_UDP) entry->hb_ticks = static_cast<unsigned long>(tavo_get_ticks());

  // Capping the length at INT32_MAX-512 keeps the len+256 below from overflowing int.
  const int len = static_cast<int>(std::min<std::size_t>(strlen(status), INT32_MAX - 512));
  // Grows when the buffer is not more than len+64 bytes. For example, a 100-character status with
  // a 150-byte buffer gives 150 <= 164, so the buffer becomes 356 bytes. The wrapper adds 34
  // characters, up to 5 digits and a terminator, which fits the 64-byte margin.
  if (entry->binParam == nullptr || entry->binParam_size <= len + 64) {
    int size = len + 256;
    char* grown = static_cast<char*>(realloc(entry->binParam, static_cast<std::size_t>(size)));
    TAVO_CHECK_MALLOC(grown, size);
    entry->binParam = grown;
    entry->binParam_size = size;
  }
  // "originLength" carries only the low 16 bits of the length, so it never has more than 5 digits.
  snprintf(entry->binParam, static_cast<std::size_t>(entry->binParam_size), "{\"base64Param\":\"%s\",\"originLength\":%d}",
           status, len & 0xFFFF);
  // Converted aside: a failing converter leaves the last good status.
  std::vector<char> out(TAVO_CONVERTER_OUT_SIZE);
  int n = hex_to_json(entry->mid, entry->binParam, out.data());
  // A result that would not fit the status buffer is refused before it is stored, and so is a
  // converter error (n < 0).
  if (n < 0 || n >= TAVO_SUBDEV_DATA_SIZE || entry_status_store(entry, std::string(out.data(), n)) != 0) {
    TAVO_LOGW("hex_to_json is fail!\n");
  } else {
    // The JSON status event goes out only when a new status was stored.
    tavo_event_send_mac(TAVO_EVENT_JSON_STATUS, entry->mac);
  }
  // The device gets the same 200 reply, with the home MAC, whether or not the conversion
  // succeeded.
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "ret");
  cJSON_AddNumberToObject(obj.get(), "r", 200);
  cJSON_AddStringToObject(obj.get(), "mac", product_get_mac_str());
  return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

// Adds one column of the single status query; false for a name it does not
// serve.
bool status_column(cJSON* dat, const char* name, const tavo_subdev_list_t* target) {
  // A null target means the host itself is being asked.
  const bool host = target == nullptr;
  if (strcmp(name, "host") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateString(product_get_dis_host()));
  } else if (strcmp(name, "ver") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateString(host ? product_get_protocol_ver() : target->ver));
  } else if (strcmp(name, "hid") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateString(host ? product_get_hid() : target->hid));
  } else if (strcmp(name, "mid") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateString(host ? product_get_mid_str() : target->mid));
  } else if (strcmp(name, "rssi") == 0 && !host && target->dev_type == DEV_TYPE_UDP) {
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(target->RSSI));
  } else if (strcmp(name, "time") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateString(product_get_systime()));
  } else if (strcmp(name, "active") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(product_get_active_status()));
  } else {
    return false;
  }
  return true;
}

int status_single(const char* mac, cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  const cJSON* cols = cJSON_GetObjectItemCaseSensitive(body, "cols");
  if (!cJSON_IsArray(cols)) {
    TAVO_LOGW("status packet have not 'cols' key!\n");
    return -1;
  }
  // The host, or the device named (the sender itself when it names itself).
  tavo_subdev_list_t* target = nullptr;
  if (!is_host_mac(mac)) {
    // Looked up in the register first. The sender itself is taken only when the register does not
    // hold that MAC.
    target = product_get_subdev_form_host(mac);
    if (target == nullptr && entry != nullptr && strcmp(entry->mac, mac) == 0) target = entry;
    if (target == nullptr) {
      TAVO_LOGW("'%s' is not Unbind!\n", mac);
      return -1;
    }
    // A device reads its own status and the host's, never another device's;
    // the app and the stand-ins of the cloud and the Bluetooth link (never
    // stored in the register) read any.
    const bool device_sender = entry == nullptr || (registered(entry) && entry->dev_type != DEV_TYPE_MINIPRO);
    // A null sender counts as a device here, so it can reach only the host's status.
    if (device_sender && target != entry) {
      TAVO_LOGW("'%s' may not read the status of '%s'!\n", entry != nullptr ? entry->mac : "", mac);
      return -1;
    }
  }
  cjson_ptr obj(cJSON_CreateObject());
  // The host answers with its home MAC, not its host id.
  cJSON_AddStringToObject(obj.get(), "mac", target == nullptr ? product_get_mac_str() : target->mac);
  cJSON* names = cJSON_AddArrayToObject(obj.get(), "cols");
  cJSON* dat = cJSON_AddArrayToObject(obj.get(), "dat");
  // Each name and its value are appended together, and only for served names. This keeps "cols"
  // and "dat" the same length when names are skipped.
  for (const cJSON* c = cols->child; c != nullptr; c = c->next) {
    if (!cJSON_IsString(c)) continue;
    if (!status_column(dat, c->valuestring, target)) {
      TAVO_LOGW("'%s' is illegal!\n", c->valuestring);
      continue;
    }
    cJSON_AddItemToArray(names, cJSON_CreateString(c->valuestring));
  }
  cJSON_AddStringToObject(obj.get(), "t", "dat");
  cJSON_AddNumberToObject(obj.get(), "r", 200);
  return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

// Runs with the register's lock that request_handle_status takes, because each device's stored
// status is read.
int status_list(const cJSON* list, request_data_t* req) {
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "mac", product_get_mac_str());
  cJSON* out = cJSON_AddArrayToObject(obj.get(), "list");
  for (const cJSON* item = list->child; item != nullptr; item = item->next) {
    const char* mac = tavo_json_str(item, "mac");
    // List items without a MAC, unknown devices and devices with no readable status are skipped;
    // none of them fails the whole query.
    if (mac == nullptr) continue;
    tavo_subdev_list_t* dev = product_get_subdev_form_host(mac);
    if (dev == nullptr) {
      TAVO_LOGW("'%s' is not Unbind!\n", mac);
      continue;
    }
    cjson_ptr status = entry_status(dev);
    const cJSON* names = nullptr;
    const cJSON* values = nullptr;
    status_columns(status.get(), &names, &values);
    if (names == nullptr) {
      TAVO_LOGW("'%s' json data is NULL, Unable to query status!\n", mac);
      continue;
    }
    cJSON* one = cJSON_CreateObject();
    cJSON_AddStringToObject(one, "mac", dev->mac);
    const cJSON* wanted = cJSON_GetObjectItemCaseSensitive(item, "cols");
    // Without a "cols" filter, the device's whole stored status is copied.
    if (!cJSON_IsArray(wanted)) {
      cJSON_AddItemToObject(one, "cols", cJSON_Duplicate(names, 1));
      cJSON_AddItemToObject(one, "dat", cJSON_Duplicate(values, 1));
    } else {
      cJSON* c_out = cJSON_AddArrayToObject(one, "cols");
      cJSON* d_out = cJSON_AddArrayToObject(one, "dat");
      for (const cJSON* w = wanted->child; w != nullptr; w = w->next) {
        if (!cJSON_IsString(w)) continue;
        const cJSON* v = status_value(status.get(), w->valuestring);
        // Asked-for names the status lacks are left out of both arrays.
        if (v == nullptr) continue;
        cJSON_AddItemToArray(c_out, cJSON_CreateString(w->valuestring));
        cJSON_AddItemToArray(d_out, cJSON_Duplicate(v, 1));
      }
    }
    cJSON_AddItemToArray(out, one);
  }
  cJSON_AddStringToObject(obj.get(), "t", "dat");
  // 500 only when no device at all made it into the list.
  cJSON_AddNumberToObject(obj.get(), "r", cJSON_GetArraySize(out) > 0 ? 200 : 500);
  return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

}  // namespace

int tavo_send_jsonStatus(request_data_t* req, tavo_subdev_list_t* entry) {
  // A zero response size sends nothing back; the status only goes out through the publications.
  req->rsp_size = 0;
  tavo_register_guard reg;
  if (!registered(entry)) return -1;
  // Publish failures are not passed on: a registered entry always gives 0.
  tavo_jsonStatus_handle(entry);
  return 0;
}

int request_handle_status(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  const char* mac = tavo_json_str(body, "mac");
  // "sub" is accepted where "mac" is missing. A named device always takes the single query, even
  // when a "list" is present too.
  if (mac == nullptr) mac = tavo_json_str(body, "sub");
  tavo_register_guard reg;
  if (mac != nullptr) return status_single(mac, body, req, entry);
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(body, "list");
  if (!cJSON_IsArray(list)) {
    TAVO_LOGW("status packet have not 'mac' or 'list' key!\n");
    return -1;
  }
  return status_list(list, req);
}

int request_handle_binStatus(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  return bin_status_handle(body, req, entry, "binStatus");
}

int request_handle_statusCheckRes(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  return bin_status_handle(body, req, entry, "binStatus");
}

int request_handle_dat(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  // A "dat" report gets no reply.
  req->rsp_size = 0;
  tavo_register_guard reg;
  // Only registered single-class devices with a MAC may store a status this way.
  if (!registered(entry) || !tavo_single_class(entry->dev_type) || entry->mac[0] == '\0') {
    TAVO_LOGW("dat packet from a device that is not bound!\n");
    return -1;
  }
  // Prefers "opt"/"p" and falls back to "cols"/"dat". The status is always stored as "opt"/"p"
  // with "t":"dat".
  const cJSON* names = cJSON_GetObjectItemCaseSensitive(body, "opt");
  const cJSON* values = cJSON_GetObjectItemCaseSensitive(body, "p");
  if (!cJSON_IsArray(names) || !cJSON_IsArray(values)) {
    names = cJSON_GetObjectItemCaseSensitive(body, "cols");
    values = cJSON_GetObjectItemCaseSensitive(body, "dat");
  }
  if (!cJSON_IsArray(names) || !cJSON_IsArray(values)) {
    TAVO_LOGW("dat packet have not 'opt' and 'p' keys!\n");
    return -1;
  }
  cjson_ptr status(cJSON_CreateObject());
  cJSON_AddItemToObject(status.get(), "opt", cJSON_Duplicate(names, 1));
  cJSON_AddItemToObject(status.get(), "p", cJSON_Duplicate(values, 1));
  cJSON_AddStringToObject(status.get(), "t", "dat");
  if (entry_status_store(entry, tavo_json_print(status.get())) != 0) return -1;
  tavo_jsonStatus_handle(entry);
  return 0;
}

int request_handle_jsonStatus(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  tavo_register_guard reg;
  if (!registered(entry)) {
    TAVO_LOGW("jsonStatus packet from a device that is not bound!\n");
    return -1;
  }
  cjson_ptr merged;
  // Other classes replace their stored status with the packet exactly as received.
  if (entry->dev_type == DEV_TYPE_WIFI) {
    // A Wi-Fi device reports changes: they update its shadow state.
    merged = entry_status(entry);
    // Without a usable stored status the merge starts from an empty object.
    if (!merged) merged.reset(cJSON_CreateObject());
    const cJSON* cols = cJSON_GetObjectItemCaseSensitive(body, "cols");
    const cJSON* dat = cJSON_GetObjectItemCaseSensitive(body, "dat");
    if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
      TAVO_LOGW("jsonStatus packet have not 'cols' and 'dat' keys!\n");
      return -1;
    }
    cJSON* m_cols = cJSON_GetObjectItemCaseSensitive(merged.get(), "cols");
    cJSON* m_dat = cJSON_GetObjectItemCaseSensitive(merged.get(), "dat");
    // A stored status without both arrays loses whichever one it has, and the merge starts with
    // empty ones.
    if (!cJSON_IsArray(m_cols) || !cJSON_IsArray(m_dat)) {
      cJSON_DeleteItemFromObjectCaseSensitive(merged.get(), "cols");
      cJSON_DeleteItemFromObjectCaseSensitive(merged.get(), "dat");
      m_cols = cJSON_AddArrayToObject(merged.get(), "cols");
      m_dat = cJSON_AddArrayToObject(merged.get(), "dat");
    }
    int i = 0;
    // Reported values pair with names by index. Names that are not strings, or that have no value,
    // are skipped.
    for (const cJSON* c = cols->child; c != nullptr; c = c->next, ++i) {
      const cJSON* v = cJSON_GetArrayItem(dat, i);
      if (!cJSON_IsString(c) || v == nullptr) continue;
      int at = 0;
      const cJSON* m = m_cols->child;
      for (; m != nullptr; m = m->next, ++at) {
        if (cJSON_IsString(m) && strcmp(m->valuestring, c->valuestring) == 0) break;
      }
      // A known column is replaced in place. For example, stored cols ["Pow"] with dat [1], and a
      // report of cols ["Pow","Mod"] with dat [0,2], give cols ["Pow","Mod"] and dat [0,2]. A
      // match whose index is past the stored "dat" is appended as a new column instead.
      if (m != nullptr && at < cJSON_GetArraySize(m_dat)) {
        cJSON_ReplaceItemInArray(m_dat, at, cJSON_Duplicate(v, 1));
      } else {
        cJSON_AddItemToArray(m_cols, cJSON_CreateString(c->valuestring));
        cJSON_AddItemToArray(m_dat, cJSON_Duplicate(v, 1));
      }
    }
  }
  if (entry_status_store(entry, tavo_json_print(merged ? merged.get() : body)) != 0) return -1;
  // Only power gateways and central controllers raise the status events here.
  if (entry->dev_type == DEV_TYPE_PWRGATEWAY || entry->dev_type == DEV_TYPE_CENTCTRL) {
    tavo_event_send_mac(TAVO_EVENT_JSON_STATUS_MQTT, entry->mac);
    tavo_event_send_mac(TAVO_EVENT_JSON_STATUS, entry->mac);
  }
  cjson_ptr obj(cJSON_CreateObject());
  cJSON_AddStringToObject(obj.get(), "t", "ret");
  cJSON_AddNumberToObject(obj.get(), "r", 200);
  return reply_json(req, obj.get(), AES_KEY_TYPE_RANDOM);
}

int request_handle_binSubStatus(cJSON* body, request_data_t* req, tavo_subdev_list_t*) {
  // A gateway's sub-status report gets no reply.
  req->rsp_size = 0;
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(body, "t");
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(body, "mac");
  const cJSON* inner = cJSON_GetObjectItemCaseSensitive(body, "binSubStatus");
  if (t == nullptr || mac == nullptr || inner == nullptr) {
    TAVO_LOGW("t_json or mac_json or status_json is NULL!\n");
    return -1;
  }
  if (!cJSON_IsString(t) || !cJSON_IsString(mac) || !cJSON_IsObject(inner)) {
    TAVO_LOGW("t_json or mac_json or status_json type illegal!\n");
    return -1;
  }
  const cJSON* it = cJSON_GetObjectItemCaseSensitive(inner, "t");
  const cJSON* imac = cJSON_GetObjectItemCaseSensitive(inner, "mac");
  const cJSON* imid = cJSON_GetObjectItemCaseSensitive(inner, "mid");
  const cJSON* istatus = cJSON_GetObjectItemCaseSensitive(inner, "binStatus");
  if (it == nullptr || imac == nullptr || imid == nullptr || istatus == nullptr) {
    TAVO_LOGW("json_t or json_mac or json_mid or json_status is NULL!\n");
    return -1;
  }
  if (!cJSON_IsString(it) || !cJSON_IsString(imac) || !cJSON_IsString(imid) || !cJSON_IsString(istatus)) {
    TAVO_LOGW("json_t or json_mac or json_mid or  json_status type illegal!\n");
    return -1;
  }
  tavo_register_guard reg;
  // The gateway is looked up by the MAC in the packet, not by the sender's entry.
  tavo_subdev_list_t* gateway = product_get_subdev_form_host(mac->valuestring);
  if (strcmp(t->valuestring, "binSubStatus") != 0 || gateway == nullptr) {
    TAVO_LOGW("type isn't binSubStatus package or haven't %s sub device!\n", mac->valuestring);
    return -1;
  }
  if (strcmp(it->valuestring, "binStatus") != 0) {
    TAVO_LOGW("type isn't binStatus package!\n");
    return -1;
  }
  // A child the gateway does not yet hold is added under it from this report, with no socket and
  // marked on-line.
  tavo_subdev_list_t* child = product_get_subsubdev_form_host(gateway->mac, imac->valuestring);
  if (child == nullptr) {
    // The MAC and model id must fit their fields whole: a cut one names
    // another device or model.
    if (strlen(imac->valuestring) >= sizeof child->mac) {
      TAVO_LOGW("json_mac valuestring length bigger than 15!\n");
      return -1;
    }
    tavo_subdev_list_t rec{};
    if (strlen(imid->valuestring) >= sizeof rec.mid) {
      TAVO_LOGW("json_mid valuestring is too long!\n");
      return -1;
    }
    tavo_text_copy(rec.mac, imac->valuestring);
    tavo_text_copy(rec.mid, imid->valuestring);
    rec.macId = -1;
    rec.dev_socket.fd = -1;
    rec.online = 1;
    // Stops here if the register does not take the new child.
    child = product_add_subsubdev_to_host(gateway, &rec);
    if (child == nullptr) return -1;
  }
  // The whole inner object, printed as text, is the converter's input for the child's model.
  const std::string text = tavo_json_print(inner);
  std::vector<char> out(TAVO_CONVERTER_OUT_SIZE);
  int n = hex_to_json(child->mid, text.c_str(), out.data());
  // Unlike the binary status path, this call does not check n against the buffer size itself;
  // entry_status_store refuses a text that does not fit.
  if (n < 0 || entry_status_store(child, std::string(out.data(), static_cast<std::size_t>(n))) != 0) {
    TAVO_LOGW("hex_to_json failed!,mid:%s\n", child->mid);
    return -1;
  }
  // A status that was stored but not published still makes the handler return -1.
  if (event_sub_subdev_status_publish(gateway, child) != 0) {
    TAVO_LOGW("event_event_persistent_publish failed\n");
    return -1;
  }
  return 0;
}

int request_handle_binSubEvent(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry) {
  req->rsp_size = 0;
  const char* mac = tavo_json_str(body, "mac");
  const char* event = tavo_json_str(body, "binEvent");
  if (mac == nullptr || event == nullptr) {
    TAVO_LOGW("binSubEvent packet have not 'mac' or 'binEvent' key!\n");
    return -1;
  }
  tavo_register_guard reg;
  if (!registered(entry)) return -1;
  // Here the child must already be under the sending gateway; an unknown child is refused, not
  // added.
  tavo_subdev_list_t* child = product_get_subsubdev_form_host(entry->mac, mac);
  if (child == nullptr) {
    TAVO_LOGW("'%s' is not a sub-sub device of '%s'!\n", mac, entry->mac);
    return -1;
  }
  const std::string text = tavo_json_print(body);
  std::vector<char> out(TAVO_CONVERTER_OUT_SIZE);
  int n = hex_to_json(child->mid, text.c_str(), out.data());
  // A converter result as long as its buffer, or longer, is refused.
  if (n < 0 || n >= TAVO_CONVERTER_OUT_SIZE) {
    TAVO_LOGW("hex_to_json failed!,mid:%s\n", child->mid);
    return -1;
  }
  // The converted event text is handed to the register as the child's event, along with the
  // gateway.
  return product_subsubdev_event_insert(entry, child, std::string(out.data(), static_cast<std::size_t>(n)).c_str(), 1);
}
