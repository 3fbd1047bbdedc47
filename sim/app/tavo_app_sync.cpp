/*
 * Plays the app's side of a synchronisation session over one UDP client. It binds with the default
 * key, pushes the device list and the room list in pages, optionally has the host push its own
 * devices back, then drains what is left. A Session carries the state the steps share: the message
 * id counter, the key from UBindok held in SyncResult, and how far the host's pushed pages have
 * been taken. Whichever step is waiting, every packet read is printed, and host pages are
 * acknowledged on the spot. play stops at the first missing answer and records why in
 * SyncResult::error.
 */
#include "tavo_app_sync.h"

#include <chrono>
#include <cstdio>
#include <set>

#include "common/tavo_json.h"

namespace tavo_app {

namespace {

using Clock = std::chrono::steady_clock;

class Session {
 public:
  // Holds references to the caller's client, script, printer and result, so it must not outlive
  // the locals of run_sync_session.
  Session(Client& c, const SyncScript& s, const SyncPrinter& p, SyncResult& r)
      : client_(c), script_(s), print_(p), result_(r) {}

  // Each packet gets a fresh msgId, counting from 1. app_key is empty until UBindok arrives, so
  // key type 0 can be used only after the bind.
  bool send(const std::string& body, int key_type) {
    Envelope env;
    env.key_type = key_type;
    env.key = result_.app_key;
    env.msg_id = ++msg_id_;
    return client_.send(body, env) == 0;
  }

  // The next packet of the host whose "t" is one of `wanted`; every packet
  // on the way is printed, host pages are acknowledged as they come.
  cjson_ptr await(const std::set<std::string>& wanted) {
    // The wait restarts with each await call, so each step gets its own script.wait_ms. Packets
    // that are unwanted or cannot be opened use up that time without ending the wait.
    const auto end = Clock::now() + std::chrono::milliseconds(script_.wait_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return nullptr;
      cjson_ptr body = next(static_cast<int>(left));
      if (!body) continue;
      const char* t = tavo_json_str(body.get(), "t");
      if (t != nullptr && wanted.count(t) != 0) return body;
    }
  }

  // Everything until the host has been quiet for `quiet_ms`.
  void drain(int quiet_ms) {
    while (next(quiet_ms)) {
    }
  }

  // One packet (printed, and acknowledged when it is a host page); null on
  // time-out or when it cannot be opened.
  cjson_ptr next(int timeout_ms) {
    std::optional<Reply> r = client_.receive(timeout_ms, result_.app_key);
    if (!r) return nullptr;
    if (print_) print_(*r);
    // A packet that cannot be opened is printed but yields null; await skips it, and it ends
    // drain.
    if (!r->opened) return nullptr;
    cjson_ptr body = tavo_json_parse(r->body.c_str());
    const char* t = tavo_json_str(body.get(), "t");
    if (t != nullptr && std::string(t) == "devListPush") host_page(body.get());
    return body;
  }

  // A page of the host's device list: taken and acknowledged once; a repeat
  // of a page already taken is only counted (acknowledging it again would
  // make the host send the page after it twice).
  void host_page(const cJSON* body) {
    // Every devListPush is counted here, repeats and malformed ones included, before the checks
    // below.
    ++result_.pushed_pages;
    long long i = 0, sum = 0;
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(body, "devList");
    if (!tavo_json_whole(cJSON_GetObjectItemCaseSensitive(body, "i"), 0, 1e9, &i) ||
        !tavo_json_whole(cJSON_GetObjectItemCaseSensitive(body, "sum"), 0, 1e9, &sum) || !cJSON_IsArray(list))
      return;
    // "i" is an element offset, not a page number. With a sum of 25 in pages of 10, the pages
    // taken have i 0, 10 and 20, and next_page_ ends at 25, which completes the push.
    if (i != next_page_) return;
    const int num = cJSON_GetArraySize(list);
    const cJSON* d = nullptr;
    cJSON_ArrayForEach(d, list) result_.pushed.push_back(tavo_json_print(d));
    next_page_ = i + num;
    push_total_ = sum;
    char ack[128];
    snprintf(ack, sizeof ack, R"({"t":"devListPushRes","i":%lld,"num":%d,"sum":%lld})", i, num, sum);
    // The acknowledgement is encrypted with the private key received in UBindok.
    send(ack, 0);
  }

  bool push_complete() const { return push_total_ >= 0 && next_page_ >= push_total_; }

