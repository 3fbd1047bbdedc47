#pragma once
// Small data helpers shared by many units: digests, version texts, key texts,
// JSON framing in byte streams, file and path helpers, command output.
#include <cstddef>
#include <cstdint>

#include <cjson/cJSON.h>

// 62-character set used for key texts: digits, lower case, upper case.
#define TAVO_KEY_CHARSET "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"

int md5_to_hex_string(const char* text, char* out);        // 32 upper-case hex digits + NUL
int md5_to_hex_string_small(const char* text, char* out);  // 32 lower-case hex digits + NUL
char* md5_compute_file_string(const char* path);           // new text, free() it; null on error
int file_md5sum_get(const char* path, char* out);
int tavo_file_md5_verify(const char* md5_list_path);
int version_extract_in_string(const char* text, char* out, const char* suffix);
// Writes `length` characters of TAVO_KEY_CHARSET, no terminator.
void random_key_create(char* out, int length);
uint32_t tavo_random_32();
int compare_numeric_strings(const char* a, const char* b);
const char* tavo_json_package_get(const char* source, char* dest, std::size_t dest_size);
char* get_json_item_iter_str(const char** cursor, char** out);
int path_extraction(const char* full_path, char* out);
int fileName_extract_in_direction(const char* dir, char names[][256], int max, const char* feature);
int count_files_in_directory(const char* dir, const char* filter);
int file_counters(const char* dir, const char* filter);
int create_directories(const char* path);
int file_create(const char* path);
char* tavo_executeCommand(const char* cmd);
int tavo_executeCommand_nonret(const char* cmd);
int tavo_file_read(const char* path, char** buf);
int string_char_filter(const char* src, char* dest, char ch);
int array_contains_string(const cJSON* array, const char* text);
int extract_time_info(const char* text, int* month, int* day, int* hour, int* minute);
