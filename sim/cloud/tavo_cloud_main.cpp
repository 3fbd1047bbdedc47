// tavo_cloud: plays the cloud service on the cloud broker.
//   tavo_cloud watch HOME_MAC HOME_KEY
//       prints what hosts publish, with packs opened by the home key
//   tavo_cloud send HOME_MAC HOME_KEY BODY_JSON [SUB_MAC]
//       sends BODY_JSON sealed with the home key to "request/HOME_MAC[/SUB_MAC]"
#include <cstdio>
#include <string>

#include "common/tavo_json.h"
#include "tavo_cloud_sim.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: tavo_cloud watch HOME_MAC HOME_KEY | send HOME_MAC HOME_KEY BODY [SUB_MAC]\n");
    return 2;
  }
  std::string cmd = argv[1], home = argv[2], key = argv[3];
  tavo_cloud::CloudClient client("tavo_cloud_" + cmd);
  if (!client.connect()) {
    fprintf(stderr, "tavo_cloud: cannot reach the cloud broker\n");
    return 1;
  }
  if (cmd == "send" && argc >= 5) {
    std::string topic = "request/" + home + (argc >= 6 ? std::string("/") + argv[5] : "");
    bool ok = client.publish(topic, tavo_cloud::request_envelope(argv[4], key, home, ""));
    printf("%s %s\n", ok ? "sent" : "failed", topic.c_str());
    return ok ? 0 : 1;
  }
  if (cmd != "watch" || !client.subscribe("#")) return 2;
  for (;;) {
    tavo_cloud::Message m;
    if (!client.next(&m, 1000)) continue;
    cjson_ptr doc(cJSON_Parse(m.payload.c_str()));
    const char* pack = tavo_json_str(doc.get(), "pack");
    std::string plain = pack != nullptr ? tavo_cloud::open(pack, key) : "";
    printf("%s%s %s\n", m.topic.c_str(), m.retained ? " (retained)" : "", m.payload.c_str());
    if (!plain.empty()) printf("  opened: %s", plain.c_str());
    fflush(stdout);
  }
}
