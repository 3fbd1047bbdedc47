// The event hub's publishers of the host's own events: host columns
// ("/host", "/key", "/parameter", "/subDevList"), answers to the app and the
// cloud that are not about one device (check results, activation, scene
// answers, update and backup results), the on-line list and the host
// information. Apart from the device publishers: they read host state, not
// device records.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_text.h"
#include "tavo_info.h"
#include "tavo_pending.h"
#include "tavo_uds_pub.h"
#include "tavo_uds_pub_internal.h"
#include "utils/host_mqtt/src/mqtt_service.h"

using namespace uds_pub;

// Refuses a null cols with -1 before anything is built; otherwise hands the column, its text value
// and its number to event_type_1_publish on "/host" with a null last argument, which
// uds_subdev_status_check_publish fills with a device mac.
int event_host_publish(const char* cols, const char* dat_str, int dat_int) {
  if (cols == nullptr) {
    TAVO_LOGW("cols is null\n");
    return -1;
  }
  return event_type_1_publish("/host", cols, dat_str, dat_int, nullptr);
}

// Takes no arguments and always sends the fixed column "key" with the text "reset" on "/key".
int event_host_reset_publish() { return event_type_1_publish("/key", "key", "reset", 0, nullptr); }

// Passes cols through without the null check that event_host_publish makes.
int event_parameter_publish(const char* cols, const char* dat_str, int dat_int) {
  return event_type_1_publish("/parameter", cols, dat_str, dat_int, nullptr);
}

int event_subDevList_publish(const char* cols, const char* dat_str, int dat_int) {
  return event_type_1_publish("/subDevList", cols, dat_str, dat_int, nullptr);
}

// Only reqId is checked, so record may be null here; any nonzero isfail gives "r" 500, else 200.
// Example: reqId "a", isfail 1 gives {"reqId":"a","r":500}.
int event_scene_rsp_reqId_publish(const tavo_subdev_list_t* record, const char* reqId, int isfail) {
  if (reqId == nullptr) {
    TAVO_LOGW("Haven't reqId\n");
    return -1;
  }
  cjson_ptr body(new_object());
  cJSON_AddStringToObject(body.get(), "reqId", reqId);
  cJSON_AddNumberToObject(body.get(), "r", isfail ? 500 : 200);
  return event_type_0_publish("scene/resp", nullptr, record, tavo_json_print(body.get()).c_str(), 0);
}

int event_scene_rsp_publish(const tavo_subdev_list_t* record, int isfail) {
  if (record == nullptr) {
    TAVO_LOGW("Haven't reqId\n");
    return -1;
  }
  // The register guard is held while record->binCmd is read and for the whole nested publish.
  tavo_register_guard reg;
  cjson_ptr cmd = tavo_json_parse(record->binCmd);
  // When the lookup yields no reqId, the callee logs and refuses with -1.
  return event_scene_rsp_reqId_publish(record, tavo_json_str(cmd.get(), "reqId"), isfail);
}

int event_update_roomId_publish(const cJSON* json) {
  if (json == nullptr) {
    TAVO_LOGW("topic or plaintext is null\n");
    return -1;
  }
  // The caller's JSON is printed as it stands; it is not deleted here.
  return event_type_0_publish("/updateRoomId", nullptr, nullptr, tavo_json_print(json).c_str(), 0);
}

// Splits the MACs of counted devices into on-line and off-line arrays. With kind 0 both go out;
// any other kind sends only the off-line ones as "failDev". Example: A on-line, B off-line, kind
// 1, null requestId gives {"t":"CheckRes","failDev":["B"],"requestId":""}.
int event_failDevHttp_publish(int kind, const char* requestId) {
  cjson_ptr body(new_object());
  cJSON_AddStringToObject(body.get(), "t", "CheckRes");
  cJSON* online = cJSON_CreateArray();
  cJSON* offline = cJSON_CreateArray();
  {
    // The guard's block ends before the body is printed and published, so the register is held
    // only while records are read.
    tavo_register_guard reg;
    const tavo_host_info_t* host = product_get_host_list();
    // Stops at TAVO_SUBDEV_LIST_SIZE even when devCnt is larger.
    for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
      const tavo_subdev_list_t* e = host->subList[i];
      if (!counted_device(e)) continue;
      cJSON_AddItemToArray(e->online ? online : offline, cJSON_CreateString(e->mac));
    }
  }
  if (kind != 0) {
    // The on-line array was never attached to body, so it has to be deleted here; body's owner
    // would not free it.
    cJSON_Delete(online);
    cJSON_AddItemToObject(body.get(), "failDev", offline);
  } else {
    cJSON_AddItemToObject(body.get(), "online", online);
    cJSON_AddItemToObject(body.get(), "offline", offline);
  }
  cJSON_AddStringToObject(body.get(), "requestId", requestId != nullptr ? requestId : "");
  return event_type_0_publish("checkDevAckHttp", nullptr, nullptr, tavo_json_print(body.get()).c_str(), 0);
}

