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

std::size_t append(char* ptr, std::size_t size, std::size_t nmemb, void* data) {
  static_cast<std::string*>(data)->append(ptr, size * nmemb);
  return size * nmemb;
}

class HttpObject : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start(0, 0, root.path() + "/server"));
    server.put("/pkg", {"package body", "pkg.tar.gz", ""});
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

TEST_F(HttpObject, AddressUpTo127CharactersStaysInlineLongerGoesToTheHeap) {
  const std::string a127(127, 'a'), a128(128, 'b');
  load(a127);
  EXPECT_EQ(req.url_ptr, nullptr);
  EXPECT_EQ(std::string(req.url), a127);
  load(a128);
  ASSERT_NE(req.url_ptr, nullptr);
  EXPECT_EQ(std::string(req.url_ptr), a128);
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
  server.fail_next(1);
  EXPECT_EQ(tavo_curl_get_request(&req), 0);
  EXPECT_EQ(body, "package body");
  EXPECT_EQ(server.count("GET /pkg"), 2);

  server.fail_next(10);
  EXPECT_EQ(tavo_curl_get_request(&req), -1);
  EXPECT_EQ(server.count("GET /pkg"), 2 + 6);
}

TEST_F(HttpObject, HttpErrorsFailOnlyWhenAskedTo) {
  load(http("/missing"));
  req.func_write = append;
  req.ptr_write = &body;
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
  tavo_test::write_all(none, "");
  req.path_verify = none.data();
  EXPECT_EQ(tavo_curl_get_request(&req), -1);
  EXPECT_EQ(body, "");
  std::string ca = server.cert_file();
  req.path_verify = ca.data();
  EXPECT_EQ(tavo_curl_get_request(&req), 0);
  EXPECT_EQ(body, "package body");
  req.path_verify = nullptr;
}

TEST_F(HttpObject, ResumeAsksForTheRestOnly) {
  load(http("/pkg"));
  req.func_write = append;
  req.ptr_write = &body;
  req.index_resume = 8;
  EXPECT_EQ(tavo_curl_get_request(&req), 0);
  EXPECT_EQ(body, "body");
  EXPECT_EQ(server.count("GET /pkg bytes=8-"), 1);
}

}  // namespace

namespace {

constexpr const char* kPartnerKey = "Pk6chr";
constexpr const char* kPlatformKey = "PlatformKey16chr";

std::string header_of(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

class OpenPlatform : public HttpObject {
 protected:
  void SetUp() override {
    HttpObject::SetUp();
    root.mkdirs("/data/domuso/configs");
    const std::string base = "http://127.0.0.1:" + std::to_string(server.http_port());
    tavo_test::write_all(root.path() + "/data/domuso/configs/cloud_http.json",
                         R"({"maintainHost":{"dev":"http://127.0.0.1:1","test":")" + base +
                             R"(","prod":"http://127.0.0.1:1"},"thirdId":"1001","partnerKey":")" + kPartnerKey +
                             R"(","platformKey":")" + kPlatformKey + "\"}");
    archive = root.path() + "/backup.tar";
    tavo_test::write_all(archive, "ARCHIVE BYTES");
  }
  std::string archive;
};

TEST_F(OpenPlatform, UploadIsSignedAndAnsweredCodeZero) {
  server.post_reply("/api/host/file/hostUpload",
                    R"({"errorCode":0,"result":")" + tavo_cloud::announcement_seal(R"({"code":0})", kPlatformKey) + "\"}");
  EXPECT_EQ(tavo_http_host_file_upload(TAVO_HTTP_ENV_TEST, "02a0b1c2d3e4", archive.c_str()), 0);
  const auto posts = server.posts();
  ASSERT_EQ(posts.size(), 1u);
  const std::string& head = posts[0].head;
  EXPECT_EQ(header_of(head, "thirdId"), "1001");
  EXPECT_EQ(header_of(head, "action"), "installMaintainHostFileUpload");
  // The form's "data" field is the sealed body; "vc" signs it with the rest.
  const std::string& body = posts[0].body;
  const std::size_t data_at = body.find("name=\"data\"\r\n\r\n");
  ASSERT_NE(data_at, std::string::npos);
  const std::string cipher = body.substr(data_at + 15, body.find("\r\n", data_at + 15) - data_at - 15);
  EXPECT_EQ(header_of(head, "vc"), tavo_cloud::md5_hex(std::string(kPartnerKey) + "installMaintainHostFileUpload" +
                                                       header_of(head, "t") + header_of(head, "r") + cipher));
  EXPECT_EQ(header_of(head, "r").size(), 6u);
  EXPECT_NE(body.find("ARCHIVE BYTES"), std::string::npos);

  // A refusal inside the sealed result is a failure, tried three times.
  server.post_reply("/api/host/file/hostUpload",
                    R"({"errorCode":0,"result":")" + tavo_cloud::announcement_seal(R"({"code":3})", kPlatformKey) + "\"}");
  EXPECT_EQ(tavo_http_host_file_upload(TAVO_HTTP_ENV_TEST, "02a0b1c2d3e4", archive.c_str()), -1);
  EXPECT_EQ(server.posts().size(), 1u + 3u);
}

TEST_F(OpenPlatform, DownloadWritesTheArchiveOnStatus200Only) {
  const std::string out = root.path() + "/restore.tar";
  EXPECT_EQ(tavo_http_host_file_download(TAVO_HTTP_ENV_TEST, "02a0b1c2d3e4", 7, out.c_str()), -1);  // 404
  EXPECT_EQ(server.posts().size(), 1u);
  server.post_reply("/api/host/file/hostDownload", "RESTORE BYTES");
  EXPECT_EQ(tavo_http_host_file_download(TAVO_HTTP_ENV_TEST, "02a0b1c2d3e4", 7, out.c_str()), 0);
  EXPECT_EQ(tavo_test::read_all(out), "RESTORE BYTES");
  EXPECT_EQ(header_of(server.posts().back().head, "action"), "installMaintainHostFileDownload");
  // Without the account's keys nothing is sent.
  tavo_test::write_all(root.path() + "/data/domuso/configs/cloud_http.json", "{}");
  EXPECT_EQ(tavo_http_host_file_download(TAVO_HTTP_ENV_TEST, "02a0b1c2d3e4", 7, out.c_str()), -1);
  EXPECT_EQ(server.posts().size(), 2u);
}

}  // namespace
