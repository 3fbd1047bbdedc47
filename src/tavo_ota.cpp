/*
 * Downloads firmware packages over HTTP(S) with libcurl, hands them to the installer, and asks the
 * server for the latest version. tavo_ota_thread lets one background download run at a time,
 * guarded by is_upgrading, and that thread runs tavo_ota. tavo_ota takes the expected size from
 * the address and empties the OTA folder. Then, in passes, it makes a HEAD request: the headers
 * say whether ranges are refused and give an Md5, which is written as an md5sum list. It then
 * downloads the body, resuming a partial file when allowed, and checks both size and checksum
 * before running the installer under a file lock. Failures are appended to the OTA error log and
 * the system log, and running out of attempts reboots the board. At start, ota_package_verify
 * removes a leftover package that fails its checksum.
 */
#include "tavo_ota.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "common/tavo_json.h"
#include "common/tavo_log.h"
#include "common/tavo_sys.h"
#include "common/tavo_thread.h"
#include "platform/tavo_board.h"
#include "tavo_http_service.h"
#include "tavo_info.h"

// Set by tavo_ota_thread when it claims the download, and cleared when tavo_ota returns or the
// thread fails to start.
std::atomic<bool> is_upgrading{false};

namespace {

constexpr const char* kProductCode = "480917203366";
// Matched in a "filename" header only to log the package path.
constexpr const char* kPackageName = "480917203366+QMR22C7";
constexpr const char* kSystemOperLog = "/data/domuso/data/system_oper.log";
// The cap on the version reply. The write callback returns 0 beyond it, which makes libcurl abort
// the transfer.
constexpr std::size_t kVersionBodyMax = 64 * 1024;

// The download thread; at most one runs (is_upgrading).
tavo_thread_group g_ota_threads;

using curl_ptr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using file_ptr = std::unique_ptr<FILE, decltype(&fclose)>;

// Addresses come from the network: only the web's own schemes.
curl_ptr curl_handle() {
  // A function-local static, so curl_global_init runs once. If it fails, every handle is null and
  // callers report CURLE_FAILED_INIT or return null.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  curl_ptr curl(ready ? curl_easy_init() : nullptr, curl_easy_cleanup);
  if (curl) curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  return curl;
}

// The length is taken with strlen, so the terminator is not written.
void record(const char* text) { download_error_record(text, strlen(text)); }

long file_size(const std::string& path) {
  struct stat st{};
  // -1 when the file is absent. package_request reads that as "no partial file".
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The expected size: the decimal number after the address's last '/'.
bool size_from_url(const char* url, long* size) {
  const char* token = strrchr(url, '/');
  token = token != nullptr ? token + 1 : url;
  TAVO_LOGI("token is %s,token_size is %s\n", token, token);
  // Only 1 to 12 decimal digits are accepted. For example, "…/files/20480" gives 20480, while
  // "…/pkg.img" or an address ending in '/' is refused.
  if (*token == '\0' || strlen(token) > 12 || strspn(token, "0123456789") != strlen(token)) return false;
  *size = strtol(token, nullptr, 10);
  return true;
}

// TLS stays verified; the configured CA file is what the host trusts.
void trust(CURL* curl, const std::string& ca) {
  // An empty CA path leaves libcurl's default trust store in place.
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
}

CURLcode head_request(const char* url, const std::string& header_path, const std::string& ca) {
  curl_ptr curl = curl_handle();
  // The header file is truncated for each HEAD request. It is closed, and so flushed, when this
  // function returns, before read_headers opens it.
  file_ptr out(fopen(header_path.c_str(), "wb"), fclose);
  if (!curl || !out) return CURLE_FAILED_INIT;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url);
  // No body makes this a HEAD request. The headers go to the file given as HEADERDATA.
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, out.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  trust(curl.get(), ca);
  return curl_easy_perform(curl.get());
}

struct header_facts {
  bool no_resume = false;
};

header_facts read_headers(const std::string& header_path, const std::string& package, const std::string& md5_path) {
  header_facts facts;
  std::ifstream in(header_path);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    TAVO_LOGI("The line is %s\n", line.c_str());
    if (line.find("Accept-Ranges") != std::string::npos) {
      std::string bare;
      // Blanks are removed so both "Accept-Ranges: none" and "Accept-Ranges:none" match.
      for (char c : line) {
        if (c != ' ' && c != '\t') bare += c;
      }
      if (bare.find("Accept-Ranges:none") != std::string::npos) {
        facts.no_resume = true;
        TAVO_LOGI("The http server don't support resume download !\n");
      }
    } else if (line.find("filename") != std::string::npos && line.find(kPackageName) != std::string::npos) {
      TAVO_LOGI("ota_pack_path:%s\n", package.c_str());
    } else if (line.find("Md5") != std::string::npos) {
      std::size_t at = line.find(':');
      if (at == std::string::npos) continue;
      at = line.find_first_not_of(" \t", at + 1);
      const std::string value = at == std::string::npos ? "" : line.substr(at);
      // Only a checksum goes into the list md5sum reads: anything else could
      // add a line that names another file.
      if (value.size() != 32 || !std::all_of(value.begin(), value.end(), [](char c) { return isxdigit(c) != 0; })) {
        TAVO_LOGW("Md5 header is not a checksum: %s\n", value.c_str());
        continue;
      }
      // Writes "<hash>  <package>", the two-space line md5sum -c reads. Truncating means each
      // valid Md5 header replaces the list.
      std::ofstream(md5_path, std::ios::trunc) << value << "  " << package << "\n";
    }
  }
  return facts;
}

