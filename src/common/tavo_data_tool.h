#pragma once
// Small data helpers shared by many units: digests, version texts, key texts,
// JSON framing in byte streams, file and path helpers, command output.
//
// Paths given to these helpers are host paths: callers root board paths with
// tavo_path() first. Texts returned as "new" are malloc'ed; free() them.
#include <cstddef>
#include <cstdint>

#include <cjson/cJSON.h>

// 62-character set used for key texts: digits, lower case, upper case.
#define TAVO_KEY_CHARSET "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
// A file name slot of fileName_extract_in_direction.
#define TAVO_FILE_NAME_MAX 256

// MD5 of a text up to its NUL as 32 hex digits and a NUL (out: 33 bytes).
int md5_to_hex_string(const char* text, char* out);        // upper case
int md5_to_hex_string_small(const char* text, char* out);  // lower case
// New 32-digit upper-case MD5 text of a file's contents up to its first NUL
// byte; null on error.
char* md5_compute_file_string(const char* path);
// The file's MD5 as printed by md5sum (32 lower-case digits and a NUL, out:
// 33 bytes). 0, or -1 when the file is missing or md5sum gives no digest.
int file_md5sum_get(const char* path, char* out);
// Checks the files named in an md5sum list. 0 when every listed file matches,
// -1 otherwise.
int tavo_file_md5_verify(const char* md5_list_path);

// Copies the text between the first "V" and the first `suffix` into out
// (out_size bytes with the NUL). 0, or -1 when either is missing, nothing lies
// between them, or the version does not fit.
int version_extract_in_string(const char* text, char* out, const char* suffix, std::size_t out_size);
template <std::size_t N>
inline int version_extract_in_string(const char* text, char (&out)[N], const char* suffix) {
  return version_extract_in_string(text, out, suffix, N);
}

// Random draws from the operating system's generator (getrandom), for keys,
// password salts and ids. A failing generator is fatal (tavo_progress_exit).
void tavo_random_fill(void* out, std::size_t size);
uint32_t tavo_random_32();
// Writes `length` characters drawn evenly from charset, no terminator.
void tavo_random_text(char* out, int length, const char* charset);
// Writes `length` characters of TAVO_KEY_CHARSET, no terminator.
void random_key_create(char* out, int length);

// Compares two texts as base-10 integers of any length (leading blanks, an
// optional sign and the digits that follow; no digits reads as 0).
// -1, 0 or 1; -2 if either is missing.
int compare_numeric_strings(const char* a, const char* b);

// Copies the first complete JSON object of a NUL-terminated text into dest
// (NUL-terminated) and returns a pointer to its closing brace in source, or
// null when there is no complete object, it does not fit dest_size, or the
// source is empty. Braces inside JSON strings do not count.
const char* tavo_json_package_get(const char* source, char* dest, std::size_t dest_size);
// Stream form: takes the next complete object at or after *cursor, stores a new
// copy in *out, returns it and moves *cursor past its closing brace. Null (and
// *out null, *cursor unchanged) when no complete object is left.
char* get_json_item_iter_str(const char** cursor, char** out);

// Directory part of a path including the last "/", or "./" for a bare name.
// 0, or -1 when it does not fit out_size.
int path_extraction(const char* full_path, char* out, std::size_t out_size);
template <std::size_t N>
inline int path_extraction(const char* full_path, char (&out)[N]) {
  return path_extraction(full_path, out, N);
}

// Fills up to max slots with "dir/name" for regular files whose names contain
// feature (every file when feature is null or empty); a path too long for a
// slot is skipped. Returns the count, -1 when the folder cannot be read.
int fileName_extract_in_direction(const char* dir, char names[][TAVO_FILE_NAME_MAX], int max, const char* feature);
// Counts the regular files whose names contain filter; -1 when unreadable.
int count_files_in_directory(const char* dir, const char* filter);
// Counts the names that `ls dir | grep filter` lists; -1 when it cannot run.
int file_counters(const char* dir, const char* filter);
// Creates every missing folder of path with mode 0755. 0 or -1.
int create_directories(const char* path);
// Creates the folder when the path is missing. 0 or -1.
int file_create(const char* path);

// Runs a shell command line (the caller quotes any external text with
// tavo_shell_quote) and returns its output as a new text; null when the
// command could not be started. Output past 8 MiB is dropped.
char* tavo_executeCommand(const char* cmd);
// Runs a shell command line, discarding its output. 0 when it exits 0,
// otherwise the failure is logged and -1 returned.
int tavo_executeCommand_nonret(const char* cmd);
// Reads a whole file into a new NUL-terminated buffer: 1, or -1 on failure.
int tavo_file_read(const char* path, char** buf);

// Copies src to dest without every `ch`; dest must hold strlen(src) + 1.
// Returns the copied length, -2 on a missing argument.
int string_char_filter(const char* src, char* dest, char ch);
// Index of the first string element equal to text, -1 if none.
int array_contains_string(const cJSON* array, const char* text);
// Reads "<m>月<d>日<h>时<min>分". 0, or -1 when any part is missing.
int extract_time_info(const char* text, int* month, int* day, int* hour, int* minute);
