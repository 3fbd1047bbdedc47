#pragma once
// The lighting subsystem's four SQLite tables on flash: the mesh devices it
// knows (rebuilt from the register whenever it changes), the scene bindings
// of panel keys, the dimming limits per device, and the deleted devices (so
// one that keeps reporting is reset again).
//
// Every operation opens its file, runs and closes it again, holding its lock
// (below) from open to close: the key's factory wipe removes the files and
// the backup copies them while the daemon runs, so no handle outlives one
// operation. Paths are board paths. Values are bound to the statements, never
// printed into SQL text: MACs and model codes come from packets. Texts longer
// than a record's field are cut to it when read. Results: 1 success, 0
// failure; selects return the row count and a heap array (malloc) the caller
// frees, null when there is no row.
#include <pthread.h>

#include <cstdint>

#define FASTCON_INFO_DB "/data/domuso/data/fastcon_info.db"
#define FASTCON_SCENE_INFO_DB "/data/domuso/data/fastcon_scene_info.db"
#define FASTCON_LIMIT_SET_DB "/data/domuso/data/fastcon_limit_set_info.db"
#define FASTCON_DELETE_DB "/data/domuso/data/fastcon_delete_info.db"
#define FASTCON_INFO_TABLE "fa_table"
#define FASTCON_SCENE_TABLE "fa_scene_table"
#define FASTCON_LIMIT_SET_TABLE "fa_limit_set_table"
#define FASTCON_DELETE_TABLE "fa_delete_table"

// The two locks of the tables. Leaf locks: taken one at a time, never
// nested, and nothing else (the register's lock above all) is taken while
// one is held; a refresh copies what it needs out of the register and lets
// the register go before it takes info_lock.
typedef struct {
  pthread_mutex_t info_lock;        // fa_table
  pthread_mutex_t scene_info_lock;  // fa_scene_table, fa_limit_set_table, fa_delete_table
} fastcon_mutex_t;
// The locks are ready from the start (the tables are created, and may be
// used, before the module's port opens, and whether or not it does); kept for
// the start sequence. 0.
int tavo_fastcon_mutex_init();

// fa_table: ADDR, MAC, GID, MID, ONLINE, STATUS, ROWID. Longer stored texts
// are cut to these fields.
typedef struct {
  uint16_t addr;
  char mac[13];
  uint8_t gid;  // room / group id
  char mid[9];
  uint8_t online;
  char status[100];  // "0" after a refresh
  int rowid;         // -1 after a refresh; the body sensor's presence count
} host_fastcon_devcie_info_t;

// fa_scene_table: ADDRKEYNUM (panel address x 10 + key index), SCENEADDR,
// SCENEID, KEYNUM, SCENEMID.
typedef struct {
  uint16_t addrkeynum;
  uint16_t addr;
  uint32_t sceneid;  // scene ids run to 65535
  uint8_t keynum;
  char mid[9];
} host_fastcon_scene_devcie_info_t;

// fa_limit_set_table: LIMITADDR, UPLIMITSET, LOWLIMITSET.
typedef struct {
  uint16_t addr;
  uint8_t uplimitsetting;
  uint8_t lowlimitsetting;
} host_limit_set_info_t;

// fa_delete_table: DELETEADDR, DELETEMAC, DELETEMID.
typedef struct {
  uint16_t addr;
  char mac[13];
  char mid[9];
} host_delete_info_t;

// update: `column` names the column to set, `value` points at an int or a
// text as that column's type is; the row is found by the table's first
// column (ADDR, ADDRKEYNUM, LIMITADDR, DELETEADDR) equal to `key`.
// select/delete: a null column means every row, else the rows whose column
// equals *value (an int or a text as above).
int fastcon_info_sql_table_create(const char* path, const char* table);
int fastcon_info_sql_table_insert(const char* path, const char* table, const host_fastcon_devcie_info_t* record);
int fastcon_info_sql_table_update(const char* path, const char* table, int key, const char* column, const void* value);
int fastcon_info_sql_table_select(const char* path, const char* table, const char* column, const void* value,
                                  host_fastcon_devcie_info_t** out);
int fastcon_info_sql_table_delete(const char* path, const char* table, const char* column, const void* value);
// Looks the record up by MAC: inserts it when absent, else changes only ADDR.
int fastcon_info_sql_table_single_update(const char* path, const char* table, const host_fastcon_devcie_info_t* record);

int fastcon_scene_info_sql_table_create(const char* path, const char* table);
int fastcon_scene_info_sql_table_insert(const char* path, const char* table,
                                        const host_fastcon_scene_devcie_info_t* record);
int fastcon_scene_info_sql_table_update(const char* path, const char* table, int key, const char* column,
                                        const void* value);
int fastcon_scene_info_sql_table_select(const char* path, const char* table, const char* column, const void* value,
                                        host_fastcon_scene_devcie_info_t** out);
int fastcon_scene_info_sql_table_delete(const char* path, const char* table, const char* column, const void* value);

int fastcon_limit_set_sql_table_create(const char* path, const char* table);
int fastcon_limit_set_sql_table_insert(const char* path, const char* table, const host_limit_set_info_t* record);
int fastcon_limit_set_sql_table_update(const char* path, const char* table, int key, const char* column,
                                       const void* value);
int fastcon_limit_set_sql_table_select(const char* path, const char* table, const char* column, const void* value,
                                       host_limit_set_info_t** out);
int fastcon_limit_set_sql_table_delete(const char* path, const char* table, const char* column, const void* value);

int fastcon_delete_sql_table_create(const char* path, const char* table);
int fastcon_delete_sql_table_insert(const char* path, const char* table, const host_delete_info_t* record);
int fastcon_delete_sql_table_update(const char* path, const char* table, int key, const char* column,
                                    const void* value);
int fastcon_delete_sql_table_select(const char* path, const char* table, const char* column, const void* value,
                                    host_delete_info_t** out);
int fastcon_delete_sql_table_delete(const char* path, const char* table, const char* column, const void* value);

// Removes the four database files ("[FASTCON]clear all database\n\r").
int tavo_rm_tavo_info_db();

// Called when the register changes: arm the full / single refresh for 2 s;
// the handle thread runs it when the timer expires. 0.
int fastcon_all_refresh_list();
int fastcon_refresh_list();

// What a refresh reaches above the tables, filled at start by the lighting's
// start (a null member is skipped):
//   key_init: the mesh network key (the Gnet key's first 8 hex digits as 4
//     bytes) for the link's fa_key and the packet library's
//     fastcon_variable_init(key, 0); not called when the Gnet key is not 8
//     hex digits;
//   refreshed: after every refresh, the polling's part: the first-contact
//     query of the devices added since the last refresh, the online set
//     marked changed and the online list published.
// Called on the refreshing thread with no lock held.
typedef struct {
  void (*key_init)(const uint8_t key[4]);
  void (*refreshed)();
} fastcon_table_hooks_t;
void fastcon_table_hooks_set(const fastcon_table_hooks_t& hooks);

// The refreshes themselves (handle thread). Full: fa_table becomes the
// register's fastcon devices (status "0", rowid -1), all rows replaced in one
// transaction, left untouched when the register is empty. Single: every
// fastcon device of the register is upserted by MAC (online 1). 0, or -1
// when the table could not be written (the old rows stay).
int fastcon_refresh_sublist();
int fastcon_single_refresh_sublist();
