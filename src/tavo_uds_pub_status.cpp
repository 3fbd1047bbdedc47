// The event hub's publishers of device status and commands: a device's
// status columns on "/jsonStatus" and "calculationstatus", its encrypted
// command on "/jsonRequest", the bus processes' status checks, a lock's
// status and a device's availability. Apart from the information and host
// publishers: these follow every state change of a device, so they are the
// busy path of the bus.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "tavo_info.h"
#include "tavo_uds_pub.h"
#include "tavo_uds_pub_internal.h"

using namespace uds_pub;

namespace {

// Only these column names survive energy_body; the output keeps the record's own order, not the
// order of this list.
constexpr const char* kEnergyCols[] = {"PVGenedPwt", "PSSGoCPwt", "PVPwtGen", "PSSPwtGen", "PSSPwtCons",
                                       "QuantityElectricity"};

// ---- device status and commands -----------------------------------------------

// The status columns of a record's status text: "opt"/"p" when it has "opt",
// else "cols"/"dat" (of the "jsonStatus" object inside it when present).
bool status_body(const tavo_subdev_list_t* e, cJSON* body) {
  // This kind's caller does not check data first, so the null check is made here.
  if (e->data == nullptr) {
    TAVO_LOGW("'%s' dev_info->data is NULL!\n", e->mac);
    return false;
  }
  cjson_ptr status = tavo_json_parse(e->data);
  if (!status) {
    TAVO_LOGW("create json failed\n");
    return false;
  }
  const cJSON* src = cJSON_GetObjectItemCaseSensitive(status.get(), "jsonStatus");
  if (src == nullptr) src = status.get();
  // The presence of "opt" picks the pair. Example: {"opt":["a"],"p":[1]} and
  // {"cols":["a"],"dat":[1]} both give cols ["a"] and dat [1].
  const bool opt = cJSON_GetObjectItemCaseSensitive(src, "opt") != nullptr;
  const cJSON* cols = cJSON_GetObjectItemCaseSensitive(src, opt ? "opt" : "cols");
  const cJSON* dat = cJSON_GetObjectItemCaseSensitive(src, opt ? "p" : "dat");
  // Copies are needed because status is freed when this function returns. A missing part becomes
  // an empty array, so body always holds both.
  cJSON_AddItemToObject(body, "cols", cols != nullptr ? cJSON_Duplicate(cols, 1) : cJSON_CreateArray());
  cJSON_AddItemToObject(body, "dat", dat != nullptr ? cJSON_Duplicate(dat, 1) : cJSON_CreateArray());
  cJSON_AddNumberToObject(body, "r", 200);
  cJSON_AddStringToObject(body, "t", "dat");
  cJSON_AddStringToObject(body, "mid", e->mid);
  cJSON_AddStringToObject(body, "mac", e->mac);
  return true;
}

// The pairs of a record's {"opt","p"} status whose column is an energy value.
bool energy_body(const tavo_subdev_list_t* e, cJSON* body) {
  // A failed parse leaves status null; cJSON lookups on null return null, so the array test below
  // refuses it.
  cjson_ptr status = tavo_json_parse(e->data);
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(status.get(), "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(status.get(), "p");
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
    TAVO_LOGW("opt or  p json is NULL\n");
    return false;
  }
  // The arrays are attached even when nothing is kept; the caller then returns -1 and its
  // cjson_ptr frees body.
  cJSON* cols = cJSON_CreateArray();
  cJSON* dat = cJSON_CreateArray();
  int kept = 0;
  const cJSON* v = p->child;
  // Walks names and values in step and stops at the shorter list. Skipped pairs have a non-string
  // name or a value that is neither a string nor a number. Example: opt
  // ["PVPwtGen","temp","PSSPwtCons"] with p [5,20,"7"] gives cols ["PVPwtGen","PSSPwtCons"] and
  // dat [5,"7"].
  for (const cJSON* o = opt->child; o != nullptr && v != nullptr; o = o->next, v = v->next) {
    if (!cJSON_IsString(o) || !(cJSON_IsString(v) || cJSON_IsNumber(v))) continue;
    for (const char* name : kEnergyCols) {
      if (strcmp(o->valuestring, name) != 0) continue;
      cJSON_AddItemToArray(cols, cJSON_CreateString(name));
      // A shallow copy is enough for a string or a number.
      cJSON_AddItemToArray(dat, cJSON_Duplicate(v, 0));
      ++kept;
      break;
    }
  }
  cJSON_AddStringToObject(body, "t", "dat");
  cJSON_AddItemToObject(body, "cols", cols);
  cJSON_AddItemToObject(body, "dat", dat);
  return kept > 0;
}

bool opt_body(const tavo_subdev_list_t* e, cJSON* body) {
  cjson_ptr status = tavo_json_parse(e->data);
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(status.get(), "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(status.get(), "p");
  // Only presence is checked; either part may be of any JSON type and is copied whole.
  if (opt == nullptr || p == nullptr) {
    TAVO_LOGW("opt or  p json is NULL\n");
    return false;
  }
  cJSON_AddStringToObject(body, "t", "dat");
  cJSON_AddItemToObject(body, "cols", cJSON_Duplicate(opt, 1));
  cJSON_AddItemToObject(body, "dat", cJSON_Duplicate(p, 1));
  return true;
}

int dev_ctrl_encrypted(const tavo_subdev_list_t* e, const std::string& topic) {
  if (e->binCmd == nullptr) {
    TAVO_LOGW("dev_info->binCmd is NULL!\n");
    return -1;
  }
  cjson_ptr cmd = tavo_json_parse(e->binCmd);
  if (!cmd) {
    TAVO_LOGW("plaintext_json parse is fail!\n");
    return -1;
  }
  // Reprinting the parsed command is what gets encrypted, not the raw binCmd text.
  std::string text = tavo_json_print(cmd.get());
  // The extra byte leaves room for the terminator that memcpy copies below.
  std::vector<char> buf(tavo_aes_encrypt_buffer_size(text.size()) + 1);
  memcpy(buf.data(), text.c_str(), text.size() + 1);
  int size = 0;
  // The buffer is encrypted in place with the device's key, and size receives the cipher length.
  if (tavo_aes_encrypt(e->key, buf.data(), &size) != 0) {
    TAVO_LOGW("'%s' command not encrypted\n", e->mac);
    return -1;
  }
  // The cipher is already encrypted, so it is passed with AES_KEY_TYPE_NONE. The length is given
  // explicitly so that zero bytes inside the cipher are kept.
  return publish_pack(topic.c_str(), host_mac(), AES_KEY_TYPE_NONE, e->mac,
                      std::string(buf.data(), static_cast<std::size_t>(size)), 0);
}

}  // namespace

int uds_subdev_status_check_publish(int devtype, const char* cols, const char* submac) {
  if (cols == nullptr) {
    TAVO_LOGW("cols is null\n");
    return -1;
  }
  const char* topic = nullptr;
  // 485 and type-14 gateway devices share "485/check".
  switch (devtype) {
    case DEV_TYPE_CAN:
      topic = "can/check";
      break;
    case DEV_TYPE_485:
    case DEV_TYPE_MJGATEWAY:
      topic = "485/check";
      break;
    case DEV_TYPE_FASTCON:
      topic = "fastcon/check";
      break;
    case DEV_TYPE_OPGATEWAY:
      topic = "opGateway/check";
      break;
    case DEV_TYPE_OPDEV:
      topic = "opDevices/check";
      break;
    default:
      // Returns 0, not an error, for the other device types.
      return 0;  // no bus process serves the others
  }
  // Printing through cJSON escapes cols. Example: cols power gives the column text ["power"] and
  // the data text [1].
  const std::string c = "[" + tavo_json_print(cjson_ptr(cJSON_CreateString(cols)).get()) + "]";
  return event_type_1_publish(topic, c.c_str(), "[1]", 0, submac);
}

// What ctx holds depends on pub_type: a device record for the status kinds and CTRL, heap text for
// DELETEDEVINFO, and JSON text for the timer kinds. The register guard covers the publish as well.
int even_dev_ctrl_publish(void* ctx, uds_pub_type_t pub_type) {
  if (ctx == nullptr) return -1;
  cjson_ptr body;
  std::string topic;
  const tavo_subdev_list_t* e = nullptr;
  int retain = 0;
  tavo_register_guard reg;
  switch (pub_type) {
    case UDS_TYPE_STATUS:
    case UDS_TYPE_CALCULATIONSTATUS:
    case UDS_TYPE_STATUS_MQTT: {
      e = static_cast<const tavo_subdev_list_t*>(ctx);
      body.reset(new_object());
      // The status kind checks data inside status_body; the other two kinds check it here first.
      bool ok = pub_type == UDS_TYPE_STATUS             ? status_body(e, body.get())
                : pub_type == UDS_TYPE_CALCULATIONSTATUS ? (e->data != nullptr && energy_body(e, body.get()))
                                                         : (e->data != nullptr && opt_body(e, body.get()));
      if (!ok) return -1;
      if (pub_type == UDS_TYPE_CALCULATIONSTATUS) {
        topic = topic_of("calculationstatus/%s", e->mac);
      } else if (pub_type == UDS_TYPE_STATUS_MQTT && e->dev_type == DEV_TYPE_HOST && strcmp(e->mac, home_mac()) == 0) {
        topic = topic_of("/jsonStatus/%s", home_mac());
      } else {
        topic = topic_of("/jsonStatus/%s/%s", home_mac(), e->mac);
      }
      break;
    }
    case UDS_TYPE_CTRL:
      e = static_cast<const tavo_subdev_list_t*>(ctx);
      // Returns straight away, bypassing the common tail below.
      return dev_ctrl_encrypted(e, topic_of("/jsonRequest/%s/%s", home_mac(), e->mac));
    case UDS_TYPE_DELETEDEVINFO: {
      char* text = static_cast<char*>(ctx);
      // topic_of returns a std::string, so the text can be freed next. The format adds a slash:
      // text "ab" gives "//notice/ab".
      topic = topic_of("/%s/%s", "/notice", text);
      free(text);
      body.reset(new_object());
      break;
    }
    case UDS_TYPE_TIMER_BROACSAST:
    case UDS_TYPE_TIMERINFO:
      body = tavo_json_parse(static_cast<const char*>(ctx));
      if (!body) {
        if (pub_type == UDS_TYPE_TIMER_BROACSAST) TAVO_LOGW("the broadcast text cjson parse fail!!!!!!!!!!!!!\n");
        else TAVO_LOGW("create json failed\n");
        return -1;
      }
      topic = topic_of(pub_type == UDS_TYPE_TIMERINFO ? "TimerInfo/%s" : "TimerBroadcast/%s", home_mac());
      // Timer information is retained; broadcasts are not.
      retain = pub_type == UDS_TYPE_TIMERINFO ? 1 : 0;
      break;
    default:
      TAVO_LOGW("unknown publication kind %d\n", static_cast<int>(pub_type));
      return -1;
  }
  // Without a record (a delete notice or a timer), the device MAC and the mid are sent as "".
  const char* rec_mac = e != nullptr ? e->mac : "";
  // A device's status goes out as this host (i 0, tcid the device): that is
  // how the hub knows its own status when it reads it back (tavo_uds.cpp),
  // and leaves it alone instead of storing and publishing it again.
  const char* cid = e != nullptr && strcmp(e->mac, home_mac()) == 0 ? home_mac() : host_mac();
  // rfind at position 0 is a prefix test. Status topics go through publish_pack with the printed
  // body, and body stays owned here. Every other topic goes through publish_layers, which takes
  // body by release.
  if (topic.rfind("/jsonStatus", 0) == 0 || topic.rfind("/jsonRequest", 0) == 0) {
    return publish_pack(topic.c_str(), cid, AES_KEY_TYPE_RANDOM, rec_mac, tavo_json_print(body.get()), retain);
  }
  return publish_layers(topic.c_str(), home_mac(), rec_mac, e != nullptr ? e->mid : "", body.release(), cid,
                        AES_KEY_TYPE_RANDOM, rec_mac, retain);
}

int event_sub_subdev_status_publish(const tavo_subdev_list_t* parent, const tavo_subdev_list_t* child) {
  if (parent == nullptr || child == nullptr) {
    TAVO_LOGW("dev or subdev is NULL\n");
    return -1;
  }
  tavo_register_guard reg;
  // The child's whole status text is the body; a failed parse refuses with -1.
  cjson_ptr body = tavo_json_parse(child->data);
  if (!body) {
    TAVO_LOGW("create json failed\n");
    return -1;
  }
  // The parent's MAC is both the outer MAC and the cid; the child gives the sub MAC and the mid.
  // The body is handed over by release.
  return publish_layers("lock/status", parent->mac, child->mac, child->mid, body.release(), parent->mac,
                        AES_KEY_TYPE_RANDOM, "", 0);
}

int event_availability_publish(const tavo_subdev_list_t* entry, const char* reason) {
  if (entry == nullptr) {
    TAVO_LOGW("dev or subdev is NULL\n");
    return -1;
  }
  tavo_register_guard reg;
  cjson_ptr body(new_object());
  cJSON_AddNumberToObject(body.get(), "online", entry->online ? 1 : 0);
  cJSON_AddStringToObject(body.get(), "reason", reason != nullptr ? reason : "");
  // A device that went on-line without a packet of its own taken in (a bus
  // report, a binding) was heard of just now.
  time_t seen = entry->last_seen;
  // An off-line device with no recorded time keeps 0.
  if (seen == 0 && entry->online) seen = time(nullptr);
  cJSON_AddNumberToObject(body.get(), "last_seen", static_cast<double>(seen));
  // Example: home MAC H and device D give "/availability/H/D".
  const std::string topic = topic_of("/availability/%s/%s", home_mac(), entry->mac);
  return event_type_0_publish(topic.c_str(), nullptr, entry, tavo_json_print(body.get()).c_str(), 1);
}
