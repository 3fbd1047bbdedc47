#pragma once
// The packet handler and internal sender tables, their dispatcher, and the
// handlers and senders by group (binding, status and control, app
// synchronisation). The command builders and batch controls the handlers use
// are a unit of their own below them (tavo_handle_ctrl.h).
#include <string>

#include <cjson/cJSON.h>

#include "tavo_devlist.h"
#include "tavo_handle_ctrl.h"
#include "tavo_request.h"

// ---- status and control group -------------------------------------------

// Handlers of the status and control group.
int request_handle_status(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_binStatus(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_statusCheckRes(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_dat(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_jsonStatus(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_jsonCmd(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_res(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_ret(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_configStatus(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_time(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_binSubStatus(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_binSubEvent(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_upgrade(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);

// ---- the handler and sender tables ----------------------------------------

// The handler and sender types and request_reply_set are the request
// record's (tavo_request.h).

#define TAVO_HANDLES_MAX 64

// Replaces the function of an existing name (case-insensitive) or fills the
// first empty slot. -1 when the table is full, -2 on a missing argument.
// A null function empties the slot of an existing name (it stays listed).
// Without a key type a listed name keeps the key rule of its row and a new
// name accepts only packets under the private key; with one, the slot accepts
// packets up to that key type.
int request_set_handle(const char* name, request_handle_func_t func);
int request_set_handle(const char* name, request_handle_func_t func, aes_key_t key_type);
int request_set_send_handle(const char* name, request_send_func_t func);
// The function of `name` (null when none, or not built), and its key rule.
request_handle_func_t request_get_handle(const char* name, unsigned char* key_type = nullptr);
request_send_func_t request_get_send_handle(const char* name);
typedef int (*request_operate_cb_t)(void* arg);
int request_set_operate(request_operate_cb_t get, request_operate_cb_t set);
// The table dispatcher: a sender for internal sends, a handler for packets.
int request_handle(request_data_t* req, unsigned char key_type, tavo_subdev_list_t* entry);

// ---- binding group --------------------------------------------------------

// Next "scan" asks every device to answer (one-shot flag).
void tavo_send_scan_allRange_set(int all);
int tavo_send_scan(request_data_t* req, tavo_subdev_list_t* entry);
int tavo_send_multicast_test(request_data_t* req, tavo_subdev_list_t* entry);

// ---- status and control group (senders) -----------------------------------

int tavo_send_binCmd(request_data_t* req, tavo_subdev_list_t* entry);
// No reply: hands the device's status to the event hub by class.
int tavo_send_jsonStatus(request_data_t* req, tavo_subdev_list_t* entry);
int tavo_send_binStatus(request_data_t* req, tavo_subdev_list_t* entry);
int tavo_send_jsonStatus_mqtt(request_data_t* req, tavo_subdev_list_t* entry);

// ---- app synchronisation group --------------------------------------------

int tavo_send_syncDev(request_data_t* req, tavo_subdev_list_t* entry);
// The app entry's prepared text ("miniAppRes", "sceneSingleSetRes",
// "soLoadState": replies staged by the handlers).
int tavo_send_app_data(request_data_t* req, tavo_subdev_list_t* entry);
int tavo_send_syncDone(request_data_t* req, tavo_subdev_list_t* entry);

// Handlers of the app synchronisation group.
int request_handle_devListPush(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_roomListPush(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_upRoomInfo(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_syncPersistent(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_devListPushRes(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_devOnlineRes(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_devOnlineDone(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_checkResRes(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_checkResDone(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_switchBindPush(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_sceneSinglepush(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_485Configure(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_checksub(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_checkSceneExe(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_updown(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
// The push to the app that a "syncPersistent" body asks for (also asked for
// through the event hub, without an app entry: the app's own is used). The
// number of devices announced, -2 when the body stops the push, -1 refused.
int tavo_syncPersistent_handle(cJSON* body, tavo_subdev_list_t* app);
// Bind and unbind answers of the scene service (the event hub's
// "scene/bind/resp" and "scene/unbind/resp"): collected for the switch
// binding request awaiting them; the whole list is published once complete.
int magic_bind_resp_payload_handle(cJSON* payload);
int magic_unbind_resp_payload_handle(cJSON* payload);
