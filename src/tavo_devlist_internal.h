#pragma once
// What the register's own files share; not for other units.
#include <cstddef>
#include <cstring>

#include "tavo_devlist.h"

namespace tavo_register {

template <std::size_t N>
bool same_text(const char (&field)[N], const char* text) {
  return strncmp(field, text, N) == 0;
}

template <std::size_t N>
void terminate(char (&field)[N]) {
  field[N - 1] = '\0';
}

void* checked_calloc(std::size_t count, std::size_t size);

// The publisher table as it stands (a copy: the status check runs unlocked).
tavo_register_publishers_t publishers();
// The home key announced bus devices get ("" when none was handed in).
const char* home_key();

// Selector rules shared by the counting, the app pages and the pairing test;
// selector 0 is left to the callers.
bool selector_matches(dev_type_t cls, const char* mid, dev_type_t selector);
bool entry_selected(const tavo_subdev_list_t* e, dev_type_t selector);

bool is_bus_class(dev_type_t t);
// The class list of a bus class (CAN; RS-485 and the bus gateway), else null.
tavo_subdev_info_list_t* class_linking_list(dev_type_t type);
// The class of the union record of `mac`, read under the list's lock.
bool union_record_type(const char* mac, dev_type_t* out);

}  // namespace tavo_register
