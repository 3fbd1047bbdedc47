#include "common/tavo_aes.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/tavo_log.h"

namespace {

constexpr int kBlock = 16;

struct cipher_ctx_deleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter>;

// The key bytes as the cipher wants them; wiped when the call ends.
class aes_key_bytes {
 public:
  explicit aes_key_bytes(const char* key) {
    std::memcpy(bytes_, key, strnlen(key, TAVO_AES_KEY_LEN));
  }
  ~aes_key_bytes() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
  aes_key_bytes(const aes_key_bytes&) = delete;
  aes_key_bytes& operator=(const aes_key_bytes&) = delete;
  const unsigned char* get() const { return bytes_; }

 private:
  unsigned char bytes_[TAVO_AES_KEY_LEN] = {};
};

// Runs one whole cipher pass in place (EVP allows output == input).
int aes_ecb_run(const char* key, unsigned char* data, int len, bool encrypt) {
  if (key == nullptr || data == nullptr || len < 0) return -1;
  cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    TAVO_LOGW("EVP_CIPHER_CTX_new error\n");
    return -1;
  }
  aes_key_bytes k(key);
  // One set of EVP calls for both directions; the step is named as the
  // direction's own call, which is what a peer's developer looks for.
  static const char* const kSteps[2][3] = {
      {"EVP_DecryptInit_ex", "EVP_DecryptUpdate", "EVP_DecryptFinal_ex"},
      {"EVP_EncryptInit_ex", "EVP_EncryptUpdate", "EVP_EncryptFinal_ex"},
  };
  const char* const* steps = kSteps[encrypt ? 1 : 0];
  int out1 = 0;
  int out2 = 0;
  const char* failed = nullptr;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k.get(), nullptr, encrypt ? 1 : 0) != 1) {
    failed = steps[0];
  } else if (EVP_CipherUpdate(ctx.get(), data, &out1, data, len) != 1) {
    failed = steps[1];
  } else if (EVP_CipherFinal_ex(ctx.get(), data + out1, &out2) != 1) {
    failed = steps[2];
  }
  if (failed != nullptr) {
    TAVO_LOGW("%s error\n", failed);
    // A bad packet must not leave stale entries in this thread's error queue.
    ERR_clear_error();
    return -1;
  }
  return out1 + out2;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> make_decode_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr std::array<signed char, 256> kDecode = make_decode_table();

}  // namespace

int evp_aes_128_ecb_pck7_encrypt(const char* key, unsigned char* data, int len) {
  return aes_ecb_run(key, data, len, true);
}

int evp_aes_128_ecb_pck7_decrypt(const char* key, unsigned char* data, int len) {
  return aes_ecb_run(key, data, len, false);
}

int aes_ecb_paks7_encrypt(unsigned char* data, int len, const char* key) {
  return evp_aes_128_ecb_pck7_encrypt(key, data, len);
}

int aes_ecb_paks7_decrypt(unsigned char* data, int len, const char* key) {
  int n = evp_aes_128_ecb_pck7_decrypt(key, data, len);
  if (n >= 0) data[n] = '\0';
  return n;
}

int Base64Encode(const void* in, char* out, int inLen) {
  if (in == nullptr || out == nullptr || inLen < 0) return 0;
  // EVP_EncodeBlock writes the plain RFC 4648 form with no line breaks and a NUL.
  return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), static_cast<const unsigned char*>(in), inLen);
}

int Base64Decode(const char* in, void* out, int inLen) {
  if (in == nullptr || out == nullptr || inLen <= 0) return 0;
  // The given length must be the whole text: a NUL inside means a caller's
  // length is wrong, and decoding past it would read foreign bytes.
  if (std::memchr(in, '\0', static_cast<std::size_t>(inLen)) != nullptr) return 0;
  // Malformed text is refused rather than decoded into bytes that were never
  // sent: the output size is computed from the padding, so only well-formed
  // text makes that size true.
  if (inLen % 4 != 0) return 0;
  int pad = 0;
  if (in[inLen - 1] == '=') pad = in[inLen - 2] == '=' ? 2 : 1;
  const int out_len = inLen / 4 * 3 - pad;
  auto* o = static_cast<unsigned char*>(out);
  int w = 0;
  // One pass: look each character up, refuse on the first one outside the
  // alphabet ("=" included: only the trailing padding is skipped). Writes
  // stay within out_len even when the text turns out malformed further on.
  for (int i = 0; i < inLen; i += 4) {
    const bool last = i + 4 == inLen;
    const int real = last ? 4 - pad : 4;  // characters that carry bits
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      int d = j < real ? kDecode[static_cast<unsigned char>(in[i + j])] : 0;
      if (d < 0) return 0;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    o[w++] = static_cast<unsigned char>(v >> 16);
    if (real > 2) o[w++] = static_cast<unsigned char>(v >> 8);
    if (real > 3) o[w++] = static_cast<unsigned char>(v);
  }
  return out_len;
}

int tavo_hex_base64_encode(const void* data, int size, char* out) { return Base64Encode(data, out, size); }

int tavo_hex_base64_decode(const char* data, int size, void* out) { return Base64Decode(data, out, size); }

std::size_t tavo_aes_encrypt_buffer_size(std::size_t text_len) {
  std::size_t cipher = ((text_len + 1) / kBlock + 1) * kBlock;  // text, line feed, padding
  return (cipher + 2) / 3 * 4 + 1;
}

int tavo_aes_encrypt(const char* key, char* data, int* size) {
  TAVO_CHECK_ARG(key != nullptr && data != nullptr && size != nullptr);
  const std::size_t len = std::strlen(data);
  if (len > static_cast<std::size_t>(INT_MAX / 2)) {
    TAVO_LOGW("aes encrypt data length %zu is too long\n", len);
    return -1;
  }
  // Text, the line feed every peer expects at the end, and room for padding.
  std::vector<unsigned char> buf(len + 1 + kBlock);
  std::memcpy(buf.data(), data, len);
  buf[len] = '\n';
  int cipher_len = evp_aes_128_ecb_pck7_encrypt(key, buf.data(), static_cast<int>(len + 1));
  if (cipher_len < 0) return -1;
  *size = Base64Encode(buf.data(), data, cipher_len);
  return 0;
}

int tavo_aes_decrypt(const char* key, char* data, int* size) {
  TAVO_CHECK_ARG(key != nullptr && data != nullptr && size != nullptr);
  const std::size_t len = std::strlen(data);
  if (len > static_cast<std::size_t>(INT_MAX)) return -1;
  std::vector<unsigned char> buf(len / 4 * 3 + 1);
  int n = Base64Decode(data, buf.data(), static_cast<int>(len));
  if (n < kBlock) {
    TAVO_LOGW("base64 decode length %d is less than %d\n", n, kBlock);
    return -1;
  }
  int plain_len = evp_aes_128_ecb_pck7_decrypt(key, buf.data(), n);
  if (plain_len < 0) return -1;
  if (plain_len == 0) {
    TAVO_LOGW("aes decrypt data length is 0\n");
    return -1;
  }
  // The plain text is shorter than the Base64 text it came from: it fits.
  std::memcpy(data, buf.data(), static_cast<std::size_t>(plain_len));
  data[plain_len] = '\0';
  *size = plain_len;
  return 0;
}
