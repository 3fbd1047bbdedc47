#pragma once
// What the cloud sends the host, handled by its topic on the cloud's
// incoming thread: requests for the host and its sub-devices (to the local
// bus and the request queue), the time, and the relayed event streams.
#include <string>

// One message from the cloud broker, its payload under the size limit.
void mqtt_cloud_message_handle(const char* topic, const std::string& payload);
