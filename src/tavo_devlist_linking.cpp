// The linking lists: CAN and RS-485 devices the bus processes announced
// before the app paired them. Each list guards its array with its own
// semaphore; the register's lock is not needed for them (the lists' places
// in host_info are set once at start).
#include <cstdlib>
#include <semaphore.h>

#include "common/tavo_log.h"
#include "common/tavo_sem.h"
#include "common/tavo_text.h"
#include "tavo_devlist.h"
#include "tavo_devlist_internal.h"

using tavo_register::same_text;
using tavo_register::terminate;

namespace {

// What the register gives bus devices announced on a linking list.
constexpr const char* kBusDeviceHid = "7401938265510+QMR22C6V1.0.bin";
constexpr const char* kBusDeviceVer = "V3.2.MF";
constexpr const char* kBusDeviceVender = "1";

// A linear scan comparing the whole mac field; it gives the slot index or -1. The caller must hold
// the list's lock.
int list_find(const tavo_subdev_info_list_t* list, const char* mac) {
  for (unsigned i = 0; i < list->subdev_count; i++) {
    if (list->list[i] != nullptr && same_text(list->list[i]->mac, mac)) return static_cast<int>(i);
  }
  return -1;
}

// A short id is allocated before the add, whether or not the add later fails as full or duplicate.
int linking_busdev_add(const char* mac, const char* mid, dev_type_t type) {
  tavo_subdev_info_t record{};
  record.macId = macId_allocate();
  tavo_text_copy(record.mac, mac);
  tavo_text_copy(record.mid, mid);
  // An empty key when none was handed in.
  tavo_text_copy(record.key, tavo_register::home_key());
  tavo_text_copy(record.hid, kBusDeviceHid);
  tavo_text_copy(record.ver, kBusDeviceVer);
  tavo_text_copy(record.vender, kBusDeviceVender);
  record.online = 1;
  record.dev_type = type;
  // The index in the class list, or -1.
  return tavo_linkinglist_dev_add(&record);
}

}  // namespace

namespace tavo_register {

// RS-485 devices and the bus gateway share one list.
tavo_subdev_info_list_t* class_linking_list(dev_type_t type) {
  switch (type) {
    case DEV_TYPE_CAN:
      return host_info.list_can_linking;
    case DEV_TYPE_485:
    case DEV_TYPE_MJGATEWAY:
      return host_info.list_485_linking;
    default:
      return nullptr;
  }
}

bool union_record_type(const char* mac, dev_type_t* out) {
  // The union list holds the announced bus devices of every class.
  tavo_subdev_info_list_t* list = host_info.subLinkingList;
  if (list == nullptr) return false;
  tavo_sem_guard guard(&list->lock);
  int i = list_find(list, mac);
  if (i < 0) return false;
  *out = list->list[i]->dev_type;
  return true;
}

}  // namespace tavo_register

int product_subdev_info_list_init(tavo_subdev_info_list_t** list, unsigned capacity) {
  TAVO_CHECK_ARG(list != nullptr && capacity > 0);
  // A list that already exists is left as it is and counts as success.
  if (*list != nullptr) return 0;
  auto* l = static_cast<tavo_subdev_info_list_t*>(tavo_register::checked_calloc(1, sizeof(tavo_subdev_info_list_t)));
  l->list = static_cast<tavo_subdev_info_t**>(tavo_register::checked_calloc(capacity, sizeof(tavo_subdev_info_t*)));
  if (sem_init(&l->lock, 0, 1) != 0) {
    free(l->list);
    free(l);
    return -1;
  }
  // The capacity is set only once the semaphore is ready, and the zeroed block leaves subdev_count
  // at 0.
  l->list_size = capacity;
  *list = l;
  return 0;
}

void product_subdev_info_list_free(tavo_subdev_info_list_t** list) {
  if (list == nullptr || *list == nullptr) return;
  tavo_subdev_info_list_t* l = *list;
  // Only the first subdev_count slots hold records.
  for (unsigned i = 0; i < l->subdev_count; i++) free(l->list[i]);
  sem_destroy(&l->lock);
  free(l->list);
  free(l);
  *list = nullptr;
}

tavo_subdev_info_t* product_subdev_info_list_get(tavo_subdev_info_list_t* list, const char* mac) {
  if (list == nullptr || mac == nullptr) return nullptr;
  tavo_sem_guard guard(&list->lock);
  int i = list_find(list, mac);
  // Returns the stored record itself, not a copy; the lock covers only the search.
  return i < 0 ? nullptr : list->list[i];
}

int product_subdev_info_list_add(tavo_subdev_info_list_t* list, const tavo_subdev_info_t* record) {
  TAVO_CHECK_ARG(list != nullptr && record != nullptr);
  tavo_sem_guard guard(&list->lock);
  // A full list is refused before the duplicate check.
  if (list->subdev_count >= list->list_size) {
    TAVO_LOGW("list is full!\n");
    return -1;
  }
  if (list_find(list, record->mac) >= 0) {
    TAVO_LOGW("%s device is existing\n", record->mac);
    return -1;
  }
  auto* copy = static_cast<tavo_subdev_info_t*>(tavo_register::checked_calloc(1, sizeof(tavo_subdev_info_t)));
  *copy = *record;
  terminate(copy->mac);
  terminate(copy->name);
  terminate(copy->mid);
  terminate(copy->hid);
  terminate(copy->key);
  terminate(copy->ver);
  terminate(copy->vender);
  // New records go at the end, and the returned index is their slot.
  unsigned index = list->subdev_count++;
  list->list[index] = copy;
  return static_cast<int>(index);
}