// Three shapes. With a gnetKey: t "activationResHttp", the key and r. With a null key and r other
// than -1: t "activationPush" and r. With a null key and r -1, an empty {} is still published.
int event_activationResHttp_send(const char* gnetKey, int r) {
  cjson_ptr body(new_object());
  if (gnetKey != nullptr) {
    cJSON_AddStringToObject(body.get(), "t", "activationResHttp");
    cJSON_AddStringToObject(body.get(), "GnetKey", gnetKey);
    cJSON_AddNumberToObject(body.get(), "r", r);
  } else if (r != -1) {
    cJSON_AddStringToObject(body.get(), "t", "activationPush");
    cJSON_AddNumberToObject(body.get(), "r", r);
  }
  return event_type_0_publish("activationResHttp", nullptr, nullptr, tavo_json_print(body.get()).c_str(), 0);
}

int event_soUpdateRes_publish(int res) {
  cjson_ptr body(new_object());
  cJSON_AddNumberToObject(body.get(), "r", res);
  return event_type_0_publish("soUpdateRes", nullptr, nullptr, tavo_json_print(body.get()).c_str(), 0);
}

// The only publisher in this file that passes 1 as the last argument to event_type_0_publish;
// every other call here passes 0.
int publish_cbackup_restart_event() {
  cjson_ptr body(new_object());
  cJSON_AddStringToObject(body.get(), "t", "appInfo");
  cJSON* backup = cJSON_AddObjectToObject(body.get(), "cloudBackup");
  cJSON* restart = cJSON_AddObjectToObject(body.get(), "restart");
  cJSON* info = cJSON_AddObjectToObject(restart, "restart_timer_info");
  // A null restart makes cJSON_AddObjectToObject return null for info as well, so checking info
  // also covers restart.
  if (backup == nullptr || info == nullptr) tavo_progress_exit("malloc failed!!!");
  cJSON_AddNumberToObject(backup, "cloud_backup_sw", product_get_cloud_backup_sw());
  // Not kept by the host: the readers take only the switch.
  cJSON_AddNumberToObject(backup, "cloud_backup_time", 0);
  cJSON_AddNumberToObject(restart, "restart_timer_sw", product_get_restart_sw());
  // The four parts are read with the keys "month", "day", "hour" and "minutes"; the last is
  // written out as "restart_min".
  cJSON_AddNumberToObject(info, "restart_month", product_get_restart_time("month"));
  cJSON_AddNumberToObject(info, "restart_day", product_get_restart_time("day"));
  cJSON_AddNumberToObject(info, "restart_hour", product_get_restart_time("hour"));
  cJSON_AddNumberToObject(info, "restart_min", product_get_restart_time("minutes"));
  cJSON_AddNumberToObject(info, "restart_interval", product_get_restart_interval());
  return event_type_0_publish("/appInsInfo", nullptr, nullptr, tavo_json_print(body.get()).c_str(), 1);
}

// cmd is forwarded as given, without being parsed or checked.
int publish_groupCtrl_event(const char* cmd) { return event_type_0_publish("/GroupCtrl", nullptr, nullptr, cmd, 0); }

int cloud_backup_result(int r, const char* fileId) {
  cjson_ptr body(new_object());
  cJSON_AddNumberToObject(body.get(), "r", r);
  // A null fileId is sent as "".
  cJSON_AddStringToObject(body.get(), "fileId", fileId != nullptr ? fileId : "");
  cJSON_AddStringToObject(body.get(), "t", "cloudReplaceRes");
  return event_type_0_publish("restore/cloud/result", nullptr, nullptr, tavo_json_print(body.get()).c_str(), 0);
}

int event_switch_bind_publish(const cJSON* json) {
  if (json == nullptr) {
    TAVO_LOGW("topic or plaintext is null\n");
    return -1;
  }
  return event_type_0_publish("switchBindRes", nullptr, nullptr, tavo_json_print(json).c_str(), 0);
}

