/*
 * Unit tests for the device register: the host record, its sub-device list, the CAN, RS-485 and
 * union linking lists, id allocation, lookups, JSON pages, observers and publishers. The Devlist
 * fixture empties the register, rebuilds the linking lists, pins the log level at warn and
 * installs a host-key provider before each test, then undoes that afterwards. Tests call the
 * register's public functions and check return codes, stored fields and the text logged to stdout,
 * captured with gtest's internal capture helpers. DevlistObserved adds a plain-function observer
 * that copies each change into the global g_seen, so the tests can compare what observers saw with
 * what was expected.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_text.h"
#include "tavo_devlist.h"
#include "tavo_init.h"
#include "tavo_mid_config.h"
#include "tavo_test_support.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Value-initialised, so every field not set here starts at zero or null (hb_ticks, devExt, name,
// macId). Several tests rely on that, for example to take the nameless update path or to leave
// hb_ticks at 0.
tavo_subdev_list_t record(const char* mac, dev_type_t type = DEV_TYPE_UDP, const char* mid = "70205") {
  tavo_subdev_list_t r{};
  tavo_text_copy(r.mac, mac);
  tavo_text_copy(r.mid, mid);
  r.dev_type = type;
  return r;
}

// The record is zeroed first and strncpy copies at most size-1 bytes, so the last byte stays zero
// and mac is always terminated, even when the input is truncated.
tavo_subdev_info_t bus_record(const char* mac, dev_type_t type) {
  tavo_subdev_info_t r{};
  strncpy(r.mac, mac, sizeof r.mac - 1);
  r.dev_type = type;
  return r;
}

// Puts the low 24 bits of i, as six uppercase hex digits, after a six-character prefix, giving a
// 12-character MAC; for example, i = 255 gives "AABBCC0000FF". The MACs are distinct only for i
// below 2^24, and the 16-byte buffer holds the 12 characters and the terminator.
std::string mac_of(int i) {
  char mac[16];
  snprintf(mac, sizeof mac, "AABBCC%06X", static_cast<unsigned>(i) & 0xFFFFFFu);
  return mac;
}

class Devlist : public testing::Test {
 protected:
  void SetUp() override {
    // The warnings checked below need the default level, whatever ran before.
    saved_level = tavo_log_level_get();
    tavo_log_level_set(TAVO_LOG_WARN);
    // Empties the register before the linking lists are rebuilt, so entries from an earlier test
    // cannot show up here.
    product_host_list_reset();
    // The list capacities this creates (100, 200 and 300) are checked in
    // StartStateHoldsTheHostModel.
    ASSERT_EQ(product_host_linkinglist_init(), 0);
    // Linking-list entries copy the string this provider returns into their key field, which
    // HostLinkingListsSortByClassAndKeepTheUnion checks.
    product_register_host_set(TAVO_IMAGE_NAME, [] { return "HomeKey012345678"; });
  }
  void TearDown() override {
    // The model configuration is reset too, because ClassLookupThroughModelConfiguration loads one
    // and later tests expect no mid to be known.
    product_host_list_reset();
    tavo_mid_config_reset();
    tavo_log_level_set(saved_level);
  }

  // Returns the register's own entry, or nullptr when the add is refused, so tests can write
  // fields such as macId or roomId straight through the pointer.
  tavo_subdev_list_t* add(const std::string& mac, dev_type_t type = DEV_TYPE_UDP, const char* mid = "70205") {
    tavo_subdev_list_t r = record(mac.c_str(), type, mid);
    return product_add_subdev_to_host(&r);
  }
  // MACs of the register in list order.
  std::vector<std::string> order() const {
    std::vector<std::string> macs;
    for (unsigned i = 0; i < host->devCnt; i++) macs.emplace_back(host->subList[i]->mac);
    return macs;
  }

  // Taken when the fixture is built, before SetUp resets the register. The tests then use it
  // throughout, which shows that resetting keeps the same host object.
  tavo_host_info_t* host = product_get_host_list();
  int saved_level = TAVO_LOG_WARN;
};

// The union list's 300 slots equal the CAN list's 100 plus the RS-485 list's 200.
TEST_F(Devlist, StartStateHoldsTheHostModel) {
  EXPECT_STREQ(host->mid, "70503");
  EXPECT_EQ(host->devCnt, 0u);
  EXPECT_EQ(host->list_can_linking->list_size, 100u);
  EXPECT_EQ(host->list_485_linking->list_size, 200u);
  EXPECT_EQ(host->subLinkingList->list_size, 300u);
}

// A 12-character key also names a 14-character (fastcon) entry; nothing else
// is matched on a prefix.
TEST_F(Devlist, MacLookupShortFormFindsOnlyLongerFastconEntries) {
  // Only this 14-character fastcon entry can be found by a 12-character prefix.
  add("A1B2C3D4E5F601", DEV_TYPE_FASTCON);
  add("112233445566");
  add("0123456789ABC");  // 13 characters: never a prefix target
  struct {
    const char* key;
    const char* found;
  } cases[] = {
      {"A1B2C3D4E5F601", "A1B2C3D4E5F601"},
      {"A1B2C3D4E5F6", "A1B2C3D4E5F601"},
      {"A1B2C3D4E5F602", nullptr},
      {"A1B2C3D4E5F", nullptr},
      {"112233445566", "112233445566"},
      {"11223344556677", nullptr},  // a long key never matches a short entry
      {"1122334455", nullptr},
      {"0123456789AB", nullptr},
      {"a1b2c3d4e5f6", nullptr},
      {"", nullptr},
  };
  // The cases show that matching is case-sensitive (the lowercase key misses) and that an empty
  // key finds nothing.
  for (const auto& c : cases) {
    tavo_subdev_list_t* e = product_get_subdev_form_host(c.key);
    if (c.found == nullptr) {
      EXPECT_EQ(e, nullptr) << c.key;
    } else {
      ASSERT_NE(e, nullptr) << c.key;
      EXPECT_STREQ(e->mac, c.found) << c.key;
    }
  }
  // A miss logs at warn level, so it appears at the level set in SetUp.
  CaptureStdout();
  EXPECT_EQ(product_get_subdev_form_host("FFFFFFFFFFFF"), nullptr);
  EXPECT_NE(GetCapturedStdout().find("'FFFFFFFFFFFF' does not exist in the list!"), std::string::npos);
}

TEST_F(Devlist, HostMacAndThousandthDeviceAreRefused) {
  // Setting the host's own MAC makes an add of the same MAC be refused with its own message, and
  // nothing is counted.
  strcpy(host->mac, "C0FFEE000001");
  CaptureStdout();
  EXPECT_EQ(add("C0FFEE000001"), nullptr);
  EXPECT_NE(GetCapturedStdout().find("'C0FFEE000001' is host,so it doesn't need to add to subdev!"),
            std::string::npos);
  EXPECT_EQ(host->devCnt, 0u);

  // The register takes 999 devices; the 1000th is refused even though the message reports the
  // number as 1000.
  for (int i = 0; i < 999; i++) ASSERT_NE(add(mac_of(i)), nullptr) << i;
  EXPECT_EQ(host->devCnt, 999u);
  CaptureStdout();
  EXPECT_EQ(add(mac_of(999)), nullptr);
  EXPECT_NE(GetCapturedStdout().find("the devices number is 1000,the devices list is full,add failed"),
            std::string::npos);
  EXPECT_EQ(host->devCnt, 999u);
  // The slot after the last entry stays null when an add is refused.
  EXPECT_EQ(host->subList[999], nullptr);
  // A full register still updates the devices it holds.
  tavo_subdev_list_t r = record(mac_of(998).c_str());
  // Only hid differs from the stored entry, so this goes down the update path, which a full
  // register still allows.
  strcpy(r.hid, "new-hid");
  tavo_subdev_list_t* e = product_add_subdev_to_host(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->hid, "new-hid");
}

TEST_F(Devlist, AppEntryStaysLastAsDevicesArrive) {
  add("AAAAAAAAAAAA");
  // An app (MINIPRO) entry sets the host's minipro flag to 1.
  add("miniApp", DEV_TYPE_MINIPRO);
  EXPECT_EQ(host->minipro, 1);
  add("BBBBBBBBBBBB");
  add("CCCCCCCCCCCC");
  // Devices added after the app entry are placed in front of it, so the app entry stays last.
  EXPECT_EQ(order(), (std::vector<std::string>{"AAAAAAAAAAAA", "BBBBBBBBBBBB", "CCCCCCCCCCCC", "miniApp"}));
  // An update does not move anything.
  add("BBBBBBBBBBBB");
  EXPECT_EQ(host->subList[3]->dev_type, DEV_TYPE_MINIPRO);
}

TEST_F(Devlist, DeleteMovesTheLastEntryIntoTheHoleAndLowersCounters) {
  struct {
    const char* mac;
    dev_type_t type;
  } devices[] = {{"CA0000000001", DEV_TYPE_CAN},      {"485000000001", DEV_TYPE_485},
                 {"MJ0000000001", DEV_TYPE_MJGATEWAY}, {"FC000000000001", DEV_TYPE_FASTCON},
                 {"CC0000000001", DEV_TYPE_CENTCTRL},  {"UD0000000001", DEV_TYPE_UDP}};
  // Six devices add up to 8 across the five counters below. d485Cnt is 2, so a type can be counted
  // under more than one counter.
  for (const auto& d : devices) ASSERT_NE(add(d.mac, d.type), nullptr);
  EXPECT_EQ(host->devCnt, 6u);
  EXPECT_EQ(host->canCnt, 1u);
  EXPECT_EQ(host->d485Cnt, 2u);
  EXPECT_EQ(host->localCnt, 3u);
  EXPECT_EQ(host->fastconCnt, 1u);
  EXPECT_EQ(host->centctrlCnt, 1u);

  // The RS-485 entry sat in slot 1, and the last entry, UD0000000001, moves into that hole instead
  // of the others shifting up.
  ASSERT_EQ(product_delete_subdev_form_host("485000000001"), 0);
  EXPECT_EQ(order(), (std::vector<std::string>{"CA0000000001", "UD0000000001", "MJ0000000001", "FC000000000001",
                                               "CC0000000001"}));
  // The slot freed at the end is cleared, keeping the list null after devCnt.
  EXPECT_EQ(host->subList[5], nullptr);
  EXPECT_EQ(product_get_subdev_form_host("485000000001"), nullptr);

  for (const char* mac : {"CA0000000001", "MJ0000000001", "FC000000000001", "CC0000000001", "UD0000000001"})
    ASSERT_EQ(product_delete_subdev_form_host(mac), 0) << mac;
  EXPECT_EQ(host->devCnt, 0u);
  // Deleting every device returns all the per-class counters to zero.
  EXPECT_EQ(host->canCnt + host->d485Cnt + host->localCnt + host->fastconCnt + host->centctrlCnt, 0u);
  // Delete takes the exact MAC only.
  add("FC000000000002", DEV_TYPE_FASTCON);
  // This 12-character prefix would find the fastcon entry through lookup, but delete needs the
  // exact MAC and returns -1 without removing anything.
  EXPECT_EQ(product_delete_subdev_form_host("FC0000000000"), -1);
  EXPECT_EQ(host->devCnt, 1u);
}

TEST_F(Devlist, FullRecordUpdateReplacesFieldsAndExtension) {
  tavo_subdev_list_t first = record("D00000000001");
  first.hb_ticks = 77;
  // The register takes ownership of devExt and sets the caller's pointer to null, as the check
  // below shows.
  first.devExt = strdup("old-ext");
  tavo_subdev_list_t* e = product_add_subdev_to_host(&first);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(first.devExt, nullptr);  // moved to the register
  // The register gives each new entry an empty data buffer of its own.
  ASSERT_NE(e->data, nullptr);
  EXPECT_EQ(e->data[0], '\0');
  EXPECT_EQ(e->dev_socket.fd, -1);  // a zeroed record has no connection
  EXPECT_EQ(e->file_socket.fd, -1);

  // A record with a non-empty name goes down the full update path, which replaces the mid, name,
  // key, ids, registration flag and extension.
  tavo_subdev_list_t full = record("D00000000001", DEV_TYPE_UDP, "70999");
  strcpy(full.name, "lamp");
  strcpy(full.key, "0123456789abcdef");
  full.macId = 12;
  full.roomId = 4;
  full.f_register = SERVER_REGISTERED;
  full.hb_ticks = 0;  // not a heart-beat: keeps the stored one
  full.devExt = strdup("new-ext");
  // The update message below is logged at info level, so the level is raised only around this
  // call.
  tavo_log_level_set(TAVO_LOG_INFO);
  CaptureStdout();
  EXPECT_EQ(product_add_subdev_to_host(&full), e);
  tavo_log_level_set(TAVO_LOG_WARN);
  EXPECT_NE(GetCapturedStdout().find("miniApp register."), std::string::npos);
  EXPECT_STREQ(e->mid, "70999");
  EXPECT_STREQ(e->name, "lamp");
  EXPECT_STREQ(e->key, "0123456789abcdef");
  EXPECT_EQ(e->macId, 12);
  EXPECT_EQ(e->roomId, 4u);
  EXPECT_EQ(e->f_register, SERVER_REGISTERED);
  // hb_ticks keeps the 77 from the first add, because the incoming value is 0.
  EXPECT_EQ(e->hb_ticks, 77u);
  EXPECT_STREQ(static_cast<char*>(e->devExt), "new-ext");
  // The new extension is taken over as well, and the caller's pointer is cleared again.
  EXPECT_EQ(full.devExt, nullptr);
  EXPECT_EQ(host->devCnt, 1u);

  // A shallow copy handed back keeps the stored extension alive.
  tavo_subdev_list_t copy{};
  // The copy shares the stored devExt pointer with the register entry.
  ASSERT_EQ(product_get_roomIddev_form_host(0, 4, &copy), 0);
  // Clearing the name sends this copy down the nameless update path. The stored extension, which
  // the copy also points to, must still be readable afterwards.
  copy.name[0] = '\0';
  EXPECT_EQ(product_add_subdev_to_host(&copy), e);
  EXPECT_STREQ(static_cast<char*>(e->devExt), "new-ext");
}

TEST_F(Devlist, NamelessUpdateTouchesOnlyHidAndSceneOrBusHid) {
  tavo_subdev_list_t udp = record("E00000000001");
  strcpy(udp.name, "plug");
  strcpy(udp.hid, "hid-1");
  product_add_subdev_to_host(&udp);

  // Without a name, only hid and scene are taken from this record. Its different mid and macId are
  // ignored, so the entry keeps "70205" and the zero macId from its first add.
  tavo_subdev_list_t hb = record("E00000000001", DEV_TYPE_UDP, "99999");
  strcpy(hb.hid, "hid-2");
  hb.scene = 1;
  hb.macId = 33;
  tavo_subdev_list_t* e = product_add_subdev_to_host(&hb);
  EXPECT_STREQ(e->hid, "hid-2");
  EXPECT_EQ(e->scene, 1);
  EXPECT_STREQ(e->mid, "70205");
  EXPECT_STREQ(e->name, "plug");
  EXPECT_EQ(e->macId, 0);

  // CAN and RS-485 entries get the fixed image name and keep their scene; the
  // bus gateway kept with the RS-485 devices is updated like any other device.
  struct {
    const char* mac;
    dev_type_t type;
    const char* hid;
    uint8_t scene;
  } bus_cases[] = {
      {"E00000000002", DEV_TYPE_CAN, TAVO_IMAGE_NAME, 0},
      {"E00000000003", DEV_TYPE_485, TAVO_IMAGE_NAME, 0},
      {"E00000000004", DEV_TYPE_MJGATEWAY, "other", 1},
  };
  // Each device is first added with "bus-hid" and then updated with hid "other" and scene 1. After
  // the update, the CAN and RS-485 entries hold TAVO_IMAGE_NAME and scene 0, while the MJ gateway
  // takes both new values.
  for (const auto& c : bus_cases) {
    tavo_subdev_list_t first = record(c.mac, c.type, "60");
    strcpy(first.hid, "bus-hid");
    product_add_subdev_to_host(&first);
    tavo_subdev_list_t bus = record(c.mac, c.type, "60");
    strcpy(bus.hid, "other");
    bus.scene = 1;
    e = product_add_subdev_to_host(&bus);
    ASSERT_NE(e, nullptr) << c.mac;
    EXPECT_STREQ(e->hid, c.hid) << c.mac;
    EXPECT_EQ(e->scene, c.scene) << c.mac;
  }
}

TEST_F(Devlist, AssignMacIdUsesTheClassRanges) {
  struct {
    const char* name;
    // An empty range (taken_from greater than taken_to) means no other device holds an id.
    int taken_from, taken_to;  // ids held by other devices
    dev_type_t type;
    // result 1 means an id was assigned and stored in macId. Result 0 means no free id, and macId
    // keeps its sentinel -7.
    int result, macId;
  } cases[] = {
      {"ble lowest in its band", 0, -1, DEV_TYPE_BLE, 1, 100},
      {"ble band exhausted", 100, 144, DEV_TYPE_BLE, 0, -7},
      {"other lowest", 0, -1, DEV_TYPE_UDP, 1, 2},
      {"other skips the ble band", 2, 99, DEV_TYPE_UDP, 1, 145},
      {"other exhausted", 2, 255, DEV_TYPE_CENTCTRL, 0, -7},
      {"ble ignores the other bands", 2, 99, DEV_TYPE_BLE, 1, 100},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty register, so ids from the previous case do not count as
    // taken.
    product_host_list_reset();
    int n = 0;
    // Other devices get their ids by writing macId through the pointer add returns, not through
    // assign_macId.
    for (int id = c.taken_from; id <= c.taken_to; id++) {
      tavo_subdev_list_t* other = add(mac_of(n++));
      other->macId = id;
    }
    tavo_subdev_list_t* self = add("5E1F00000000", c.type);
    // With -7 as the start value, a failed assignment shows it left macId untouched.
    self->macId = -7;
    EXPECT_EQ(assign_macId(self), c.result) << c.name;
    EXPECT_EQ(self->macId, c.macId) << c.name;
  }
  // The device's own current id does not count as taken.
  product_host_list_reset();
  tavo_subdev_list_t* self = add("5E1F00000000");
  self->macId = 2;
  // Returns 1 and keeps 2, because 2 is free apart from the device itself.
  EXPECT_EQ(assign_macId(self), 1);
  EXPECT_EQ(self->macId, 2);
  // Releasing the id sets macId back to -1.
  release_macId(self);
  EXPECT_EQ(self->macId, -1);
}

// Restoring a device with id 420 must keep the next bus device off 420.
TEST_F(Devlist, BusIdsCountFrom300AndStayAboveRestoredIds) {
  // The bus counter starts at 300 after the reset in SetUp, and each allocation uses up one id.
  EXPECT_EQ(macId_allocate(), 300);
  EXPECT_EQ(macId_allocate(), 301);
  macId_set(420);
  // macId_set(420) moves the next id to 421, and macId_get only reads that next id without using
  // it up.
  EXPECT_EQ(macId_get(), 421);
  EXPECT_EQ(macId_allocate(), 421);
  EXPECT_EQ(macId_allocate(), 422);
  macId_set(10);  // short ids of Wi-Fi devices leave the counter alone
  // Setting the id that was just allocated (422) gives 423 next, as one above it.
  macId_set(422);
  EXPECT_EQ(macId_allocate(), 423);
  macId_set(INT32_MAX);  // no id follows it: refused rather than wrapped
  // 423 was used above and INT32_MAX was refused, so the next id is 424.
  EXPECT_EQ(macId_get(), 424);
}

TEST_F(Devlist, SubSubDevicesAreLimitedToThree) {
  // The gateway is a normal register entry, and its children hang off it.
  tavo_subdev_list_t* gw = add("6A7E0A000001", DEV_TYPE_GATEWAY);
  tavo_subdev_list_t* kids[3];
  for (int i = 0; i < 3; i++) {
    tavo_subdev_list_t child = record(mac_of(i).c_str(), DEV_TYPE_UDP, "71001");
    // Each child's devExt is taken over by the register, and the caller's pointer is cleared.
    child.devExt = strdup("ext");
    kids[i] = product_add_subsubdev_to_host(gw, &child);
    ASSERT_NE(kids[i], nullptr);
    EXPECT_EQ(child.devExt, nullptr);
    ASSERT_NE(kids[i]->data, nullptr);
    // Each child gets its own data buffer and event queue.
    ASSERT_NE(kids[i]->event_list, nullptr);
  }
  tavo_subdev_list_t again = record(mac_of(1).c_str());
  // Adding a MAC the gateway already holds returns the existing child instead of a new one.
  EXPECT_EQ(product_add_subsubdev_to_host(gw, &again), kids[1]);
  tavo_subdev_list_t fourth = record(mac_of(3).c_str());
  CaptureStdout();
  // A fourth distinct child is refused and the limit is logged.
  EXPECT_EQ(product_add_subsubdev_to_host(gw, &fourth), nullptr);
  EXPECT_NE(GetCapturedStdout().find("The sub_sub device nodes have reached the maximum of 3."), std::string::npos);
  // Children are found by the gateway's MAC together with the child's MAC.
  EXPECT_EQ(product_get_subsubdev_form_host("6A7E0A000001", mac_of(2).c_str()), kids[2]);
  EXPECT_EQ(product_get_subsubdev_form_host("6A7E0A000001", mac_of(3).c_str()), nullptr);
  EXPECT_EQ(host->devCnt, 1u);  // children are not register entries
  // Deleting the gateway frees its children with it (checked by the sanitizer build).
  EXPECT_EQ(product_delete_subdev_form_host("6A7E0A000001"), 0);
}

TEST_F(Devlist, EventQueueKeepsTheNewestTwenty) {
  tavo_subdev_list_t* gw = add("6A7E0A000001", DEV_TYPE_GATEWAY);
  tavo_subdev_list_t child = record("C41D00000001");
  tavo_subdev_list_t* kid = product_add_subsubdev_to_host(gw, &child);
  ASSERT_NE(kid, nullptr);
  // Twenty-one inserts into a queue that keeps 20, so the oldest event, ev0, is dropped.
  for (int i = 0; i < 21; i++) {
    std::string ev = "ev" + std::to_string(i);
    ASSERT_EQ(product_subsubdev_event_insert(gw, kid, ev.c_str(), 0), 0);
  }
  EXPECT_EQ(getTheQueMsgNodeNumInList(kid->event_list), 20);
  char text[16];
  // Index 0 reads the oldest event that remains and index 19 the newest; 16 bytes is enough for
  // each text.
  ASSERT_EQ(readTheQueMsgLengInList(kid->event_list, text, sizeof text, 0), 0);
  EXPECT_STREQ(text, "ev1");
  ASSERT_EQ(readTheQueMsgLengInList(kid->event_list, text, sizeof text, 19), 0);
  EXPECT_STREQ(text, "ev20");

  CaptureStdout();
  // Here the first argument is null and the second is the gateway, which is not a sub-sub device,
  // so the call returns -1 and logs the gateway's MAC.
  EXPECT_EQ(product_subsubdev_event_insert(nullptr, gw, "x", 0), -1);
  EXPECT_NE(GetCapturedStdout().find("6A7E0A000001 device isn't sub-sub device"), std::string::npos);
}

TEST_F(Devlist, LinkingListRefusesFullAndDuplicateAndMovesLastOnRemove) {
  tavo_subdev_info_list_t* list = nullptr;
  // Creates a standalone list of capacity 3, owned by the test and freed at the end.
  ASSERT_EQ(product_subdev_info_list_init(&list, 3), 0);
  for (const char* mac : {"L00000000001", "L00000000002", "L00000000003"}) {
    tavo_subdev_info_t r = bus_record(mac, DEV_TYPE_CAN);
    // A successful add returns the index of the new entry, 0 or higher.
    EXPECT_GE(product_subdev_info_list_add(list, &r), 0);
  }
  tavo_subdev_info_t extra = bus_record("L00000000004", DEV_TYPE_CAN);
  CaptureStdout();
  EXPECT_EQ(product_subdev_info_list_add(list, &extra), -1);
  EXPECT_NE(GetCapturedStdout().find("list is full!"), std::string::npos);

  // Removing slot 0 moves the last entry, L00000000003, into it, and the count drops to 2.
  ASSERT_EQ(product_subdev_info_list_remove(list, "L00000000001"), 0);
  EXPECT_STREQ(list->list[0]->mac, "L00000000003");
  EXPECT_EQ(list->subdev_count, 2u);
  tavo_subdev_info_t dup = bus_record("L00000000002", DEV_TYPE_CAN);
  CaptureStdout();
  // A MAC already in the list is refused with -1 and logged, whatever the list's free space.
  EXPECT_EQ(product_subdev_info_list_add(list, &dup), -1);
  EXPECT_NE(GetCapturedStdout().find("L00000000002 device is existing"), std::string::npos);
  // With one slot free after the removal, the fourth MAC now goes in at index 2.
  EXPECT_EQ(product_subdev_info_list_add(list, &extra), 2);

  // The two messages below are logged at info level.
  tavo_log_level_set(TAVO_LOG_INFO);
  CaptureStdout();
  // A MAC not in the list still returns 0; only the log shows that nothing was removed.
  EXPECT_EQ(product_subdev_info_list_remove(list, "NOT-THERE"), 0);
  EXPECT_NE(GetCapturedStdout().find("target isn't exist!"), std::string::npos);
  EXPECT_EQ(list->subdev_count, 3u);
  for (const char* mac : {"L00000000002", "L00000000003", "L00000000004"})
    ASSERT_EQ(product_subdev_info_list_remove(list, mac), 0) << mac;
  CaptureStdout();
  // Removing from an empty list also returns 0 and logs that the list is empty.
  EXPECT_EQ(product_subdev_info_list_remove(list, "L00000000002"), 0);
  EXPECT_NE(GetCapturedStdout().find("list is empty!"), std::string::npos);
  tavo_log_level_set(TAVO_LOG_WARN);
  EXPECT_EQ(list->subdev_count, 0u);
  EXPECT_EQ(list->list[0], nullptr);
  // Freeing sets the caller's pointer to null.
  product_subdev_info_list_free(&list);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Devlist, HostLinkingListsSortByClassAndKeepTheUnion) {
  // Each CAN add returns its index in the CAN list.
  for (int i = 0; i < 100; i++) ASSERT_EQ(product_linkinglist_candev_add(mac_of(i).c_str(), "60"), i);
  EXPECT_EQ(product_linkinglist_candev_add(mac_of(100).c_str(), "60"), -1);  // CAN list holds 100
  // An RS-485 device is accepted even when its mid is not in the model configuration, and it takes
  // index 0 in its own list.
  EXPECT_EQ(product_linkinglist_485dev_add("485000000001", "no-such-mid"), 0);
  // The union holds all 100 CAN devices plus the one RS-485 device.
  EXPECT_EQ(host->subLinkingList->subdev_count, 101u);

  // With 0 as the last argument, the lookup searches the list of the given class. With 1, as used
  // below, it searches the union by MAC whatever the type.
  const tavo_subdev_info_t* can = product_linkinglist_dev_get(mac_of(0).c_str(), DEV_TYPE_CAN, 0);
  ASSERT_NE(can, nullptr);
  // The first CAN device takes 300, the bus counter's first id.
  EXPECT_EQ(can->macId, 300);
  EXPECT_EQ(can->dev_type, DEV_TYPE_CAN);
  // The other fields are filled with fixed values when the builder creates the entry; only key
  // comes from the host-key provider.
  EXPECT_STREQ(can->hid, "7401938265510+QMR22C6V1.0.bin");
  EXPECT_STREQ(can->ver, "V3.2.MF");
  EXPECT_STREQ(can->vender, "1");
  EXPECT_STREQ(can->mid, "60");
  EXPECT_STREQ(can->key, "HomeKey012345678");
  EXPECT_EQ(can->online, 1);
  const tavo_subdev_info_t* rs = product_linkinglist_dev_get("485000000001", DEV_TYPE_NONE, 1);
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->dev_type, DEV_TYPE_485);
  // The RS-485 MAC is not in the CAN list, so a class search finds nothing.
  EXPECT_EQ(product_linkinglist_dev_get("485000000001", DEV_TYPE_CAN, 0), nullptr);

  tavo_subdev_info_t other = bus_record("UD0000000001", DEV_TYPE_UDP);
  CaptureStdout();
  // A UDP record has no linking list of its own, so the add is refused with -1 and a log line.
  EXPECT_EQ(tavo_linkinglist_dev_add(&other), -1);
  EXPECT_NE(GetCapturedStdout().find("list_p is NULL!"), std::string::npos);

  // Off-line removes from the class list and the union; other classes are a no-op.
  EXPECT_EQ(product_linkinglist_linedev_offline("485000000001", DEV_TYPE_485), 0);
  EXPECT_EQ(product_linkinglist_dev_get("485000000001", DEV_TYPE_NONE, 1), nullptr);
  EXPECT_EQ(host->list_485_linking->subdev_count, 0u);
  // A UDP off-line leaves the union alone: it stays at 100 after the RS-485 device left it.
  EXPECT_EQ(product_linkinglist_linedev_offline(mac_of(5).c_str(), DEV_TYPE_UDP), 0);
  EXPECT_EQ(host->subLinkingList->subdev_count, 100u);
  // On-line of a listed device needs nothing; of other classes nothing at all.
  EXPECT_EQ(product_linkinglist_linedev_online(mac_of(5).c_str(), DEV_TYPE_CAN), 0);
  EXPECT_EQ(product_linkinglist_linedev_online("UD0000000001", DEV_TYPE_UDP), 0);
}

TEST_F(Devlist, SelectorsAndAppPages) {
  struct {
    dev_type_t src, pair;
    const char* mid;
    int paired;
  } pairs[] = {
      {DEV_TYPE_CAN, DEV_TYPE_NONE, "", 0},          {DEV_TYPE_485, DEV_TYPE_NONE, "", 0},
      {DEV_TYPE_UDP, DEV_TYPE_NONE, "", -1},         {DEV_TYPE_UDP, DEV_TYPE_UDP, "", 0},
      {DEV_TYPE_UDP, DEV_TYPE_WIFI, "", -1},         {DEV_TYPE_CENTCTRL, DEV_TYPE_GROUP_UDP_CENTCTRL, "", 0},
      {DEV_TYPE_GATEWAY, DEV_TYPE_GROUP_UDP_CENTCTRL, "", -1},
      {DEV_TYPE_GATEWAY, DEV_TYPE_GROUP_UDP_CENTCTRL_GW, "", 0},
      {DEV_TYPE_CAN, DEV_TYPE_GROUP_CAN_485, "", -1}, {DEV_TYPE_FASTCON, DEV_TYPE_CURTAINER, "80501", 0},
      {DEV_TYPE_FASTCON, DEV_TYPE_CURTAINER, "80502", -1}, {DEV_TYPE_UDP, DEV_TYPE_CURTAINER, "80501", -1},
      {DEV_TYPE_UDP, DEV_TYPE_MAX, "", -1},          {DEV_TYPE_UDP, DEV_TYPE_SPECIAL_LINE, "", -1},
      {static_cast<dev_type_t>(71), DEV_TYPE_UDP, "", -1},
  };
  // isPaired returns 0 when the source type falls under the pair type and -1 when it does not.
  // DEV_TYPE_NONE covers CAN and RS-485 but not UDP, the GW group adds gateways, CURTAINER matches
  // only fastcon with mid 80501, and MAX, SPECIAL_LINE and the out-of-range type 71 match nothing.
  for (const auto& p : pairs)
    EXPECT_EQ(product_dev_type_isPaired(p.src, p.pair, p.mid), p.paired) << p.src << " in " << p.pair;

  add("U00000000001", DEV_TYPE_UDP);
  add("F0000000000001", DEV_TYPE_FASTCON, "80501");
  add("U00000000002", DEV_TYPE_UDP);
  add("C00000000001", DEV_TYPE_CENTCTRL);
  add("U00000000003", DEV_TYPE_UDP);
  // Unlike isPaired, this count with DEV_TYPE_NONE counts all five devices, UDP included. The
  // UDP/central-control group counts 4 and CURTAINER counts only the fastcon device with mid
  // 80501.
  EXPECT_EQ(product_subDevList_devType_count(host->subList, host->devCnt, DEV_TYPE_NONE), 5);
  EXPECT_EQ(product_subDevList_devType_count(host->subList, host->devCnt, DEV_TYPE_GROUP_UDP_CENTCTRL), 4);
  EXPECT_EQ(product_subDevList_devType_count(host->subList, host->devCnt, DEV_TYPE_CURTAINER), 1);

  // start counts matching devices, not list slots: skipping one UDP device leaves U00000000002 and
  // U00000000003, with fields in the order shown.
  cjson_ptr page(product_devList_subdev_jsonArry_get(host, 1, 2, DEV_TYPE_UDP));
  ASSERT_TRUE(page);
  EXPECT_EQ(tavo_json_print(page.get()),
            "[{\"mac\":\"U00000000002\",\"macId\":0,\"name\":\"\",\"roomId\":0,\"mid\":\"70205\",\"hid\":\"\","
            "\"key\":\"\",\"ver\":\"\",\"vender\":\"\"},{\"mac\":\"U00000000003\",\"macId\":0,\"name\":\"\","
            "\"roomId\":0,\"mid\":\"70205\",\"hid\":\"\",\"key\":\"\",\"ver\":\"\",\"vender\":\"\"}]");
  CaptureStdout();
  tavo_log_level_set(TAVO_LOG_INFO);
  // The third UDP device has index 2, so start 3 is past the end. The call returns nullptr and
  // logs "get done!" at info level.
  EXPECT_EQ(product_devList_subdev_jsonArry_get(host, 3, 2, DEV_TYPE_UDP), nullptr);
  tavo_log_level_set(TAVO_LOG_WARN);
  EXPECT_NE(GetCapturedStdout().find("get done!"), std::string::npos);

  // Linking pages: class 0 takes the bus classes, a class takes itself.
  product_linkinglist_candev_add("CA0000000001", "60");
  product_linkinglist_485dev_add("485000000001", "no-such-mid");
  product_linkinglist_candev_add("CA0000000002", "60");
  struct {
    unsigned start, max;
    dev_type_t type;
    std::vector<std::string> macs;
  } pages[] = {
      {0, 10, DEV_TYPE_NONE, {"CA0000000001", "485000000001", "CA0000000002"}},
      {0, 2, DEV_TYPE_NONE, {"CA0000000001", "485000000001"}},
      {1, 10, DEV_TYPE_CAN, {"CA0000000002"}},
      {0, 10, DEV_TYPE_485, {"485000000001"}},
      {2, 10, DEV_TYPE_485, {}},
  };
  for (const auto& p : pages) {
    cjson_ptr arr(product_devList_info_jsonArry_get(host->subLinkingList, p.start, p.max, p.type));
    ASSERT_TRUE(arr);
    std::vector<std::string> macs;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, arr.get()) macs.emplace_back(tavo_json_str(item, "mac"));
    EXPECT_EQ(macs, p.macs) << p.start << "/" << p.type;
  }
  // A class-0 page that starts past the end gives nullptr, unlike the empty class page above.
  EXPECT_EQ(product_devList_info_jsonArry_get(host->subLinkingList, 3, 10, DEV_TYPE_NONE), nullptr);
}

TEST_F(Devlist, IdListsRoomsAndNetworkKey) {
  // The network id leads the fastcon id list.
  host->GnetID = 7;
  add("F0000000000001", DEV_TYPE_FASTCON)->macId = 40;
  add("U00000000001", DEV_TYPE_UDP)->macId = 0;
  add("C00000000001", DEV_TYPE_CENTCTRL)->macId = 9;
  add("U00000000002", DEV_TYPE_UDP)->macId = 120;
  add("F0000000000002", DEV_TYPE_FASTCON)->macId = 12;
  // The fastcon list holds the fastcon and central-control ids in register order (40, 9, 12). The
  // UDP ids do not appear in it; the BLE list holds only the UDP id 120.
  EXPECT_EQ(tavo_json_print(cjson_ptr(product_get_fastcon_Id_List()).get()), "[7,40,9,12]");
  EXPECT_EQ(tavo_json_print(cjson_ptr(product_get_BLE_Id_List()).get()), "[120]");
  EXPECT_EQ(product_get_fastcon_max_Id(), 40);
  EXPECT_EQ(product_get_udpDev_max_Id(), 120);

  // Each room is {id, sId, name}. Lookups go by sId to find the id, or the other way round, and
  // stop at the first empty room.
  host->roomlist[0] = {1001, 3, "kitchen"};
  host->roomlist[1] = {1002, 4, "hall"};
  host->roomlist[3] = {1009, 9, "after the end"};
  EXPECT_EQ(product_get_roomId_form_rooomlist(4), 1002);
  // The room with sId 9 sits after the empty slot 2, so it is not found.
  EXPECT_EQ(product_get_roomId_form_rooomlist(9), -1);
  unsigned sId = 0;
  EXPECT_TRUE(product_get_sId_form_roomlist(1002, &sId));
  EXPECT_EQ(sId, 4u);
  EXPECT_FALSE(product_get_sId_form_roomlist(1009, &sId));  // past the first empty room
  EXPECT_EQ(sId, 4u);
  for (dev_roomlist_t& room : host->roomlist) room = {5, 200, "full"};
  // When every slot is filled, the search ends at the table's size instead of running past it.
  EXPECT_EQ(product_get_roomId_form_rooomlist(1), -1);  // a full table ends at its size

  struct {
    const char* key;
    int rc;
    const char* stored;
  } keys[] = {{"abcd1234", 0, "abcd1234"}, {"", 0, ""}, {"abcd12345", -1, ""}, {"abcd123456", -1, ""}};
  for (const auto& k : keys) {
    EXPECT_EQ(product_set_host_info_gnetkey(k.key), k.rc) << k.key;
    EXPECT_STREQ(host->Gnetkey, k.stored) << k.key;
  }
  EXPECT_EQ(host->minipro, 0);  // nothing spilled past the key field

  std::string long_text(200, 'x');
  EXPECT_EQ(product_set_host_info_ssid(long_text.c_str()), 0);
  // A 200-character SSID is cut to its first 127 characters, and the call still returns 0.
  EXPECT_EQ(std::string(host->ssid), long_text.substr(0, 127));
  EXPECT_EQ(product_set_host_info_domain("api.example"), 0);
  EXPECT_STREQ(host->APIDomain, "api.example");
}

TEST_F(Devlist, RoomAndClassWalks) {
  // The fixture's add returns the entry, so the room is set directly on it.
  add("R00000000001")->roomId = 5;
  add("R00000000002", DEV_TYPE_FASTCON)->roomId = 6;
  add("R00000000003", DEV_TYPE_FASTCON)->roomId = 5;
  tavo_subdev_list_t out{};
  // Returns the index of the first device in the room at or after the start index, and fills out
  // when it is given.
  EXPECT_EQ(product_get_roomIddev_form_host(0, 5, &out), 0);
  EXPECT_STREQ(out.mac, "R00000000001");
  // Starting at index 1 skips R00000000001 and finds R00000000003 at index 2; from index 3 there
  // is none, so the call returns -1.
  EXPECT_EQ(product_get_roomIddev_form_host(1, 5, nullptr), 2);
  EXPECT_EQ(product_get_roomIddev_form_host(3, 5, nullptr), -1);
  // Room 0 is refused with a negative result.
  EXPECT_LT(product_get_roomIddev_form_host(0, 0, nullptr), 0);

  std::vector<std::string> fastcon;
  int start = 0;
  while (tavo_subdev_list_t* e = product_get_dev_by_type(&start, DEV_TYPE_FASTCON)) fastcon.emplace_back(e->mac);
  EXPECT_EQ(fastcon, (std::vector<std::string>{"R00000000002", "R00000000003"}));
  EXPECT_EQ(product_get_indexdev_form_host(2)->roomId, 5u);
  EXPECT_EQ(product_get_indexdev_form_host(3), nullptr);
  EXPECT_STREQ(product_get_subdev_type_str(DEV_TYPE_WIFI), "WIFI");
  // A type without a name of its own maps to "NONE".
  EXPECT_STREQ(product_get_subdev_type_str(DEV_TYPE_OPGATEWAY), "NONE");
}

// Classes through a real model configuration file.
TEST_F(Devlist, ClassLookupThroughModelConfiguration) {
  // The configuration file is written under a temporary root that is removed when root goes out of
  // scope.
  tavo_test::TempRoot root;
  root.mkdirs("/data/domuso/data");
  // The entries cover valid models, a missing type, a string type, types that are out of range,
  // negative, huge or fractional, and a missing class.
  tavo_test::write_all(root.path() + "/data/domuso/data/mid_config.json",
                       R"({"70205":{"type_value":3,"class_value":2},"80501":{"type_value":4},)"
                       R"("70300":{"type_value":14,"class_value":7},"no-type":{"class_value":1},)"
                       R"("text":{"type_value":"3"},"big":{"type_value":15},"neg":{"type_value":-1},)"
                       R"("minus3":{"type_value":-3},"e30":{"type_value":1e30,"class_value":1e30},)"
                       R"("2p32":{"type_value":4294967296,"class_value":-4294967296},)"
                       R"("half":{"type_value":3.5,"class_value":2.5}})");
  ASSERT_EQ(tavo_mid_config_init(), 0);
  struct {
    const char* mid;
    int adapter_rc;
    dev_type_t by_config;
    int class_value;
    // When log is not null, it is a fragment the captured output must contain.
    const char* log;
  } cases[] = {
      {"70205", 0, DEV_TYPE_UDP, 2, "mid 70205 is adpted to type 3"},
      {"80501", 0, DEV_TYPE_FASTCON, 0, "get class_value failed!"},
      {"70300", 0, DEV_TYPE_MJGATEWAY, 7, nullptr},
      {"no-type", -1, DEV_TYPE_NONE, 1, "mid no-type haven't type value"},
      {"text", -1, DEV_TYPE_NONE, 0, "Is't number type"},
      {"big", -1, DEV_TYPE_NONE, 0, "type value is illegal:15"},
      {"neg", -1, DEV_TYPE_NONE, 0, "type value is illegal:-1"},
      // Numbers no class or int can hold are refused, not converted.
      {"minus3", -1, DEV_TYPE_NONE, 0, "type value is illegal:-3"},
      {"e30", -1, DEV_TYPE_NONE, 0, "get class_value failed!"},
      {"2p32", -1, DEV_TYPE_NONE, 0, "type value is illegal:2147483647"},
      {"half", -1, DEV_TYPE_NONE, 0, "type value is illegal:3"},
      {"11111", -1, DEV_TYPE_NONE, 0, "mid 11111 isn't existed in mid config"},
      {"", -1, DEV_TYPE_NONE, 0, "M00000000001 device mid is null"},
  };
  // Some of the expected messages are logged at info level.
  tavo_log_level_set(TAVO_LOG_INFO);
  for (const auto& c : cases) {
    // The record starts as a Wi-Fi device, so a failed adapt shows as an unchanged dev_type in the
    // check below.
    tavo_subdev_list_t r = record("M00000000001", DEV_TYPE_WIFI, c.mid);
    CaptureStdout();
    EXPECT_EQ(product_subdev_type_adapter(&r), c.adapter_rc) << c.mid;
    EXPECT_EQ(product_get_subdev_type_by_config(c.mid), c.by_config) << c.mid;
    EXPECT_EQ(get_dev_class_type_by_mid(c.mid), c.class_value) << c.mid;
    std::string out = GetCapturedStdout();
    // A successful adapt stores the type read from the configuration; a failure leaves the record
    // as it was.
    EXPECT_EQ(r.dev_type, c.adapter_rc == 0 ? c.by_config : DEV_TYPE_WIFI) << c.mid;
    if (c.log != nullptr) {
      EXPECT_NE(out.find(c.log), std::string::npos) << c.mid << "\n" << out;
    }
  }
  tavo_log_level_set(TAVO_LOG_WARN);

  // A model the configuration does not know takes the class its bus process
  // announced; an announced class 0 is no class.
  tavo_subdev_info_t announced = bus_record("B00000000001", DEV_TYPE_485);
  // Filed by its type into the RS-485 list and into the union.
  ASSERT_GE(tavo_linkinglist_dev_add(&announced), 0);
  tavo_subdev_info_t classless = bus_record("B00000000002", DEV_TYPE_NONE);
  // Added straight to the union with type NONE, that is, with class 0.
  ASSERT_GE(product_subdev_info_list_add(host->subLinkingList, &classless), 0);
  tavo_subdev_list_t r = record("B00000000001", DEV_TYPE_NONE, "11111");
  // The mid is unknown to the configuration, so the type comes from the union entry with the same
  // MAC.
  EXPECT_EQ(product_subdev_type_adapter(&r), 0);
  EXPECT_EQ(r.dev_type, DEV_TYPE_485);
  r = record("B00000000002", DEV_TYPE_NONE, "11111");
  CaptureStdout();
  // The union entry's class is 0, so there is no type to take and the adapt fails.
  EXPECT_EQ(product_subdev_type_adapter(&r), -1);
  EXPECT_NE(GetCapturedStdout().find("type error!"), std::string::npos);

  // The RS-485 builder files a configured gateway model under its class, and
  // the gateway leaves the RS-485 list and the union by its own class.
  ASSERT_GE(product_linkinglist_485dev_add("B00000000003", "70300"), 0);
  // Although built as an RS-485 device, the configured model 70300 gets type MJGATEWAY and still
  // sits in the RS-485 list and the union.
  EXPECT_EQ(product_linkinglist_dev_get("B00000000003", DEV_TYPE_485, 0)->dev_type, DEV_TYPE_MJGATEWAY);
  ASSERT_NE(product_linkinglist_dev_get("B00000000003", DEV_TYPE_NONE, 1), nullptr);
  // Going off-line under its own class removes the gateway from both lists.
  EXPECT_EQ(product_linkinglist_linedev_offline("B00000000003", DEV_TYPE_MJGATEWAY), 0);
  EXPECT_EQ(product_linkinglist_dev_get("B00000000003", DEV_TYPE_485, 0), nullptr);
  EXPECT_EQ(product_linkinglist_dev_get("B00000000003", DEV_TYPE_NONE, 1), nullptr);
}

// What observers were told, as they saw it during the call.
struct Seen {
  tavo_register_change_t change;
  std::string mac;
  std::string reason;
  int online;
  bool listed;  // the entry could still be looked up
  // A defaulted comparison lets EXPECT_EQ compare whole vectors of Seen.
  bool operator==(const Seen&) const = default;
};
// Observers are plain functions with no context argument, so the changes they see are collected in
// a global.
std::vector<Seen> g_seen;

// listed is true only if the entry's pointer is still in the register and its data buffer still
// exists, so it tells whether the entry was intact when the observer ran.
void record_change(tavo_register_change_t change, const tavo_subdev_list_t* e, const char* reason) {
  bool listed = false;
  for (unsigned i = 0; i < product_get_host_list()->devCnt; i++) listed |= product_get_host_list()->subList[i] == e;
  g_seen.push_back({change, e->mac, reason, e->online, listed && e->data != nullptr});
}

class DevlistObserved : public Devlist {
 protected:
  void SetUp() override {
    Devlist::SetUp();
    g_seen.clear();
    ASSERT_EQ(product_register_observer_add(record_change), 0);
    // Registering the same function twice returns 0 both times, yet each change is delivered only
    // once.
    ASSERT_EQ(product_register_observer_add(record_change), 0);  // kept once
  }
  void TearDown() override {
    product_register_observer_remove(record_change);
    // Clears any publisher table a test installed, so later tests start without one.
    product_register_publishers_set(nullptr);
    Devlist::TearDown();
  }
};

TEST_F(DevlistObserved, ChangesReachObserversInOrderWithTheirReasons) {
  strcpy(host->mac, "C0FFEE000001");
  // An add with online already set gives an ADDED event followed by an ONLINE event with reason
  // "bound".
  auto add_online = [this](const char* mac) {
    tavo_subdev_list_t r = record(mac);
    r.online = 1;
    product_add_subdev_to_host(&r);
  };
  // Sets the on-line state of the entry found by MAC, with the given reason.
  auto online = [](const char* mac, uint8_t on, const char* why) {
    product_subdev_online_set(product_get_subdev_form_host(mac), on, why);
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<Seen> seen;
  } steps[] = {
      {"added off-line", [&] { add("A00000000001"); }, {{TAVO_REGISTER_ADDED, "A00000000001", "", 0, true}}},
      {"added on-line",
       [&] { add_online("A00000000002"); },
       {{TAVO_REGISTER_ADDED, "A00000000002", "", 1, true}, {TAVO_REGISTER_ONLINE, "A00000000002", "bound", 1, true}}},
      {"update", [&] { add_online("A00000000002"); }, {}},
      {"refused", [&] { add("C0FFEE000001"); }, {}},
      {"heart-beat", [&] { online("A00000000001", 1, "heartbeat"); },
       {{TAVO_REGISTER_ONLINE, "A00000000001", "heartbeat", 1, true}}},
      {"no change", [&] { online("A00000000001", 1, "heartbeat"); }, {}},
      {"link closed", [&] { online("A00000000002", 0, "link_closed"); },
       {{TAVO_REGISTER_OFFLINE, "A00000000002", "link_closed", 0, true}}},
      {"deleted", [&] { product_delete_subdev_form_host("A00000000001"); },
       {{TAVO_REGISTER_REMOVED, "A00000000001", "", 1, true}}},
      {"absent", [&] { product_delete_subdev_form_host("A00000000001"); }, {}},
  };
  // g_seen is cleared before each step, so each step is checked only against its own events.
  for (const Step& st : steps) {
    g_seen.clear();
    st.act();
    EXPECT_EQ(g_seen, st.seen) << st.name;
  }
  // After removal the observer is no longer called at all.
  product_register_observer_remove(record_change);
  g_seen.clear();
  add("A00000000003");
  EXPECT_TRUE(g_seen.empty());
}

// The publishers get what the register asks of them; without them nothing
// is sent and nothing is reported above debug level.
TEST_F(DevlistObserved, PublisherRequestsGoThroughTheTable) {
  // Static so that captureless lambdas, which become plain function pointers, can reach it.
  static std::vector<std::string> calls;
  calls.clear();
  tavo_register_publishers_t table{};
  table.subsub_devinfo = [](tavo_subdev_list_t* p, tavo_subdev_list_t* c) {
    calls.push_back(std::string("devinfo ") + p->mac + " " + c->mac);
    return 0;
  };
  table.subsub_events = [](tavo_subdev_list_t* p, tavo_subdev_list_t* c) {
    // Records how many events the child's queue holds when the publisher is called.
    calls.push_back(std::string("events ") + (p ? p->mac : "-") + " " + c->mac + " " +
                    std::to_string(getTheQueMsgNodeNumInList(c->event_list)));
    return 0;
  };
  // Returns -1; the on-line call for an unlisted device passes this result back.
  table.status_check = [](dev_type_t t, const char* cols, const char* mac) {
    calls.push_back("check " + std::to_string(t) + " " + cols + " " + mac);
    return -1;
  };
  tavo_subdev_list_t* gw = add("6A7E0A000001", DEV_TYPE_GATEWAY);
  product_linkinglist_candev_add("CA0000000001", "60");

  // Runs once without a publisher table and once with one. Each pass uses a new child MAC, because
  // the first child stays on the gateway.
  for (bool with_table : {false, true}) {
    product_register_publishers_set(with_table ? &table : nullptr);
    calls.clear();
    tavo_subdev_list_t child = record(with_table ? "C41D00000002" : "C41D00000001");
    CaptureStdout();
    tavo_subdev_list_t* kid = product_add_subsubdev_to_host(gw, &child);
    ASSERT_NE(kid, nullptr);
    tavo_subdev_list_t again = record(kid->mac);
    // Re-adding an existing child does not call the devinfo publisher again.
    product_add_subsubdev_to_host(gw, &again);
    product_subsubdev_event_insert(gw, kid, "quiet", 0);
    // Only the insert with 1 as its last argument calls the events publisher, which then sees both
    // queued events.
    product_subsubdev_event_insert(gw, kid, "loud", 1);
    // A device already in its class list returns 0 without a status check. An unlisted CAN device
    // is checked with its type and "status"; other classes are not checked.
    int listed = product_linkinglist_linedev_online("CA0000000001", DEV_TYPE_CAN);
    int unlisted = product_linkinglist_linedev_online("CA0000000009", DEV_TYPE_CAN);
    int other = product_linkinglist_linedev_online("CA0000000009", DEV_TYPE_UDP);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(other, 0);
    if (with_table) {
      EXPECT_EQ(unlisted, -1);  // the publisher's result
      EXPECT_EQ(calls, (std::vector<std::string>{"devinfo 6A7E0A000001 C41D00000002",
                                                 "events 6A7E0A000001 C41D00000002 2", "check 1 status CA0000000009"}));
    } else {
      EXPECT_EQ(unlisted, 0);
      EXPECT_TRUE(calls.empty());
      // Without a table nothing is logged at warn level, so the captured output is empty.
      EXPECT_EQ(out, "");
    }
  }
}

// One thread adds and deletes while others look up, read entries, change
// their state and build pages. Without the register's lock the readers walk
// freed entries (the sanitizer builds report it).
TEST_F(DevlistObserved, EntryPointsAreSafeAcrossThreads) {
  // The recording observer is removed because g_seen is a plain vector and would be written from
  // several threads.
  product_register_observer_remove(record_change);
  // Static atomics, so the captureless counting lambda can update them from the writer thread.
  static std::atomic<int> added{0}, removed{0};
  added = removed = 0;
  auto count = [](tavo_register_change_t c, const tavo_subdev_list_t*, const char*) {
    if (c == TAVO_REGISTER_ADDED) added++;
    if (c == TAVO_REGISTER_REMOVED) removed++;
  };
  ASSERT_EQ(product_register_observer_add(count), 0);
  constexpr int kRounds = 1000;
  constexpr int kDevices = 8;
  std::atomic<bool> done{false};
  std::atomic<int> readers{0};
  std::thread writer([&] {
    while (readers < 2) std::this_thread::yield();
    for (int r = 0; r < kRounds; r++) {
      for (int i = 0; i < kDevices; i++) {
        // Odd devices are fastcon and even ones UDP, giving the fastcon walks and id lists entries
        // to find.
        tavo_subdev_list_t rec = record(mac_of(i).c_str(), i % 2 ? DEV_TYPE_FASTCON : DEV_TYPE_UDP);
        rec.roomId = 3;
        product_add_subdev_to_host(&rec);
      }
      for (int i = 0; i < kDevices; i++) product_delete_subdev_form_host(mac_of(i).c_str());
    }
    done = true;
  });
  auto reader = [&](int which) {
    readers++;
    while (!done) {
      for (int i = 0; i < kDevices; i++) {
        const std::string mac = mac_of(i);
        if (which == 0) {
          tavo_register_guard hold;  // keeps the entry across the steps below
          if (tavo_subdev_list_t* e = product_get_subdev_form_host(mac.c_str())) {
            // Writes into the entry's data buffer while the guard is held.
            e->data[0] = 'x';
            product_subdev_online_set(e, e->online ? 0 : 1, "test");
            assign_macId(e);
          }
        } else {
          // This reader works only through calls that take the register's lock internally, without
          // holding a guard itself.
          tavo_subdev_list_t copy{};
          product_get_roomIddev_form_host(0, 3, &copy);
          cjson_ptr page(product_devList_subdev_jsonArry_get(host, 0, 4, DEV_TYPE_NONE));
          cjson_ptr ids(product_get_fastcon_Id_List());
          int start = 0;
          while (product_get_dev_by_type(&start, DEV_TYPE_FASTCON) != nullptr) {
          }
          product_get_fastcon_max_Id();
        }
      }
    }
  };
  tavo_log_level_set(TAVO_LOG_ERROR);  // misses warn on every look-up
  std::thread r0(reader, 0), r1(reader, 1);
  writer.join();
  r0.join();
  r1.join();
  tavo_log_level_set(TAVO_LOG_WARN);
  product_register_observer_remove(count);
  // Every round deletes all it added, so the register ends empty, and each of the 8000 adds and
  // 8000 removals was reported exactly once.
  EXPECT_EQ(host->devCnt, 0u);
  EXPECT_EQ(added.load(), kRounds * kDevices);
  EXPECT_EQ(removed.load(), kRounds * kDevices);
}

}  // namespace
