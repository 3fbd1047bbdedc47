#pragma once
// The binding group: how a sub-device, a central controller or the phone app
// joins the host and keeps its link alive, the connection status lists, the
// app's login information and bus device pages, and the Bluetooth dialogue
// that provisions the host itself (its home identity, network key and Wi-Fi).
//
// Every handler runs on the request thread with (parsed body, working record,
// sender's entry) and leaves its reply in the working record; the fill list of
// the handler and sender tables names them.
#include <cstdint>

#include "tavo_handle.h"

int request_handle_UBind(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_hb(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_Utm(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_connect(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_subDev(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_getLoginInfo(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_handle_activation(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);

// The Bluetooth dialogue (requests that arrive over the Bluetooth link).
int request_bind_handle(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_subBDev_handle(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_GnetDev_handle(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_bleCheck_handle(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);
int request_homeBind_handle(cJSON* body, request_data_t* req, tavo_subdev_list_t* entry);

// The Wi-Fi join result for the app (tavo_bleinfo_ctx in tavo_request.h).
int tavo_send_bleinfo(request_data_t* req, tavo_subdev_list_t* entry);