  Client& client_;
  const SyncScript& script_;
  const SyncPrinter& print_;
  SyncResult& result_;
  long msg_id_ = 0;
  long long next_page_ = 0;
  long long push_total_ = -1;
};

// Joins at most `count` items starting at `from`, cut off at the end of the list: 25 items read
// from 20 in pages of 10 gives the last 5.
std::string array_text(const std::vector<std::string>& items, std::size_t from, std::size_t count) {
  std::string out = "[";
  for (std::size_t k = from; k < items.size() && k < from + count; ++k) {
    if (k > from) out += ",";
    out += items[k];
  }
  return out + "]";
}

bool fail(SyncResult& r, const std::string& why) {
  r.error = why;
  return false;
}

bool play(Session& s, const SyncScript& script, SyncResult& r) {
  // A page size of 0 falls back to 10 so that the loops below advance.
  const std::size_t page = script.page > 0 ? script.page : 10;
  // The bind goes out with the default key because no private key exists yet; the key in UBindok
  // is used for everything after it.
  if (!s.send(R"({"t":"UBind","devCnt":)" + std::to_string(script.devices.size()) + "}", 1))
    return fail(r, "UBind not sent");
  cjson_ptr ok = s.await({"UBindok"});
  const char* key = ok ? tavo_json_str(ok.get(), "key") : nullptr;
  if (key == nullptr) return fail(r, "no UBindok with a key");
  r.app_key = key;

  for (std::size_t i = 0; i < script.devices.size(); i += page) {
    std::string body = R"({"t":"devListPush","i":)" + std::to_string(i) +
                       R"(,"devList":)" + array_text(script.devices, i, page) + "}";
    if (!s.send(body, 0)) return fail(r, "device page not sent");
    cjson_ptr a = s.await({"devListPushRes", "syncDone"});
    if (!a) return fail(r, "no answer to the device page at " + std::to_string(i));
    r.page_answers.push_back(tavo_json_str(a.get(), "t"));
    long long sum = -1;
    // Only syncDone carries the host's count and MAC; a devListPushRes just records that the page
    // was answered.
    if (r.page_answers.back() != "syncDone") continue;
    if (tavo_json_whole(cJSON_GetObjectItemCaseSensitive(a.get(), "sum"), 0, 1e9, &sum))
      r.sync_done_sum = static_cast<long>(sum);
    if (const char* mac = tavo_json_str(a.get(), "mac")) r.home_mac = mac;
  }

  for (std::size_t i = 0; i < script.rooms.size(); i += page) {
    std::string body = R"({"t":"roomListPush","i":)" + std::to_string(i) + R"(,"sum":)" +
                       std::to_string(script.rooms.size()) + R"(,"roomList":)" + array_text(script.rooms, i, page) + "}";
    if (!s.send(body, 0)) return fail(r, "room page not sent");
    cjson_ptr a = s.await({"roomListPushRes", "syncRoomListDone"});
    if (!a) return fail(r, "no answer to the room page at " + std::to_string(i));
    r.room_answers.push_back(tavo_json_str(a.get(), "t"));
  }

  // Asks the host to push its devices of class push_type. Once syncPersistentAck gives their sum,
  // next() takes and acknowledges pages until the sum is reached. The time allowed is one wait per
  // ten elements plus one, so a sum of 25 with a 2000 ms wait allows 6000 ms. oper 0 then ends the
  // push.
  if (script.push_type >= 0) {
    if (!s.send(R"({"t":"syncPersistent","oper":1,"type":)" + std::to_string(script.push_type) + "}", 0))
      return fail(r, "syncPersistent not sent");
    cjson_ptr ack = s.await({"syncPersistentAck"});
    long long sum = -1;
    if (!ack || !tavo_json_whole(cJSON_GetObjectItemCaseSensitive(ack.get(), "sum"), 0, 1e9, &sum))
      return fail(r, "no syncPersistentAck");
    r.push_sum = static_cast<long>(sum);
    // The pages follow one by one, each after the acknowledgement of the one before.
    const auto end = Clock::now() + std::chrono::milliseconds(script.wait_ms) * (1 + sum / 10);
    while (sum > 0 && !s.push_complete() && Clock::now() < end) s.next(script.wait_ms);
    if (sum > 0 && !s.push_complete()) return fail(r, "the host's pages stopped before their sum");
    s.send(R"({"t":"syncPersistent","oper":0})", 0);
  }
  // Packets still arriving are printed until the host has been quiet for drain_ms.
  s.drain(script.drain_ms);
  return true;
}

}  // namespace

SyncResult run_sync_session(Client& client, const SyncScript& script, const SyncPrinter& print) {
  SyncResult r;
  Session s(client, script, print, r);
  // r keeps whatever the steps gathered before a failure, so a failed session still reports how
  // far it got.
  r.ok = play(s, script, r);
  return r;
}

std::vector<std::string> sync_devices_make(unsigned count, const std::string& mid, unsigned rooms) {
  std::vector<std::string> out;
  for (unsigned k = 0; k < count; ++k) {
    char mac[24];
    // The MAC is a fixed prefix followed by k+1 in four hex digits, so device 1 ends in 0001. main
    // caps the count at 999, well within four digits.
    snprintf(mac, sizeof mac, "a0b0c0d0%04x", k + 1);
    char key[20];
    snprintf(key, sizeof key, "SimKey%010u", k + 1);
    cjson_ptr d(cJSON_CreateObject());
    cJSON_AddStringToObject(d.get(), "mac", mac);
    cJSON_AddStringToObject(d.get(), "name", ("device " + std::to_string(k + 1)).c_str());
    // Rooms are given out in turn: with 3 rooms, devices 1 to 4 get rooms 1, 2, 3 and 1. With no
    // rooms every roomId is 0.
    cJSON_AddNumberToObject(d.get(), "roomId", rooms > 0 ? 1 + k % rooms : 0);
    cJSON_AddStringToObject(d.get(), "mid", mid.c_str());
    cJSON_AddStringToObject(d.get(), "hid", "sim+V1.0.img");
    cJSON_AddStringToObject(d.get(), "key", key);
    cJSON_AddStringToObject(d.get(), "ver", "1.0");
    cJSON_AddStringToObject(d.get(), "vender", "sim");
    out.push_back(tavo_json_print(d.get()));
  }
  return out;
}

std::vector<std::string> sync_rooms_make(unsigned count) {
  std::vector<std::string> out;
  for (unsigned k = 1; k <= count; ++k)
    out.push_back(R"({"sId":)" + std::to_string(k) + R"(,"name":"room )" + std::to_string(k) + "\"}");
  return out;
}

}  // namespace tavo_app
