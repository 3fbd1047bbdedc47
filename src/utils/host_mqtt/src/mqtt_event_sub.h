#pragma once
// The status relay: device status events of the local bus are re-sealed with
// the home key and queued for the cloud.

// Subscribes the local client "cloud_mqtt" to the status topics with
// mqtt_event_callback. The count of topics once subscribed, or -1.
int jsonstaus_sub_service();
// Runs jsonstaus_sub_service on a thread of its own and waits for it.
int tavo_jsonstatus_sub_thread();
// The relay of one local status message (topic and envelope text). It runs
// on the "cloud_mqtt" client's own thread, never on the MQTT library's, since
// it waits for the register lock to look the device up.
void mqtt_event_callback(const char* topic, const char* payload);
