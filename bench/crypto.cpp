// Packet cipher cost: encrypt + decrypt of typical packet sizes (64 B, 512 B,
// 4 KiB) through tavo_aes_encrypt / tavo_aes_decrypt (line feed, PKCS#7,
// Base64, one cipher context per call), next to raw EVP AES-128-ECB on the
// same plain texts in the same run. The ratio is the figure: what the packet
// form costs over the bare cipher. Usage: bench_crypto [milliseconds per
// measurement] (default 300). Not a test.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/tavo_aes.h"
#include "common/tavo_log.h"

namespace {

const char kKey[] = "bench-key-16byte";

struct ctx_deleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter>;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "bench_crypto: %s\n", what);
  exit(1);
}

// Nanoseconds per call of fn, running batches until `budget_ms` has passed.
template <typename Fn>
double ns_per_op(Fn fn, long budget_ms) {
  using clock = std::chrono::steady_clock;
  long done = 0;
  long batch = 16;
  auto t0 = clock::now();
  for (;;) {
    for (long i = 0; i < batch; ++i) fn();
    done += batch;
    auto elapsed = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    if (elapsed >= static_cast<double>(budget_ms)) return elapsed * 1e6 / static_cast<double>(done);
    batch *= 2;
  }
}

// A JSON-looking plain text of exactly `size` characters.
std::string packet_text(std::size_t size) {
  std::string s = "{\"t\":\"cmd\",\"mac\":\"a4c138000001\",\"pad\":\"";
  while (s.size() + 2 < size) s.push_back(static_cast<char>('a' + s.size() % 26));
  s += "\"}";
  s.resize(size);
  return s;
}

// One raw EVP pass in place; a null `shared` means a context of its own, as
// tavo_aes makes for each call. Returns the output length.
int evp_pass(EVP_CIPHER_CTX* shared, bool encrypt, unsigned char* buf, int len) {
  ctx_ptr own;
  EVP_CIPHER_CTX* ctx = shared;
  if (ctx == nullptr) {
    own.reset(EVP_CIPHER_CTX_new());
    ctx = own.get();
  }
  int a = 0, b = 0;
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(kKey), nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx, buf, &a, buf, len) != 1 || EVP_CipherFinal_ex(ctx, buf + a, &b) != 1)
    fail("EVP pass");
  return a + b;
}

}  // namespace

int main(int argc, char** argv) {
  const long budget_ms = argc > 1 ? atol(argv[1]) : 300;
  tavo_log_level_set(TAVO_LOG_NONE);
  printf("AES-128-ECB encrypt+decrypt, ns per packet (%ld ms per figure)\n", budget_ms);
  printf("%8s %14s %16s %16s %12s %12s\n", "size", "tavo_aes", "EVP ctx/call", "EVP ctx reused", "ratio/call",
         "ratio/reused");
  ctx_ptr shared(EVP_CIPHER_CTX_new());
  for (std::size_t size : {std::size_t{64}, std::size_t{512}, std::size_t{4096}}) {
    const std::string plain = packet_text(size);
    const std::string expected = plain + "\n";
    std::vector<char> packet(tavo_aes_encrypt_buffer_size(size));
    auto tavo_round = [&] {
      memcpy(packet.data(), plain.c_str(), size + 1);
      int n = 0;
      if (tavo_aes_encrypt(kKey, packet.data(), &n) != 0 || tavo_aes_decrypt(kKey, packet.data(), &n) != 0 ||
          static_cast<std::size_t>(n) != expected.size())
        fail("tavo_aes round trip");
    };
    tavo_round();
    if (std::string(packet.data()) != expected) fail("tavo_aes result");

    std::vector<unsigned char> raw(size + 16);
    auto raw_round = [&](EVP_CIPHER_CTX* ctx) {
      memcpy(raw.data(), plain.data(), size);
      int clen = evp_pass(ctx, true, raw.data(), static_cast<int>(size));
      if (evp_pass(ctx, false, raw.data(), clen) != static_cast<int>(size)) fail("EVP round trip");
    };
    raw_round(nullptr);
    if (memcmp(raw.data(), plain.data(), size) != 0) fail("EVP result");

    double ours = ns_per_op(tavo_round, budget_ms);
    double per_call = ns_per_op([&] { raw_round(nullptr); }, budget_ms);
    double reused = ns_per_op([&] { raw_round(shared.get()); }, budget_ms);
    printf("%8zu %14.0f %16.0f %16.0f %12.2f %12.2f\n", size, ours, per_call, reused, ours / per_call, ours / reused);
  }
  return 0;
}
