/*
 * Relays device status from the local bus to the cloud. jsonstaus_sub_service subscribes the local
 * client "cloud_mqtt" to the status topics, with mqtt_event_callback as receiver. For each message
 * the callback works out the cloud topic from the sending device (the topic's last level) and the
 * decryption key from the envelope's cid and "i" selector. It then opens the pack, renames some of
 * its members, seals it again with the home key and queues the rewritten envelope with
 * mqtt_status_publish. A message from an unknown or UDP device, or one that fails to parse or
 * decrypt, is logged and dropped.
 */
#include "utils/host_mqtt/src/mqtt_event_sub.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "tavo_devlist.h"
#include "tavo_info.h"
#include "utils/host_mqtt/src/local_mqtt_event.h"
#include "utils/host_mqtt/src/mqtt_service.h"

namespace {

// Renames member `from` of `obj` to `to`, keeping its value.
void member_rename(cJSON* obj, const char* from, const char* to) {
  // Detaching and then adding moves the item under its new name, appended at the end of the
  // object; an absent member leaves the object unchanged.
  cJSON* item = cJSON_DetachItemFromObjectCaseSensitive(obj, from);
  if (item != nullptr) cJSON_AddItemToObject(obj, to, item);
}

}  // namespace

void mqtt_event_callback(const char* topic, const char* payload) {
  if (topic == nullptr || payload == nullptr) return;
  TAVO_LOGI("recv %s --> %s\n", topic, payload);
  cjson_ptr jdata(cJSON_Parse(payload));
  if (!jdata) {
    TAVO_LOGW("jdata is NULL\n");
    return;
  }
  const char* cid = tavo_json_str(jdata.get(), "cid");
  if (cid == nullptr) {
    TAVO_LOGW("jcid is NULL\n");
    return;
  }
  // The device is the topic's last level: "/jsonStatus/a/b" gives "b", and a topic without '/' is
  // taken whole as the device.
  const char* slash = strrchr(topic, '/');
  std::string dev = slash != nullptr ? slash + 1 : topic;
  char home[sizeof tavo_dev_info.home_mac_str];
  tavo_text_copy(home, product_get_mac_str());
  const char* host = product_get_host_mac_str();

  const cJSON* jpack = cJSON_GetObjectItemCaseSensitive(jdata.get(), "pack");
  const cJSON* ji = cJSON_GetObjectItemCaseSensitive(jdata.get(), "i");
  if (!cJSON_IsString(jpack) || ji == nullptr) {
    TAVO_LOGW("jpack or ji is null\n");
    return;
  }
  long long i = 0;
  // The selector must be a whole number in the range AES_KEY_TYPE_RANDOM to AES_KEY_TYPE_NONE, or
  // the message is dropped.
  if (!tavo_json_whole(ji, AES_KEY_TYPE_RANDOM, AES_KEY_TYPE_NONE, &i)) {
    TAVO_LOGW("ji type is error type\n");
    return;
  }

  char cloud_topic[MQTT_PUB_TOPIC_SIZE];
  char key[TAVO_AES_KEY_LEN + 1] = {};
  // The home host reports on jsonStatus/<home> and the named host on jsonStatus/<home>/<host>. Any
  // other device goes to jsonStatus/<home>/<dev>, but only when it is a known sub-device that is
  // not UDP.
  if (dev == home) {
    snprintf(cloud_topic, sizeof cloud_topic, "jsonStatus/%s", home);
  } else if (dev == host) {
    snprintf(cloud_topic, sizeof cloud_topic, "jsonStatus/%s/%s", home, host);
  } else {
    // The register lock is held only while the entry is looked up and read, and is released at the
    // end of this block.
    tavo_register_guard lock;
    const tavo_subdev_list_t* entry = product_get_subdev_form_host(dev.c_str());
    if (entry == nullptr || entry->dev_type == DEV_TYPE_UDP) {
      TAVO_LOGW("%s dev is not exist or dev_type is udp\n", dev.c_str());
      return;
    }
    snprintf(cloud_topic, sizeof cloud_topic, "jsonStatus/%s/%s", home, dev.c_str());
  }
  TAVO_LOGI("topic name :%s\n", cloud_topic);

  // Any nonzero selector means the default key. With selector 0 the key follows the envelope's
  // cid, which need not be the topic's device: the home key for the home cid, the random key for
  // the host cid, else the sub-device's own key.
  if (i != 0) {
    tavo_text_copy(key, product_get_default_key());
  } else if (strcmp(cid, home) == 0) {
    tavo_text_copy(key, product_get_home_key());
  } else if (strcmp(cid, host) == 0) {
    tavo_text_copy(key, product_get_random_key());
  } else {
    tavo_register_guard lock;
    const tavo_subdev_list_t* entry = product_get_subdev_form_host(cid);
    if (entry == nullptr) {
      TAVO_LOGW("%s dev is not exist or dev_type is udp\n", cid);
      return;
    }
    tavo_text_copy(key, static_cast<const char*>(entry->key));
  }

  // The copy keeps the terminator, because decryption works in place on this buffer.
  std::vector<char> buf(jpack->valuestring, jpack->valuestring + strlen(jpack->valuestring) + 1);
  int size = 0;
  if (tavo_aes_decrypt(key, buf.data(), &size) != 0) {
    TAVO_LOGW("mqtt aes decrypt fail\n");
    return;
  }
  cjson_ptr inner(cJSON_Parse(buf.data()));
  if (!cJSON_IsObject(inner.get())) {
    TAVO_LOGW("jpack_de_mid is null\n");
    return;
  }
  // "mid" is dropped and "opt"/"p" become "cols"/"dat" before the inner message is sealed again.
  cJSON_DeleteItemFromObjectCaseSensitive(inner.get(), "mid");
  member_rename(inner.get(), "opt", "cols");
  member_rename(inner.get(), "p", "dat");
  std::string plain = tavo_json_print(inner.get());
  // The buffer is sized for the encrypted form, and the plain text is copied in with its
  // terminator so it can be encrypted in place.
  std::vector<char> sealed(tavo_aes_encrypt_buffer_size(plain.size()));
  memcpy(sealed.data(), plain.c_str(), plain.size() + 1);
  char home_key[TAVO_AES_KEY_LEN + 1];
  tavo_text_copy(home_key, product_get_home_key());
  if (tavo_aes_encrypt(home_key, sealed.data(), &size) != 0) {
    TAVO_LOGW("mqtt aes encrypt fail\n");
    return;
  }
  // "pack", "cid" and "i" are replaced while the other members (tcid, uid, t) pass through
  // unchanged. cid becomes home and i becomes 0, which is the pair that selects the home key.
  cJSON_DeleteItemFromObjectCaseSensitive(jdata.get(), "pack");
  cJSON_DeleteItemFromObjectCaseSensitive(jdata.get(), "cid");
  cJSON_DeleteItemFromObjectCaseSensitive(jdata.get(), "i");
  cJSON_AddStringToObject(jdata.get(), "pack", sealed.data());
  cJSON_AddStringToObject(jdata.get(), "cid", home);
  cJSON_AddNumberToObject(jdata.get(), "i", 0);
  mqtt_status_publish(cloud_topic, tavo_json_print(jdata.get()).c_str());
}

// The result is local_sub_topic_3's own return value.
int jsonstaus_sub_service() {
  static const char* const topics[] = {"/jsonStatus/#", "/fakeStatus/#"};
  return local_sub_topic_3("cloud_mqtt", topics, 2, mqtt_event_callback);
}

// rc is written by the thread before join returns, so reading it afterwards needs no lock. Any
// negative result becomes -1 and anything else 0.
int tavo_jsonstatus_sub_thread() {
  int rc = -1;
  try {
    std::thread t([&rc] { rc = jsonstaus_sub_service(); });
    t.join();
  } catch (const std::system_error&) {
    // No thread to spare: the caller waits for the subscription either way.
    rc = jsonstaus_sub_service();
  }
  return rc < 0 ? -1 : 0;
}
