#pragma once
// Shared by the files of the event hub's output side (tavo_uds_pub*.cpp):
// the two layers every publication is wrapped in (tavo_uds_pub.cpp) and the
// small helpers the publishers have in common.
#include <string>

#include <cjson/cJSON.h>

#include "tavo_devlist.h"
#include "tavo_info.h"

namespace uds_pub {

inline const char* host_mac() { return product_get_host_mac_str(); }
inline const char* home_mac() { return product_get_mac_str(); }
inline const char* host_mid() { return product_get_mid_str(); }

// Seals `pack` in the envelope and queues it.
int publish_pack(const char* topic, const char* cid, int i, const char* tcid, const std::string& pack, int retain);
// Both layers around `body` (taken, also on failure).
int publish_layers(const char* topic, const char* mac, const char* sub, const char* mid, cJSON* body,
                   const char* cid, int i, const char* tcid, int retain);
std::string topic_of(const char* fmt, const char* a, const char* b = nullptr);
// An empty object; a failed allocation ends the process.
cJSON* new_object();
// Registered devices whose presence the app is told about.
bool counted_device(const tavo_subdev_list_t* e);

}  // namespace uds_pub
