#pragma once
// A small HTTP request object over libcurl's easy interface: the caller
// cleans an object, loads the address, sets only the options it needs and
// performs a GET with retries. Unset options keep libcurl's own behaviour, so
// every option records whether it was set (its "unset" value below).
//
// The object owns the heap address, the header list, the range text and the
// form; tavo_curl_object_clean releases them, and must run once the object
// is done with (a declared object starts undefined: clean it first).
#include <cstddef>
#include <curl/curl.h>

#define TAVO_CURL_URL_SIZE 128      // addresses up to 127 characters stay inline
#define TAVO_CURL_ATTEMPTS 6        // one perform and up to 5 more after failures

// libcurl's own callback shapes, named for the fields that hold them.
typedef int (*tavo_curl_progress_cb)(void* data, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                     curl_off_t ulnow);
typedef std::size_t (*tavo_curl_data_cb)(char* ptr, std::size_t size, std::size_t nmemb, void* data);

typedef struct tavo_curl_class_s {
  char url[TAVO_CURL_URL_SIZE];       // address of up to 127 characters
  char* url_ptr;                      // heap copy of a longer address (owned); null
  unsigned int url_len;               // length of that copy including its terminator
  unsigned int timeout;               // total time-out in seconds; (unsigned)-1
  bool if_signal;                     // 1 lets libcurl use signals; 0 turns them off
  struct curl_slist* headers;         // extra request headers (owned); null
  tavo_curl_progress_cb func_progress;  // progress callback; null
  void* ptr_progress;                 // its data; null
  bool default_progress;              // use the built-in progress printer
  bool if_error;                      // 1: HTTP error codes do not fail the transfer
  int limit_speed_low;                // abort when slower than this many bytes/s ...
  int time_speed_low;                 // ... for this many seconds; -1 each
  long index_resume;                  // resume offset; -1
  char* range;                        // byte range text (owned); null
  tavo_curl_data_cb func_header_get;  // response-header callback; null
  void* ptr_header_get;               // its data; null
  bool if_ssl;                        // TLS settings: verify the peer; 0
  char* path_verify;                  // and the CA file to verify with; null
  curl_mime* httpPost;                // upload form (owned); null
  long fileSizePost;                  // upload size; -1
  void* ptr_fileDatas;                // upload data; null
  tavo_curl_data_cb func_write;       // body callback; null
  void* ptr_write;                    // its data (for example an open FILE*); null
} tavo_curl_class_t;

// Puts every field to its unset value, freeing the heap address, the header
// list, the range text and the form.
void tavo_curl_object_clean(tavo_curl_class_t* object);
// An address of up to 127 bytes is copied into `url`; a longer one into a
// new heap copy of length + 1 bytes (`url_ptr`, `url_len`). 0, or -1 for a
// null object or address.
int tavo_curl_url_load(tavo_curl_class_t* object, const char* address, std::size_t length);
// Performs a GET with the options set, logging each decision as
// "[%s] ...\n" with the function name; after a failed perform prints
// "[%s]%s\n" with libcurl's error text and tries again, 6 attempts in all.
// 0 as soon as one succeeds, -1 when all fail.
int tavo_curl_get_request(tavo_curl_class_t* object);
// The built-in progress printer, with the total, the bytes so far, the
// percentage and a percent sign:
//   "[%s]total %ld bytes,downloading %ld bytes  %0.2f %c ...... \n"
int default_progress_cb(void* data, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