// Sends the MACs of counted on-line devices as one JSON string joined by '|'. Example: A and B
// on-line gives "A|B"; none gives "".
int event_host_onlinesub_publish() {
  std::string joined;
  {
    tavo_register_guard reg;
    const tavo_host_info_t* host = product_get_host_list();
    for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
      const tavo_subdev_list_t* e = host->subList[i];
      if (!counted_device(e) || !e->online) continue;
      // The separator goes only between entries, never before the first one.
      if (!joined.empty()) joined += '|';
      joined += e->mac;
    }
  }
  cJSON* body = cJSON_CreateString(joined.c_str());
  if (body == nullptr) tavo_progress_exit("malloc failed!!!");
  // publish_layers takes body even when it fails, so body is not deleted here.
  return publish_layers("/onlineSub", home_mac(), "", host_mid(), body, host_mac(), AES_KEY_TYPE_RANDOM, "", 0);
}

// Builds parallel "cols" and "dat" arrays describing the host and sends them as JSON text on
// "host/info/resp".
int hostInfo_response_publish() {
  char so_ver[16] = "V1.00.16";
  char found[16] = "";
  // The built-in "V1.00.16" is kept unless the plugin call returns 0 with a non-empty version.
  if (plugin_host_so_version(found, sizeof found) == 0 && found[0] != '\0') tavo_text_copy(so_ver, found);
  int can = 0;
  int unit = 0;
  {
    tavo_register_guard reg;
    const tavo_host_info_t* host = product_get_host_list();
    for (unsigned i = 0; i < host->devCnt && i < TAVO_SUBDEV_LIST_SIZE; ++i) {
      const tavo_subdev_list_t* e = host->subList[i];
      // Looks at every non-null on-line record, not only the counted devices: one on-line CAN
      // device sets "can" and one 485-type device sets "485".
      if (e == nullptr || !e->online) continue;
      if (e->dev_type == DEV_TYPE_CAN) can = 1;
      // Type 14 devices sit on the RS-485 bus as well.
      if (e->dev_type == DEV_TYPE_485 || e->dev_type == DEV_TYPE_MJGATEWAY) unit = 1;
    }
  }
  long minutes = host_run_minutes();
  // Clamped so that a freshly started host reports "0天0时1分" and not zero.
  if (minutes < 1) minutes = 1;
  char run_time[64];
  // Example: 1500 minutes gives 1500/1440 = 1 day, 1500/60 % 24 = 1 hour and 1500 % 60 = 0, which
  // prints "1天1时0分".
  snprintf(run_time, sizeof run_time, "%ld天%ld时%ld分", minutes / 1440, minutes / 60 % 24, minutes % 60);
  char ver[8];
  // %.4s takes at most four characters of the hardware version, so "V" plus four characters plus
  // the terminator fits in 8 bytes.
  snprintf(ver, sizeof ver, "V%.4s", product_get_hidver());
  const char* ip = product_get_LwIP_ip();

  cjson_ptr cols(cJSON_CreateArray());
  cjson_ptr dat(cJSON_CreateArray());
  if (!cols || !dat) tavo_progress_exit("malloc failed!!!");
  // Each helper appends to cols and dat together, so a name and its value always share one index.
  auto add_text = [&](const char* name, const char* value) {
    cJSON_AddItemToArray(cols.get(), cJSON_CreateString(name));
    cJSON_AddItemToArray(dat.get(), cJSON_CreateString(value));
  };
  auto add_flag = [&](const char* name, int value) {
    cJSON_AddItemToArray(cols.get(), cJSON_CreateString(name));
    cJSON_AddItemToArray(dat.get(), cJSON_CreateNumber(value));
  };
  add_text("devMap", "HC-KR07");
  add_text("devModel", "HC-KR07");
  // The address is kept without the line end the interface tool printed,
  // so it goes out whole.
  add_text("ipv4", ip != nullptr ? ip : "");
  add_text("ver", ver);
  add_text("soVer", so_ver);
  add_flag("can", can);
  add_flag("485", unit);
  add_flag("net", product_get_cloud_connect_state() == TAVO_CLOUD_CONNECTED ? 1 : 0);
  // "systemStatus" is always 1.
  add_flag("systemStatus", 1);
  add_text("runTime", run_time);
  // Both arrays are printed as JSON text; cjson_ptr frees them after the call returns.
  return event_type_1_publish("host/info/resp", tavo_json_print(cols.get()).c_str(),
                              tavo_json_print(dat.get()).c_str(), 0, nullptr);
}

// Any nonzero match status is sent as "matched"; 0 is sent as "unmatch".
int evn_host_match_status_sync() {
  return event_host_publish("matching", product_get_match_status() != 0 ? "matched" : "unmatch", 0);
}
