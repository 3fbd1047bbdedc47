#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tavo_aes.h"
#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "tavo_test_support.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {
// Puts the log level back when a test that changed it ends.
struct LogLevelKeep {
  int level = tavo_log_level_get();
  ~LogLevelKeep() { tavo_log_level_set(level); }
};
}  // namespace

namespace {

// Encrypts through tavo_aes_encrypt in a buffer of exactly the advertised
// size (the sanitizer build catches any write past it).
std::string encrypt(const std::string& key, const std::string& plain, int* rc_out = nullptr) {
  std::vector<char> buf(tavo_aes_encrypt_buffer_size(plain.size()));
  memcpy(buf.data(), plain.c_str(), plain.size() + 1);
  int size = -1;
  int rc = tavo_aes_encrypt(key.c_str(), buf.data(), &size);
  if (rc_out != nullptr) *rc_out = rc;
  if (rc != 0) return "<fail>";
  EXPECT_EQ(static_cast<std::size_t>(size), strlen(buf.data()));
  return std::string(buf.data(), static_cast<std::size_t>(size));
}

// Decrypts a copy of the text; "<fail>" when tavo_aes_decrypt refuses it.
std::string decrypt(const std::string& key, const std::string& b64) {
  std::vector<char> buf(b64.begin(), b64.end());
  buf.push_back('\0');
  int size = -1;
  if (tavo_aes_decrypt(key.c_str(), buf.data(), &size) != 0) return "<fail>";
  EXPECT_EQ(static_cast<std::size_t>(size), strlen(buf.data()));
  return std::string(buf.data(), static_cast<std::size_t>(size));
}

std::string hex_of(const std::string& key) {
  std::string hex;
  char b[3];
  for (unsigned char c : key) {
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

std::string b64(const std::string& bytes) {
  std::vector<char> out(bytes.size() / 3 * 4 + 8);
  int n = Base64Encode(bytes.data(), out.data(), static_cast<int>(bytes.size()));
  return std::string(out.data(), static_cast<std::size_t>(n));
}

// Decodes into a buffer of exactly inLen / 4 * 3 bytes; "<fail>" on 0.
std::string unb64(const std::string& text, int in_len = -1) {
  if (in_len < 0) in_len = static_cast<int>(text.size());
  std::vector<unsigned char> out(static_cast<std::size_t>(in_len) / 4 * 3);
  int n = Base64Decode(text.c_str(), out.data(), in_len);
  if (n == 0) return "<fail>";
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

}  // namespace

// Cipher texts made with `openssl enc -aes-128-ecb -K <hex key> -a -A` from the
// plain text plus a line feed.
TEST(Aes, KnownVectorsEncryptAndDecrypt) {
  struct Case {
    const char* key;
    const char* plain;
    const char* b64;
  } cases[] = {
      {"1234567890abcdef", "{}", "HMf4Wfa4ULS+ZVNpkIAKlg=="},
      {"tavoDevDefault16", "{\"t\":\"hb\",\"mac\":\"a4c138000001\"}",
       "9sFr3C0PXNHaskrkKUINoOcO7Whqgb16BpAQWXArC4dp/M64Eb8a45BdMTlurzPH"},
      {"AbCdEfGhIjKlMnOp", "", "/x2Y80ElkmmFlbgoXZwtGw=="},
      // 15 characters and the line feed fill a block: PKCS#7 adds a whole one.
      {"AbCdEfGhIjKlMnOp", "exactly15chars!", "bo4qt5nFxKyMCuHxC9GK/v6KedpeX/Pz/k5ORGJtGyI="},
      {"zyxwvutsrqponmlk", "{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[1],\"name\":\"客厅\"}",
       "xPxE36puR5fDXQ9jG06AJ4nYVvvnOVzyPCQdamldVKT5oScfy4g1h7DukxKCjrRseiyWC7HBFqYbW7A8BDwebg=="},
      // A short key is the zero-filled 16 bytes of its char[17] field.
      {"short", "ping", "3o/qUWU+DS1gBj2TBixxuw=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(encrypt(c.key, c.plain), c.b64);
    EXPECT_EQ(decrypt(c.key, c.b64), std::string(c.plain) + "\n");
  }
  EXPECT_EQ(encrypt("1234567890abcdef", "{}").size(), 24u);
}

// Every length across several block boundaries round-trips, and the buffer
// size the header promises is exactly what the Base64 text needs.
TEST(Aes, EveryLengthRoundTripsInTheAdvertisedBuffer) {
  for (std::size_t len = 0; len <= 100; ++len) {
    std::string plain(len, 'a');
    for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<char>('!' + (i * 7) % 90);
    std::string cipher = encrypt("0123456789ABCDEF", plain);
    ASSERT_EQ(cipher.size() + 1, tavo_aes_encrypt_buffer_size(len)) << len;
    ASSERT_EQ(decrypt("0123456789ABCDEF", cipher), plain + "\n") << len;
  }
}

TEST(Aes, InteroperatesWithOpensslCommand) {
  tavo_test::TempRoot root;
  const std::string key = "k3y-0f-the-h0me!";
  const std::string file = root.path() + "/msg";
  const std::vector<std::string> texts = {
      "{}", "{\"t\":\"bind\",\"mac\":\"a4c138000001\",\"key\":\"0123456789abcdef\"}", std::string(15, 'x'),
      std::string(16, 'y'), std::string(4096, 'z'), "{\"name\":\"卧室 \\\"主灯\\\"\"}"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    // Ours to openssl.
    tavo_test::write_all(file, encrypt(key, text));
    std::string plain;
    ASSERT_EQ(tavo_run_read({"openssl", "enc", "-d", "-aes-128-ecb", "-K", hex_of(key), "-a", "-A", "-in", file}, plain,
                            1 << 20),
              0);
    EXPECT_EQ(plain, text + "\n");
    // Openssl to ours: the peer sends the text with its line feed.
    tavo_test::write_all(file, text + "\n");
    std::string cipher;
    ASSERT_EQ(tavo_run_read({"openssl", "enc", "-aes-128-ecb", "-K", hex_of(key), "-a", "-A", "-in", file}, cipher,
                            1 << 20),
              0);
    EXPECT_EQ(decrypt(key, cipher), text + "\n");
  }
}

TEST(Aes, DecryptRefusesWhatIsNotAWholeCipherText) {
  const std::string key = "1234567890abcdef";
  const std::string good = "HMf4Wfa4ULS+ZVNpkIAKlg==";  // "{}\n"
  // One block of padding only: decrypts to nothing.
  unsigned char empty_block[32] = {};
  int n = evp_aes_128_ecb_pck7_encrypt(key.c_str(), empty_block, 0);
  ASSERT_EQ(n, 16);
  const std::string empty_plain = b64(std::string(reinterpret_cast<char*>(empty_block), 16));
  struct Case {
    const char* what;
    std::string text;
    const char* key;
    const char* log;  // expected warning, or "" for none in particular
  } cases[] = {
      {"empty text", "", key.c_str(), "less than 16"},
      {"under one block", "QUJDREVGR0hJSktMTU5P", key.c_str(), "less than 16"},  // 15 bytes
      {"wrong key", good, "fedcba0987654321", "EVP_DecryptFinal_ex error"},
      {"not a whole block", b64(std::string(17, 'q')), key.c_str(), "EVP_DecryptFinal_ex error"},
      {"empty plain text", empty_plain, key.c_str(), "aes decrypt data length is 0"},
      {"last character missing", good.substr(0, good.size() - 1), key.c_str(), "less than 16"},
      {"padding in the middle", "HMf4Wfa4ULS+ZV==kIAKlg==", key.c_str(), "less than 16"},
      {"line breaks", "HMf4Wfa4ULS+\nZVNpkIAKlg==", key.c_str(), "less than 16"},
      {"foreign character", "HMf4Wfa4ULS+ZVNp*IAKlg==", key.c_str(), "less than 16"},
  };
  LogLevelKeep keep;
  tavo_log_level_set(TAVO_LOG_WARN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> buf(c.text.begin(), c.text.end());
    buf.push_back('\0');
    int size = -7;
    CaptureStdout();
    EXPECT_EQ(tavo_aes_decrypt(c.key, buf.data(), &size), -1);
    std::string log = GetCapturedStdout();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(size, -7);
  }
  int size = 0;
  CaptureStdout();
  EXPECT_EQ(tavo_aes_decrypt(nullptr, nullptr, &size), -2);
  EXPECT_EQ(tavo_aes_encrypt(key.c_str(), nullptr, &size), -2);
  GetCapturedStdout();
}

TEST(Aes, BlockOperationsWorkInPlace) {
  const char* key = "1234567890abcdef";
  unsigned char buf[64] = {};
  memcpy(buf, "{}\n", 3);
  ASSERT_EQ(aes_ecb_paks7_encrypt(buf, 3, key), 16);
  EXPECT_EQ(b64(std::string(reinterpret_cast<char*>(buf), 16)), "HMf4Wfa4ULS+ZVNpkIAKlg==");
  memset(buf + 16, 'X', sizeof buf - 16);
  ASSERT_EQ(aes_ecb_paks7_decrypt(buf, 16, key), 3);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "{}\n");  // the wrapper terminates the text
  // A whole block of input grows by a whole block of padding.
  memset(buf, 'b', 32);
  EXPECT_EQ(evp_aes_128_ecb_pck7_encrypt(key, buf, 32), 48);
  EXPECT_EQ(evp_aes_128_ecb_pck7_decrypt(key, buf, 48), 32);
  EXPECT_EQ(evp_aes_128_ecb_pck7_decrypt(key, buf, 0), -1);
  EXPECT_EQ(evp_aes_128_ecb_pck7_encrypt(nullptr, buf, 3), -1);
}

TEST(Aes, Base64MatchesTheStandardAndRoundTripsBinary) {
  struct Case {
    const char* plain;
    const char* text;
  } cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(b64(c.plain), c.text);
    EXPECT_EQ(unb64(c.text), c.plain);
    char out[16];
    EXPECT_EQ(tavo_hex_base64_encode(c.plain, static_cast<int>(strlen(c.plain)), out), static_cast<int>(strlen(c.text)));
    unsigned char back[16];
    EXPECT_EQ(tavo_hex_base64_decode(c.text, static_cast<int>(strlen(c.text)), back),
              static_cast<int>(strlen(c.plain)));
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string text = b64(all);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(unb64(text), all);
}

// Malformed text is refused, and the decoder never writes past inLen / 4 * 3
// bytes nor reads past inLen characters.
TEST(Aes, Base64DecodeRefusesMalformedText) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"length not a multiple of 4", "Zm9vYg="},
      {"one character", "Z"},
      {"padding in the middle", "Zg==Zm9v"},
      {"single = in the middle", "Zm=vYmFy"},
      {"three padding characters", "Z==="},
      {"padding only", "===="},
      {"character outside the alphabet", "Zm9v!mFy"},
      {"URL-safe alphabet", "Zm9v-_8="},
      {"blank", "Zm9v YmF"},
      {"line feed", "Zm9v\nmFy"},
      {"high byte", "Zm9v\xc3mFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unb64(c.text), "<fail>");
  }
  // The given length must be the text: a NUL inside it is refused, and a
  // shorter length decodes only what it covers.
  const std::string text("Zm9v\0mFy", 8);
  EXPECT_EQ(unb64(text, 8), "<fail>");
  EXPECT_EQ(unb64("Zm9vYmFy", 4), "foo");
  // A length that is not a multiple of 4 inside longer well-formed text:
  // decoding the whole last group would write past the inLen / 4 * 3 bytes
  // the caller provides.
  for (int cut : {5, 6, 7}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(unb64("Zm9vYmFy", cut), "<fail>");
  }
  unsigned char out[8];
  EXPECT_EQ(Base64Decode(nullptr, out, 4), 0);
  EXPECT_EQ(Base64Decode("Zm9v", nullptr, 4), 0);
  EXPECT_EQ(Base64Decode("Zm9v", out, 0), 0);
  EXPECT_EQ(Base64Decode("Zm9v", out, -4), 0);
}