// resuming is true only when a range was sent. checked makes the status test run on the first body
// chunk only.
struct body_sink {
  FILE* file;
  CURL* curl;
  bool resuming;
  bool checked;
};

// A server that ignores the range answers 200 with the whole package: start
// the file again instead of appending the whole after the part on disk.
std::size_t body_write(char* ptr, std::size_t size, std::size_t nmemb, void* data) {
  auto* sink = static_cast<body_sink*>(data);
  if (!sink->checked) {
    sink->checked = true;
    long code = 0;
    // The response code is known by the time the first body chunk arrives.
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &code);
    if (sink->resuming && code == 200) {
      fflush(sink->file);
      // Returning 0 instead of the chunk size makes libcurl end the transfer with a write error.
      if (ftruncate(fileno(sink->file), 0) != 0) return 0;
      fseek(sink->file, 0, SEEK_SET);
    }
  }
  // libcurl passes size 1, so fwrite's item count equals the bytes written that it must return.
  return fwrite(ptr, size, nmemb, sink->file);
}

int download_progress(void* data, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* last = static_cast<int*>(data);
  if (total <= 0) return 0;
  // Logs once per ten-percent step. last starts at -10 so the first report, at 0%, is logged. For
  // example, going from 5% to 12% changes 0 to 1 and logs.
  const int percent = static_cast<int>(now * 100 / total);
  if (percent / 10 != *last / 10) {
    *last = percent;
    TAVO_LOGI("download ....%f\n", static_cast<double>(now) * 100.0 / static_cast<double>(total));
  }
  return 0;
}

CURLcode package_request(const char* url, const std::string& package, bool no_resume, const std::string& ca) {
  curl_ptr curl = curl_handle();
  if (!curl) return CURLE_FAILED_INIT;
  const long localsize = file_size(package);
  // Resumes when a file is on disk and the server did not refuse ranges. A zero-length file is
  // opened for append but no range is sent.
  const bool resume = localsize >= 0 && !no_resume;
  if (!resume) {
    unlink(package.c_str());
    TAVO_LOGI("[OTA_TEST]NO FILE OR SERVER IS NO SUPPORT!!\n");
  } else {
    TAVO_LOGI("[OTA_TEST]ota_pack_localsize is %ld\n", localsize);
    TAVO_LOGI("[OTA_TEST]Keep download the file!!!!!\n");
  }
  file_ptr out(fopen(package.c_str(), resume ? "ab" : "wb"), fclose);
  if (!out) return CURLE_WRITE_ERROR;
  char range[32];
  // "N-" asks for byte N up to the end.
  snprintf(range, sizeof range, "%ld-", localsize);
  body_sink sink{out.get(), curl.get(), resume && localsize > 0, false};
  int last_percent = -10;
  TAVO_LOGI("ota package download!\n");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url);
  if (sink.resuming) curl_easy_setopt(curl.get(), CURLOPT_RANGE, range);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, body_write);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  // An HTTP status of 400 or more becomes an error instead of a body written into the package.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, download_progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &last_percent);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
  // Aborts below 20 bytes/s for 40 s. A transfer cut by this limit or by the 120 s cap counts as a
  // failed attempt, and the next one resumes from the bytes on disk.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 20L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 40L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  trust(curl.get(), ca);
  return curl_easy_perform(curl.get());
}

// Gives up the update: exhausted retries reboot rather than leave a
// half-updated state.
void give_up(const char* text) {
  record(text);
  tavo_reboot();
}

