// The HTTP request object against the simulated download server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/tavo_curl.h"
#include "tavo_http_service.h"
#include "tavo_sim_download.h"
#include "tavo_test_support.h"

namespace {

// Collects the response body: appends size times nmemb bytes to the std::string passed as data and
// reports that whole count as taken.
std::size_t append(char* ptr, std::size_t size, std::size_t nmemb, void* data) {
  static_cast<std::string*>(data)->append(ptr, size * nmemb);
  return size * nmemb;
}

class HttpObject : public testing::Test {
 protected:
  void SetUp() override {
    // The object served at "/pkg" has the 12-byte body "package body", which the retry, TLS and
    // resume tests below all compare against.
    ASSERT_TRUE(server.start(0, 0, root.path() + "/server"));
    server.put("/pkg", {"package body", "pkg.tar.gz", ""});
    // The object is zeroed before its first clean, so the clean starts from a null url_ptr and
    // sets every option to its unset value.
    memset(&req, 0, sizeof req);
    tavo_curl_object_clean(&req);
  }
  void TearDown() override { tavo_curl_object_clean(&req); }
  void load(const std::string& url) { ASSERT_EQ(tavo_curl_url_load(&req, url.c_str(), url.size()), 0); }
  std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server.http_port()) + path; }
  std::string https(const std::string& path) const { return "https://localhost:" + std::to_string(server.https_port()) + path; }

  tavo_test::TempRoot root;
  tavo_cloud::DownloadServer server;
  tavo_curl_class_t req;
  std::string body;
};

// The inline url field holds 128 bytes, so 127 characters plus the terminating zero still fit
// inline.
TEST_F(HttpObject, AddressUpTo127CharactersStaysInlineLongerGoesToTheHeap) {
  const std::string a127(127, 'a'), a128(128, 'b');
  load(a127);
  EXPECT_EQ(req.url_ptr, nullptr);
  EXPECT_EQ(std::string(req.url), a127);
  load(a128);
  ASSERT_NE(req.url_ptr, nullptr);
  EXPECT_EQ(std::string(req.url_ptr), a128);
  // The length counts the terminating zero: 128 characters give 129.
  EXPECT_EQ(req.url_len, 129u);
  EXPECT_EQ(tavo_curl_url_load(nullptr, "x", 1), -1);
  // Cleaning frees the heap copy and puts every option back to unset.
  tavo_curl_object_clean(&req);
  EXPECT_EQ(req.url_ptr, nullptr);
  EXPECT_EQ(req.timeout, static_cast<unsigned>(-1));
  EXPECT_EQ(req.index_resume, -1);
  EXPECT_EQ(req.fileSizePost, -1);
}

TEST_F(HttpObject, AFailedAttemptIsRetriedAndSixFailuresFail) {
  load(http("/pkg"));
  req.func_write = append;
  req.ptr_write = &body;
  // One failure, then success: the retry makes two GETs in all.
  server.fail_next(1);
  EXPECT_EQ(tavo_curl_get_request(&req), 0);
  EXPECT_EQ(body, "package body");
  EXPECT_EQ(server.count("GET /pkg"), 2);

  // Ten queued failures outlast the attempts: six GETs are made, then the request fails, giving a
  // total of 2 + 6.
  server.fail_next(10);
  EXPECT_EQ(tavo_curl_get_request(&req), -1);
  EXPECT_EQ(server.count("GET /pkg"), 2 + 6);
}

TEST_F(HttpObject, HttpErrorsFailOnlyWhenAskedTo) {
  load(http("/missing"));
  req.func_write = append;
  req.ptr_write = &body;
  // With if_error set, the 404 body is delivered and the call returns 0 after a single GET;
  // cleared, each of the six attempts fails.
  req.if_error = true;
  EXPECT_EQ(tavo_curl_get_request(&req), 0);
  EXPECT_EQ(body, "not found");
  EXPECT_EQ(server.count("GET /missing"), 1);
  req.if_error = false;
  EXPECT_EQ(tavo_curl_get_request(&req), -1);
  EXPECT_EQ(server.count("GET /missing"), 1 + 6);
  // An address of another scheme fetches nothing, error codes or not.
  body.clear();
  req.if_error = true;
  tavo_test::write_all(root.path() + "/local", "local file");
  load("file://" + root.path() + "/local");
  EXPECT_EQ(tavo_curl_get_request(&req), -1);
  EXPECT_EQ(body, "");
}

TEST_F(HttpObject, TlsIsVerifiedAgainstTheGivenCaFileOnly) {
  load(https("/pkg"));
  req.func_write = append;
  req.ptr_write = &body;
  // Unknown issuer: refused, never fetched.
  std::string none = root.path() + "/empty.pem";
  // An empty CA file trusts no issuer, so the server's certificate is refused before any body
  // arrives.
  tavo_test::write_all(none, "");
  req.path_verify = none.data();
  EXPECT_EQ(tavo_curl_get_request(&req), -1);
  EXPECT_EQ(body, "");
  std::string ca = server.cert_file();
  req.path_verify = ca.data();
  EXPECT_EQ(tavo_curl_get_request(&req), 0);
  EXPECT_EQ(body, "package body");
  // path_verify points into a local string that ends with the test, so it is cleared before
  // TearDown cleans the object.
  req.path_verify = nullptr;
}

TEST_F(HttpObject, ResumeAsksForTheRestOnly) {
  load(http("/pkg"));
  req.func_write = append;
  req.ptr_write = &body;
  // "package " is 8 bytes, so the request asks for bytes=8- and only the last 4, "body", come
  // back.
  req.index_resume = 8;
  EXPECT_EQ(tavo_curl_get_request(&req), 0);
  EXPECT_EQ(body, "body");
  EXPECT_EQ(server.count("GET /pkg bytes=8-"), 1);
}

}  // namespace
