// The register as JSON: short-id lists for the lighting network and the
// device pages pushed to the app.
#include "common/tavo_log.h"
#include "common/tavo_sem.h"
#include "tavo_devlist.h"
#include "tavo_devlist_internal.h"

namespace {

// One device as the app's push pages carry it.
template <typename Record>
cJSON* app_device_object(const Record& r) {
  // The template takes either a register entry or a linking-list record; both are used below, and
  // it needs only these same-named fields.
  cJSON* o = cJSON_CreateObject();
  TAVO_CHECK_MALLOC(o, sizeof(cJSON));
  cJSON_AddStringToObject(o, "mac", r.mac);
  cJSON_AddNumberToObject(o, "macId", r.macId);
  cJSON_AddStringToObject(o, "name", r.name);
  cJSON_AddNumberToObject(o, "roomId", r.roomId);
  cJSON_AddStringToObject(o, "mid", r.mid);
  cJSON_AddStringToObject(o, "hid", r.hid);
  cJSON_AddStringToObject(o, "key", r.key);
  cJSON_AddStringToObject(o, "ver", r.ver);
  cJSON_AddStringToObject(o, "vender", r.vender);
  return o;
}

cJSON* new_array() {
  cJSON* a = cJSON_CreateArray();
  TAVO_CHECK_MALLOC(a, sizeof(cJSON));
  return a;
}

}  // namespace

cJSON* product_get_fastcon_Id_List() {
  cJSON* ids = new_array();
  tavo_register_guard lk;
  // The host's own network id always goes first, so the list is never empty even when no lighting
  // device is registered.
  cJSON_AddItemToArray(ids, cJSON_CreateNumber(host_info.GnetID));
  for (unsigned i = 0; i < host_info.devCnt; i++) {
    const tavo_subdev_list_t* e = host_info.subList[i];
    if (e != nullptr && (e->dev_type == DEV_TYPE_FASTCON || e->dev_type == DEV_TYPE_CENTCTRL))
      cJSON_AddItemToArray(ids, cJSON_CreateNumber(e->macId));
  }
  return ids;
}

cJSON* product_get_BLE_Id_List() {
  cJSON* ids = new_array();
  tavo_register_guard lk;
  for (unsigned i = 0; i < host_info.devCnt; i++) {
    const tavo_subdev_list_t* e = host_info.subList[i];
    // UDP entries whose short id is still 0 are left out.
    if (e != nullptr && e->dev_type == DEV_TYPE_UDP && e->macId != 0)
      cJSON_AddItemToArray(ids, cJSON_CreateNumber(e->macId));
  }
  return ids;
}

cJSON* product_devList_info_jsonArry_get(tavo_subdev_info_list_t* list, unsigned start, unsigned max,
                                         dev_type_t type) {
  if (list == nullptr) return nullptr;
  // The register's lock first, then the list's: the order every path keeps.
  tavo_register_guard lk;
  tavo_sem_guard guard(&list->lock);
  // A start at or past the end gives null rather than an empty array; the caller takes that as the
  // end of paging.
  if (start >= list->subdev_count) {
    TAVO_LOGI("get done!\n");
    return nullptr;
  }
  cJSON* page = new_array();
  unsigned taken = 0;
  // Here start is a raw slot index, not a count of matches: start 2 begins at the third slot
  // whatever its class, and at most max matching records are added from there.
  for (unsigned i = start; i < list->subdev_count && taken < max; i++) {
    const tavo_subdev_info_t* r = list->list[i];
    if (r == nullptr) continue;
    // Type 0 selects both bus classes, CAN and RS-485.
    bool wanted = type == DEV_TYPE_NONE ? (r->dev_type == DEV_TYPE_CAN || r->dev_type == DEV_TYPE_485)
                                        : r->dev_type == type;
    if (!wanted) continue;
    cJSON_AddItemToArray(page, app_device_object(*r));
    taken++;
  }
  return page;
}

cJSON* product_devList_subdev_jsonArry_get(tavo_host_info_t* host, unsigned start, unsigned max,
                                           dev_type_t selector) {
  if (host == nullptr) return nullptr;
  tavo_register_guard lk;
  // The count covers only selected entries, so start is checked against matches, not against
  // devCnt.
  int count = product_subDevList_devType_count(host->subList, host->devCnt, selector);
  if (count < 0 || start >= static_cast<unsigned>(count)) {
    TAVO_LOGI("get done!\n");
    return nullptr;
  }
  cJSON* page = new_array();
  unsigned skipped = 0;
  unsigned taken = 0;
  for (unsigned i = 0; i < host->devCnt && taken < max; i++) {
    const tavo_subdev_list_t* e = host->subList[i];
    if (!tavo_register::entry_selected(e, selector)) continue;
    // Unlike the linking-list pages, start counts selected entries: start 3 skips the first three
    // matches, then adds up to max.
    if (skipped < start) {
      skipped++;
      continue;
    }
    cJSON_AddItemToArray(page, app_device_object(*e));
    taken++;
  }
  return page;
}