void* ota_thread(void* arg) {
  // Takes ownership of the copy made in tavo_ota_thread and frees it when the thread ends.
  std::unique_ptr<std::string> url(static_cast<std::string*>(arg));
  tavo_ota(url->c_str());
  return nullptr;
}

}  // namespace

void download_error_record(const char* text, std::size_t size) {
  if (text == nullptr) return;
  // The folder is created first because the error file lives inside it.
  tavo_run({"mkdir", "-p", tavo_path(TAVO_OTA_DIR)});
  tavo_record_log(tavo_path(TAVO_OTA_ERROR_FILE).c_str(), text, size);
  tavo_record_log(tavo_path(kSystemOperLog).c_str(), text, size);
}

int md5_verify(const char* path) {
  if (path == nullptr) return -1;
  std::string out;
  // md5sum -c checks the list file, and its output is read up to 512 bytes.
  const int rc = tavo_run_read({"md5sum", "-c", path}, out, 512);
  TAVO_LOGI("read : %s\n", out.c_str());
  // The exit status too: "OK" alone could come from a line of another file.
  return rc == 0 && out.find("OK") != std::string::npos ? 0 : -1;
}

int tavo_ota_thread(const char* url) {
  if (url == nullptr) return -1;
  // Only the caller that flips the flag from false goes on. A second order while one runs returns
  // 0, not an error.
  if (is_upgrading.exchange(true)) {
    TAVO_LOGW("It is upgrade now!!!!!!\n");
    TAVO_LOGW("will cancel this upgrade\n");
    return 0;
  }
  // The address is copied to the heap for the thread, and deleted here if the thread does not
  // start.
  auto* copy = new std::string(url);
  if (g_ota_threads.start(ota_thread, "tavo_ota", copy) != 0) {
    delete copy;
    is_upgrading = false;
    return -1;
  }
  TAVO_LOGI("running the upgrade thread!!!\n");
  return 0;
}

void tavo_ota(const char* url) {
  // Its destructor clears the flag on every return from tavo_ota, including the give_up paths.
  struct clear_flag {
    ~clear_flag() { is_upgrading = false; }
  } clear;
  long expected = 0;
  if (url == nullptr || !size_from_url(url, &expected)) {
    // Nothing can be downloaded against an unknown size: refuse the order
    // at once (no reboot, the package folder untouched).
    record("ota url has no package size, upgrade refused\n");
    TAVO_LOGW("OTA pack downloaded error!\n");
    return;
  }
  const std::string dir = tavo_path(TAVO_OTA_DIR);
  const std::string package = tavo_path(TAVO_OTA_PACKAGE);
  const std::string md5_path = tavo_path(TAVO_OTA_MD5_FILE);
  const std::string header_path = tavo_path(TAVO_OTA_HEADER_FILE);
  const std::string ca = tavo_http_ca_file();
  // A new order starts from an empty folder; only its own retries resume.
  TAVO_LOGI("rm %s/*\n", dir.c_str());
  tavo_run({"mkdir", "-p", dir});
  // Removes the folder's contents but keeps the folder itself.
  tavo_run({"find", dir, "-mindepth", "1", "-delete"});

  // attempts counts both HEAD failures and transfer failures against TAVO_OTA_ATTEMPTS. pass
  // counts only completed transfers that failed verification.
  int attempts = 0;
  for (int pass = 1;; ++pass) {
    CURLcode res;
    // A failed HEAD request is retried at once, with no delay.
    while ((res = head_request(url, header_path, ca)) != CURLE_OK) {
      TAVO_LOGW("curl_easy_strerror:%s\n", curl_easy_strerror(res));
      if (++attempts >= TAVO_OTA_ATTEMPTS) return give_up("ota failed retry more than 5 times in head_curl\n");
    }
    const header_facts facts = read_headers(header_path, package, md5_path);
    res = package_request(url, package, facts.no_resume, ca);
    if (res != CURLE_OK) {
      char text[64];
      snprintf(text, sizeof text, "The res errcode is %d\n", static_cast<int>(res));
      record(text);
      TAVO_LOGW("---------ota dowload error at %d times\n", attempts + 1);
      if (++attempts >= TAVO_OTA_ATTEMPTS) return give_up("ota failed retry more than 5 times in download\n");
      // Together with the loop's ++pass, this leaves pass unchanged.
      --pass;  // a failed transfer is an attempt, not a pass
      continue;
    }
    const long localsize = file_size(package);
    // For example, with an expected size of 20480, a 20480-byte file whose md5 list checks out
    // goes to the installer.
    if (localsize == expected && md5_verify(md5_path.c_str()) == 0) {
      TAVO_LOGI("Download ota pack successfully !!!\n");
      unlink(header_path.c_str());
      unlink(md5_path.c_str());
      TAVO_LOGI("execute %s\n", TAVO_OTA_INSTALLER);
      // flock -xno takes an exclusive lock without waiting and closes it before running the
      // installer. If the lock is already held, the installer is not run.
      tavo_run({"flock", "-xno", tavo_path("/run/ota.lock"), tavo_path("/data/domuso/tavo_hc_ota"), "ota"});
      return;
    }
    TAVO_LOGW("OTA pack downloaded error!\n");
    char text[96];
    if (localsize < 0) snprintf(text, sizeof text, "the OTA package is download,but isn't existed!\n");
    else snprintf(text, sizeof text, "ota_pack_localsize is %ld;ota_pack_size is %f\n", localsize,
                  static_cast<double>(expected));
    record(text);
    record("OTA pack downloaded error!\n");
    // A package of full size that fails its checksum has wrong bytes:
    // resuming after its end would only be refused, so the next pass
    // fetches it whole. A short one resumes.
    if (localsize >= expected) unlink(package.c_str());
    // After TAVO_OTA_ATTEMPTS completed transfers that fail verification, the package is removed
    // and the board reboots.
    if (pass >= TAVO_OTA_ATTEMPTS) {
      unlink(package.c_str());
      return give_up("OTA pack downloaded error!\n");
    }
  }
}