int product_subdev_info_list_remove(tavo_subdev_info_list_t* list, const char* mac) {
  TAVO_CHECK_ARG(list != nullptr && mac != nullptr);
  tavo_sem_guard guard(&list->lock);
  // An empty list and a missing mac both give 0, like a removal that found its record.
  if (list->subdev_count == 0) {
    TAVO_LOGI("list is empty!\n");
    return 0;
  }
  int i = list_find(list, mac);
  if (i < 0) {
    TAVO_LOGI("target isn't exist!\n");
    return 0;
  }
  free(list->list[i]);
  // The last record moves into the freed slot, so order is not kept: removing A from A, B, C
  // leaves C, B.
  unsigned last = --list->subdev_count;
  list->list[i] = list->list[last];
  list->list[last] = nullptr;
  return 0;
}

int product_host_linkinglist_init() {
  int rc = 0;
  // Each list is tried even after an earlier one failed; any failure makes the result -1.
  if (product_subdev_info_list_init(&host_info.list_can_linking, TAVO_LINKING_CAN_SIZE) != 0) {
    TAVO_LOGW("host_list->list_can_linking  init fail\n");
    rc = -1;
  }
  if (product_subdev_info_list_init(&host_info.list_485_linking, TAVO_LINKING_485_SIZE) != 0) {
    TAVO_LOGW("host_list->list_485_linking  init fail\n");
    rc = -1;
  }
  if (product_subdev_info_list_init(&host_info.subLinkingList, TAVO_LINKING_ALL_SIZE) != 0) {
    TAVO_LOGW("host_list->subLinkingList  init fail\n");
    rc = -1;
  }
  return rc;
}

int tavo_linkinglist_dev_add(const tavo_subdev_info_t* record) {
  TAVO_CHECK_ARG(record != nullptr);
  tavo_subdev_info_list_t* list = tavo_register::class_linking_list(record->dev_type);
  if (list == nullptr) {
    TAVO_LOGW("list_p is NULL!\n");
    return -1;
  }
  // The class list comes first, and a failure there leaves the union list untouched. A failure on
  // the union list is only logged, and the class index is still returned.
  int index = product_subdev_info_list_add(list, record);
  if (index < 0) return -1;
  if (host_info.subLinkingList == nullptr || product_subdev_info_list_add(host_info.subLinkingList, record) < 0)
    TAVO_LOGW("'%s' not added to the sub-linking list\n", record->mac);
  return index;
}

int tavo_linkinglist_dev_remove(const char* mac, dev_type_t type) {
  TAVO_CHECK_ARG(mac != nullptr);
  tavo_subdev_info_list_t* list = tavo_register::class_linking_list(type);
  if (list == nullptr) {
    TAVO_LOGW("list_p is NULL!\n");
    return -1;
  }
  int rc = product_subdev_info_list_remove(list, mac);
  // The union list is cleared only when the class removal gave 0, which includes a mac that was
  // not there.
  if (rc == 0 && host_info.subLinkingList != nullptr) product_subdev_info_list_remove(host_info.subLinkingList, mac);
  return rc;
}

tavo_subdev_info_t* product_linkinglist_dev_get(const char* mac, dev_type_t type, int from_union) {
  // A nonzero from_union reads the union list and ignores type.
  return product_subdev_info_list_get(from_union ? host_info.subLinkingList : tavo_register::class_linking_list(type),
                                      mac);
}

int product_linkinglist_candev_add(const char* mac, const char* mid) {
  TAVO_CHECK_ARG(mac != nullptr && mid != nullptr);
  return linking_busdev_add(mac, mid, DEV_TYPE_CAN);
}

int product_linkinglist_485dev_add(const char* mac, const char* mid) {
  TAVO_CHECK_ARG(mac != nullptr && mid != nullptr);
  // The configured class is used when there is one, so a bus gateway model lands on the RS-485
  // list; any other configured class has no linking list, and the add fails with -1.
  dev_type_t type = product_get_subdev_type_by_config(mid);
  return linking_busdev_add(mac, mid, type == DEV_TYPE_NONE ? DEV_TYPE_485 : type);
}

int product_linkinglist_linedev_online(const char* mac, dev_type_t type) {
  TAVO_CHECK_ARG(mac != nullptr);
  // Classes other than CAN, RS-485 and the bus gateway are ignored with 0.
  if (!tavo_register::is_bus_class(type)) return 0;
  // A device already on its class list needs nothing more.
  if (product_linkinglist_dev_get(mac, type, 0) != nullptr) return 0;
  // A device the bus process has not announced yet: ask it for the state.
  tavo_register_publishers_t pub = tavo_register::publishers();
  if (pub.status_check == nullptr) {
    TAVO_LOGD("no publisher: status check of '%s' (type %d) not sent\n", mac, static_cast<int>(type));
    return 0;
  }
  // The result is whatever the publisher returns.
  return pub.status_check(type, "status", mac);
}

int product_linkinglist_linedev_offline(const char* mac, dev_type_t type) {
  TAVO_CHECK_ARG(mac != nullptr);
  if (!tavo_register::is_bus_class(type)) return 0;
  // Removal goes through both the class list and the union list.
  return tavo_linkinglist_dev_remove(mac, type);
}
