/*
 * Wraps one libcurl easy transfer. tavo_curl_object_clean puts an object to its unset values and
 * frees what it owns, and tavo_curl_url_load stores the address inline or on the heap.
 * tavo_curl_get_request turns each set field into an option on a new handle, performs it with
 * retries and frees the handle. The request only reads the object, so a loaded object can be
 * performed again.
 */
#include "common/tavo_curl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/tavo_log.h"

namespace {

// libcurl's global set-up is not thread-safe: run it once, before the first
// handle of any thread.
void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Frees the owned buffers before the pointers are overwritten, since clearing them first would
// leak them. A second call on a cleaned object frees nothing, because free ignores null and the
// list and form are checked.
void tavo_curl_object_clean(tavo_curl_class_t* object) {
  if (object == nullptr) return;
  free(object->url_ptr);
  if (object->headers != nullptr) curl_slist_free_all(object->headers);
  free(object->range);
  if (object->httpPost != nullptr) curl_mime_free(object->httpPost);
  memset(object->url, 0, sizeof object->url);
  object->url_ptr = nullptr;
  object->url_len = 0;
  // (unsigned)-1 rather than 0 marks the time-out unset, because libcurl reads 0 as no time-out at
  // all.
  object->timeout = static_cast<unsigned>(-1);
  object->if_signal = false;
  object->headers = nullptr;
  object->func_progress = nullptr;
  object->ptr_progress = nullptr;
  object->default_progress = false;
  object->if_error = false;
  object->limit_speed_low = -1;
  object->time_speed_low = -1;
  object->index_resume = -1;
  object->range = nullptr;
  object->func_header_get = nullptr;
  object->ptr_header_get = nullptr;
  object->if_ssl = false;
  object->path_verify = nullptr;
  object->httpPost = nullptr;
  object->fileSizePost = -1;
  object->ptr_fileDatas = nullptr;
  object->func_write = nullptr;
  object->ptr_write = nullptr;
}

// Any earlier heap copy is freed first, so loading twice does not leak. Only length bytes are
// read, so the address needs no terminator. Example: length 127 fits url with its NUL at url[127];
// length 128 takes the heap path, with 129 bytes and url_len 129.
int tavo_curl_url_load(tavo_curl_class_t* object, const char* address, std::size_t length) {
  if (object == nullptr || address == nullptr) return -1;
  free(object->url_ptr);
  object->url_ptr = nullptr;
  object->url_len = 0;
  if (length < TAVO_CURL_URL_SIZE) {
    memcpy(object->url, address, length);
    object->url[length] = '\0';
    return 0;
  }
  // Emptying the inline text leaves url_ptr as the only copy, and the request uses url_ptr
  // whenever it is set.
  object->url[0] = '\0';
  object->url_ptr = static_cast<char*>(malloc(length + 1));
  TAVO_CHECK_MALLOC(object->url_ptr, length + 1);
  memcpy(object->url_ptr, address, length);
  object->url_ptr[length] = '\0';
  object->url_len = static_cast<unsigned>(length + 1);
  return 0;
}

int default_progress_cb(void* /*data*/, curl_off_t dltotal, curl_off_t dlnow, curl_off_t /*ultotal*/,
                        curl_off_t /*ulnow*/) {
  // A total of 0 or less means the size is not known yet, so no percentage can be formed.
  // Returning 0 keeps the transfer going; any other value makes libcurl abort it.
  if (dltotal <= 0) return 0;
  printf("[%s]total %ld bytes,downloading %ld bytes  %0.2f %c ...... \n", __func__, static_cast<long>(dltotal),
         static_cast<long>(dlnow), static_cast<double>(dlnow) * 100.0 / static_cast<double>(dltotal), '%');
  return 0;
}

int tavo_curl_get_request(tavo_curl_class_t* object) {
  if (object == nullptr) return -1;
  curl_global_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return -1;
  const char* url = object->url_ptr != nullptr ? object->url_ptr : object->url;
  printf("[%s] url is %s\n", __func__, url);
  curl_easy_setopt(curl, CURLOPT_URL, url);
  // Addresses come from the network: only the web's own schemes, never a
  // local file or another protocol libcurl happens to know.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Each option below is set only when its field differs from its unset value; otherwise libcurl's
  // default stays.
  if (object->timeout != static_cast<unsigned>(-1)) {
    printf("[%s] timeout is %d\n", __func__, static_cast<int>(object->timeout));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(object->timeout));
  }
  if (!object->if_signal) {
    printf("[%s] no signal\n", __func__);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  }
  if (object->headers != nullptr) {
    printf("[%s] hava headers\n", __func__);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, object->headers);
  }
  if (object->func_write != nullptr) {
    printf("[%s] hava write function\n", __func__);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, object->func_write);
  }
  if (object->ptr_write != nullptr) {
    printf("[%s] hava write data\n", __func__);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, object->ptr_write);
  }
  // Data without a function still turns progress on, with libcurl's own callback.
  if (object->func_progress != nullptr || object->ptr_progress != nullptr) {
    printf("[%s] have progress\n", __func__);
    if (object->func_progress != nullptr) curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, object->func_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, object->ptr_progress);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  } else if (object->default_progress) {
    printf("[%s] default progress\n", __func__);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, default_progress_cb);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  } else {
    printf("[%s] no progress\n", __func__);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  }
  // The cleaned value false makes HTTP codes of 400 and up fail the perform, so they are retried
  // like network errors.
  if (!object->if_error) {
    printf("[%s] have fail error\n", __func__);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  }
  if (object->limit_speed_low != -1) {
    printf("[%s] speed low \n", __func__);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(object->limit_speed_low));
  }
  if (object->time_speed_low != -1) {
    printf("[%s] speed low time\n", __func__);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(object->time_speed_low));
  }
  // A resume offset wins over a range text, so the two are never sent together.
  if (object->index_resume != -1) {
    printf("[%s] resume \n", __func__);
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(object->index_resume));
  } else if (object->range != nullptr) {
    printf("[%s] range \n", __func__);
    curl_easy_setopt(curl, CURLOPT_RANGE, object->range);
  }
  if (object->func_header_get != nullptr || object->ptr_header_get != nullptr) {
    printf("[%s]need header \n", __func__);
    curl_easy_setopt(curl, CURLOPT_HEADER, 1L);
    if (object->func_header_get != nullptr) curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, object->func_header_get);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, object->ptr_header_get);
  } else {
    printf("[%s] do not need header \n", __func__);
    curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
  }
  // Verification stays libcurl's default (on); a CA file given by the caller
  // replaces the system's trust store for this request.
  if (object->path_verify != nullptr) curl_easy_setopt(curl, CURLOPT_CAINFO, object->path_verify);

  int result = -1;
  // Every attempt reuses the same handle and options, with no pause between attempts. Example: six
  // failures print six error lines and return -1.
  for (int attempt = 0; attempt < TAVO_CURL_ATTEMPTS; ++attempt) {
    CURLcode res = curl_easy_perform(curl);
    if (res == CURLE_OK) {
      result = 0;
      break;
    }
    printf("[%s]%s\n", __func__, curl_easy_strerror(res));
  }
  curl_easy_cleanup(curl);
  return result;
}