const char* tavo_ota_version_check() {
  // Each thread has its own buffer. The returned pointer stays valid until the same thread calls
  // again.
  thread_local char version[16];
  const std::string base = tavo_http_version_host(tavo_http_env_from_dishost(product_get_dis_host()));
  if (base.empty()) {
    TAVO_LOGW("request of ota version  data is error\n");
    return nullptr;
  }
  const std::string url = base + "/svr/wifiModule/Lastversion/" + kProductCode;
  std::string body;
  CURLcode res = CURLE_FAILED_INIT;
  // Up to five tries with no delay, and the body is cleared before each one.
  for (int attempt = 0; attempt < 5 && res != CURLE_OK; ++attempt) {
    curl_ptr curl = curl_handle();
    if (!curl) return nullptr;
    body.clear();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // The one request made without verifying the server.
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                     +[](char* ptr, std::size_t size, std::size_t nmemb, void* data) -> std::size_t {
                       auto* text = static_cast<std::string*>(data);
                       if (text->size() + size * nmemb > kVersionBodyMax) return 0;
                       text->append(ptr, size * nmemb);
                       return size * nmemb;
                     });
    res = curl_easy_perform(curl.get());
    if (res != CURLE_OK) TAVO_LOGW("curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
  }
  if (res != CURLE_OK) return nullptr;
  cjson_ptr reply = tavo_json_parse(body.c_str());
  if (!reply) {
    TAVO_LOGW("cjson parse error RI message is:%s\n", body.c_str());
    return nullptr;
  }
  long long r = 0;
  const char* ver = tavo_json_str(reply.get(), "ver");
  // "r" must be a whole number within ±1e9, and "ver" must be a string.
  if (!tavo_json_member_whole(reply.get(), "r", -1e9, 1e9, &r) || ver == nullptr) {
    TAVO_LOGW("request of ota version  data is error\n");
    return nullptr;
  }
  if (r != 200) {
    TAVO_LOGW("r = %d\n", static_cast<int>(r));
    return nullptr;
  }
  TAVO_LOGI("version : %s\n", ver);
  // Only a version of exactly four characters is accepted; any other length gives null.
  if (strlen(ver) != 4) return nullptr;
  snprintf(version, sizeof version, "%s", ver);
  TAVO_LOGI("get success;the host version is %s\n", version);
  return version;
}

// Run at start: a package left from an earlier run is kept only when its md5 list is present and
// checks out.
int ota_package_verify() {
  const std::string package = tavo_path(TAVO_OTA_PACKAGE);
  const std::string md5_path = tavo_path(TAVO_OTA_MD5_FILE);
  if (access(package.c_str(), F_OK) != 0) return -1;
  // A package with no list cannot be checked, so it is removed.
  if (access(md5_path.c_str(), F_OK) != 0) {
    unlink(package.c_str());
    return -1;
  }
  if (md5_verify(md5_path.c_str()) == 0) return 0;
  unlink(package.c_str());
  unlink(md5_path.c_str());
  return -1;
}
