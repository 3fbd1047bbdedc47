#pragma once
// Packet cipher: AES-128-ECB with PKCS#7 padding, carried as standard Base64
// text without line breaks. Keys are 16-character texts whose bytes are the
// raw AES key.
#include <cstddef>

// The number carried in a packet's "i" field: which key opens its body.
typedef enum {
  AES_KEY_TYPE_RANDOM = 0,   // private key: device key, home key over the cloud, host random key over Bluetooth
  AES_KEY_TYPE_DEFAULT = 1,  // the fixed default key
  AES_KEY_TYPE_NONE = 2,     // plain text
} aes_key_t;

// Key texts are 16 characters. A shorter text is used zero-filled to 16 bytes
// (as it sits in its zeroed char[17] field); nothing past its NUL is read.
#define TAVO_AES_KEY_LEN 16

// Encrypts the NUL-terminated text in `data` (a line feed is appended first) and
// replaces it with the Base64 cipher text; `*size` receives its length. The
// buffer must hold tavo_aes_encrypt_buffer_size(strlen(data)) bytes.
// 0 on success, -1 on failure.
int tavo_aes_encrypt(const char* key, char* data, int* size);
// Replaces the Base64 text in `data` with the decrypted text (NUL-terminated,
// still ending with the sender's line feed); `*size` receives its length. The
// value of `*size` on entry is not used: the input is the whole text.
// 0 on success, -1 on failure.
int tavo_aes_decrypt(const char* key, char* data, int* size);
// Bytes a buffer needs so that tavo_aes_encrypt can turn a text of `text_len`
// characters into Base64 in place (terminator included).
std::size_t tavo_aes_encrypt_buffer_size(std::size_t text_len);

// In-place block operations on `len` bytes. Encryption needs room for the
// padding: `data` must hold len rounded up to the next multiple of 16 (a full
// extra block when len already is one). Both return the output length, or -1.
int evp_aes_128_ecb_pck7_encrypt(const char* key, unsigned char* data, int len);
int evp_aes_128_ecb_pck7_decrypt(const char* key, unsigned char* data, int len);
// The same with the argument order of older callers; the decrypt form also
// NUL-terminates the plain text, so `data` must hold len + 1 bytes.
int aes_ecb_paks7_encrypt(unsigned char* data, int len, const char* key);
int aes_ecb_paks7_decrypt(unsigned char* data, int len, const char* key);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
// Base64Encode writes 4 * ceil(inLen / 3) characters and a NUL; returns the
// character count (0 on bad arguments).
int Base64Encode(const void* in, char* out, int inLen);
// Decodes the first `inLen` characters of `in` (which must not hold a NUL
// earlier). `out` must hold inLen / 4 * 3 bytes; no terminator is written.
// Returns the decoded length, or 0 on bad arguments or malformed text: a
// length that is not a multiple of 4, a character outside the alphabet, or
// "=" anywhere but in the last two places.
int Base64Decode(const char* in, void* out, int inLen);
// Same as above with the argument order (data, size, out).
int tavo_hex_base64_encode(const void* data, int size, char* out);
int tavo_hex_base64_decode(const char* data, int size, void* out);
