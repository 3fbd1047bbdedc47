// Our mesh packet library against the byte layout written in its header, and
// through the simulated lighting module's own reader of that layout. The
// expected bytes are written out by hand from the layout (the checks were
// worked out with zlib's crc32 over key and payload), never produced by the
// encoders themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tavo_sim_fastcon_codec.h"
#include "utils/host_fastcon/dnableparser/dnableparser.h"

namespace {

using tavo_sim::FastconDecode;
using tavo_sim::FastconPacket;
using Bytes = std::vector<uint8_t>;
using Encode = std::function<int(uint8_t* out, int cap)>;

// The two keys differ only in their last byte, so the wrong-key check below shows that a small
// change of key alone changes the four check bytes.
const uint8_t kKey[4] = {0x1A, 0x2B, 0x3C, 0x4D};
const uint8_t kOtherKey[4] = {0x1A, 0x2B, 0x3C, 0x4E};

const uint8_t kCmd[] = {0x01, 0x64};
const uint8_t kCmdOne[] = {0xAA};
// The three steps are read back as 0x01, 0x02 and 0x18; the last shows the two flags combined into
// one step byte.
const uint8_t kSteps[] = {COLOR_MODE_BLUE, COLOR_MODE_RED, COLOR_MODE_WARM | COLOR_MODE_COLD};
const uint8_t kGroupCmd[] = {0x01, 0x00};
const uint16_t kOneAddr[] = {0x12};
// 0x1FF does not fit in one byte, so this list forces the query into its wide form, in which every
// address takes two bytes.
const uint16_t kTwoAddrs[] = {0x12, 0x1FF};
const uint8_t kAction[] = {0x01, 0x50};

// One encoder call, the payload it must produce byte for byte, and the fields the module's reader
// must get from that payload; fields a row does not name must stay at their defaults.
struct Row {
  const char* name;
  Encode encode;
  Bytes bytes;          // the payload, check included
  FastconPacket read;   // what the module must read from it
};

// Rows share one pattern: an operation byte with 0x80 set for the wide form, an address of one
// byte or two big-endian bytes, the operation's fields, then four check bytes. For example, device
// control at 500 with ext 1 gives 0x81, 0x01 0xF4 (500), count 0x01, command 0xAA, then the check.
// Backlight at 256 turns wide by itself, the group payload is wide though its flag is 0, and scene
// ids are always four big-endian bytes (0x12345 is 0x00 0x01 0x23 0x45).
std::vector<Row> rows() {
  return {
      {"device control", [](uint8_t* o, int c) { return fastcon_device_control(0x12, kCmd, 2, o, c, 0); },
       {0x01, 0x12, 0x02, 0x01, 0x64, 0x30, 0xCE, 0x82, 0x1F},
       {.op = 0x01, .addr = 0x12, .bytes = {0x01, 0x64}}},
      {"device control, address 500", [](uint8_t* o, int c) { return fastcon_device_control(500, kCmdOne, 1, o, c, 1); },
       {0x81, 0x01, 0xF4, 0x01, 0xAA, 0x0E, 0x11, 0x2A, 0x29},
       {.op = 0x01, .ext = true, .addr = 500, .bytes = {0xAA}}},
      {"backlight", [](uint8_t* o, int c) { return fastcon_device_backlight_control_v2(0x05, 0x80, o, c); },
       {0x02, 0x05, 0x80, 0xAD, 0x4D, 0x9F, 0x67},
       {.op = 0x02, .addr = 0x05, .brightness = 0x80}},
      {"backlight, address 256", [](uint8_t* o, int c) { return fastcon_device_backlight_control_v2(256, 0x10, o, c); },
       {0x82, 0x01, 0x00, 0x10, 0xCD, 0x1D, 0xC0, 0x21},
       {.op = 0x02, .ext = true, .addr = 256, .brightness = 0x10}},
      {"colour mode", [](uint8_t* o, int c) { return fastcon_device_color_mode(0x22, 0x0A, kSteps, 3, o, c); },
       {0x03, 0x22, 0x0A, 0x03, 0x01, 0x02, 0x18, 0xE9, 0xEF, 0xA8, 0x72},
       {.op = 0x03, .addr = 0x22, .jiffies = 0x0A, .bytes = {0x01, 0x02, 0x18}}},
      {"room", [](uint8_t* o, int c) { return fastcon_device_modify_roomId(0x30, 7, o, c); },
       {0x04, 0x30, 0x07, 0x78, 0x2D, 0x37, 0xE0},
       {.op = 0x04, .addr = 0x30, .room = 7}},
      {"group control",
       [](uint8_t* o, int c) { return fastcon_group_control(3, FASTCON_GROUP_ADDR, kGroupCmd, 2, o, c, 0); },
       {0x85, 0xA8, 0x2A, 0x03, 0x02, 0x01, 0x00, 0x46, 0xC4, 0x1A, 0xCC},
       {.op = 0x05, .ext = true, .addr = FASTCON_GROUP_ADDR, .room = 3, .bytes = {0x01, 0x00}}},
      {"status query",
       [](uint8_t* o, int c) { return fastcon_query_all_device_status_v2(kOneAddr, 1, FASTCON_QUERY_STATUS, o, c); },
       {0x06, 0x4F, 0x01, 0x12, 0x22, 0x37, 0x11, 0xEA},
       {.op = 0x06, .addr = 0x12, .status_kind = 0x4F, .addrs = {0x12}}},
      {"status query, one address above 255",
       [](uint8_t* o, int c) { return fastcon_query_all_device_status_v2(kTwoAddrs, 2, FASTCON_QUERY_STATUS, o, c); },
       {0x86, 0x4F, 0x02, 0x00, 0x12, 0x01, 0xFF, 0xAE, 0x4D, 0xAC, 0xBD},
       {.op = 0x06, .ext = true, .addr = 0x12, .status_kind = 0x4F, .addrs = {0x12, 0x1FF}}},
      {"scene control", [](uint8_t* o, int c) { return fastcon_scene_control(0x12345, o, c, 0); },
       {0x07, 0x00, 0x01, 0x23, 0x45, 0xAC, 0x03, 0x00, 0x8C},
       {.op = 0x07, .scene_id = 0x12345}},
      {"scene bind device",
       [](uint8_t* o, int c) { return fastcon_scene_bind_device(0x102, 0x40, kAction, 2, o, c, 0); },
       {0x08, 0x40, 0x00, 0x00, 0x01, 0x02, 0x02, 0x01, 0x50, 0xD5, 0x63, 0x99, 0x56},
       {.op = 0x08, .addr = 0x40, .scene_id = 0x102, .bytes = {0x01, 0x50}}},
      {"scene remove device", [](uint8_t* o, int c) { return fastcon_scene_remove_device(0x10, 0x101, o, c, 1); },
       {0x89, 0x01, 0x01, 0x00, 0x00, 0x00, 0x10, 0x1C, 0xFB, 0x74, 0x2E},
       {.op = 0x09, .ext = true, .addr = 0x101, .scene_id = 0x10}},
      {"scene bind panel", [](uint8_t* o, int c) { return fastcon_scene_bind_panel(0x0A0B0C0D, 0x33, 2, o, c, 0); },
       {0x0A, 0x33, 0x0A, 0x0B, 0x0C, 0x0D, 0x02, 0x03, 0x6B, 0x62, 0x96},
       {.op = 0x0A, .addr = 0x33, .scene_id = 0x0A0B0C0D, .key = 2}},
      {"scene bind super panel", [](uint8_t* o, int c) { return fastcon_scene_bind_super_panel(7, 0x200, 4, o, c, 1); },
       {0x8B, 0x02, 0x00, 0x00, 0x00, 0x00, 0x07, 0x04, 0xB4, 0xB7, 0x97, 0xFC},
       {.op = 0x0B, .ext = true, .addr = 0x200, .scene_id = 7, .key = 4}},
      {"scene unbind panel", [](uint8_t* o, int c) { return fastcon_scene_unbind_panel(7, 0x34, 1, o, c, 0); },
       {0x0C, 0x34, 0x00, 0x00, 0x00, 0x07, 0x01, 0x8A, 0xF3, 0xB8, 0xE0},
       {.op = 0x0C, .addr = 0x34, .scene_id = 7, .key = 1}},
  };
}

// Compares each field separately, so a failure names the field, and a reader that fills a field
// the row leaves unset also fails.
void expect_read(const FastconPacket& got, const FastconPacket& want) {
  EXPECT_EQ(got.op, want.op);
  EXPECT_EQ(got.ext, want.ext);
  EXPECT_EQ(got.addr, want.addr);
  EXPECT_EQ(got.scene_id, want.scene_id);
  EXPECT_EQ(got.room, want.room);
  EXPECT_EQ(got.key, want.key);
  EXPECT_EQ(got.brightness, want.brightness);
  EXPECT_EQ(got.jiffies, want.jiffies);
  EXPECT_EQ(got.status_kind, want.status_kind);
  EXPECT_EQ(got.bytes, want.bytes);
  EXPECT_EQ(got.addrs, want.addrs);
}

// Runs an encoder into a 50-byte buffer filled with a marker; gives the
// result and the buffer.
std::pair<int, Bytes> run(const Encode& encode, int cap = FASTCON_PAYLOAD_CAP) {
  // The buffer is always the full cap long, whatever cap the encoder is given, so the marker check
  // at out[n] and the untouched-buffer check still work when a smaller cap is passed.
  Bytes out(FASTCON_PAYLOAD_CAP, 0xEE);
  const int n = encode(out.data(), cap);
  return {n, out};
}

TEST(Dnableparser, EveryEncoderGivesItsDocumentedBytesAndTheModuleReadsThem) {
  // Encoders refuse to build before a key is set, as the death test below shows, so the key is set
  // first.
  ASSERT_EQ(fastcon_variable_init(kKey, 0), 0);
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const auto [n, out] = run(row.encode);
    // The returned length must equal the documented payload length exactly, not merely be
    // positive.
    ASSERT_EQ(n, static_cast<int>(row.bytes.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), row.bytes);
    // Every row is shorter than the buffer, so out[n] is always inside it.
    EXPECT_EQ(out[n], 0xEE) << "wrote past its payload";
    // Rerunning with a cap equal to the length shows the encoder demands no spare byte beyond its
    // payload.
    EXPECT_EQ(run(row.encode, n).first, n) << "a cap of exactly the length is enough";

    FastconPacket read;
    ASSERT_EQ(tavo_sim::fastcon_decode(kKey, out.data(), n, &read), FastconDecode::ok);
    expect_read(read, row.read);
    // Built under another key, or changed in any byte: the module ignores it.
    EXPECT_EQ(tavo_sim::fastcon_decode(kOtherKey, out.data(), n, nullptr), FastconDecode::wrong_key);
    // Flipping the low bit of each byte in turn, check bytes included, must always stop the module
    // from accepting the payload.
    for (int i = 0; i < n; ++i) {
      Bytes bent(out.begin(), out.begin() + n);
      bent[i] ^= 0x01;
      EXPECT_NE(tavo_sim::fastcon_decode(kKey, bent.data(), n, nullptr), FastconDecode::ok) << "byte " << i;
    }
  }
  // The example written beside the format.
  const uint8_t example_key[4] = {0x01, 0x02, 0x03, 0x04};
  // A second call with flag 0 replaces the key in use, unlike a call with flag 1, which is refused
  // further down.
  ASSERT_EQ(fastcon_variable_init(example_key, 0), 0);
  const auto [n, out] = run([](uint8_t* o, int c) { return fastcon_device_backlight_control_v2(0x12, 0x64, o, c); });
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), (Bytes{0x02, 0x12, 0x64, 0x8F, 0xBE, 0x99, 0xBA}));
}

TEST(Dnableparser, RefusesWhatDoesNotFitAndLeavesTheBufferAlone) {
  ASSERT_EQ(fastcon_variable_init(kKey, 0), 0);
  // 44 bytes and 44 addresses are one more than the largest payloads allow; the wide addresses are
  // all above 255.
  const Bytes cmd(44, 0x11);
  std::vector<uint16_t> plain(44, 0x12), wide(22, 0x123);
  // The largest payloads just fit in 50 bytes.
  const std::vector<std::pair<const char*, Encode>> fits = {
      {"43 command bytes", [&](uint8_t* o, int c) { return fastcon_device_control(0x12, cmd.data(), 43, o, c, 0); }},
      {"42 command bytes, ext",
       [&](uint8_t* o, int c) { return fastcon_device_control(0x12, cmd.data(), 42, o, c, 1); }},
      {"43 addresses", [&](uint8_t* o, int c) { return fastcon_query_all_device_status_v2(plain.data(), 43, 0x4F, o, c); }},
  };
  for (const auto& [name, encode] : fits) {
    SCOPED_TRACE(name);
    // Worked sizes: op 1 + address 1 + count 1 + 43 commands + check 4 = 50; the wide form takes 1
    // + 2 + 1 + 42 + 4 = 50; a query takes op 1 + kind 1 + count 1 + 43 addresses + check 4 = 50.
    EXPECT_EQ(run(encode).first, FASTCON_PAYLOAD_CAP);
  }
  // Each entry breaks one rule: a null pointer, a cap too small or negative, one byte over 50 (22
  // wide addresses give 1 + 1 + 1 + 44 + 4 = 51), an empty list, an address over 255 without ext,
  // an ext other than 0 or 1, or a flag the operation does not take.
  const std::vector<std::pair<const char*, Encode>> refused = {
      {"null out", [](uint8_t*, int c) { return fastcon_device_modify_roomId(0x30, 7, nullptr, c); }},
      {"cap one short", [](uint8_t* o, int) { return fastcon_device_modify_roomId(0x30, 7, o, 6); }},
      {"negative cap", [](uint8_t* o, int) { return fastcon_scene_control(1, o, -1, 0); }},
      {"44 command bytes", [&](uint8_t* o, int c) { return fastcon_device_control(0x12, cmd.data(), 44, o, c, 0); }},
      {"43 command bytes, ext",
       [&](uint8_t* o, int c) { return fastcon_device_control(0x12, cmd.data(), 43, o, c, 1); }},
      {"44 addresses", [&](uint8_t* o, int c) { return fastcon_query_all_device_status_v2(plain.data(), 44, 0x4F, o, c); }},
      {"22 wide addresses",
       [&](uint8_t* o, int c) { return fastcon_query_all_device_status_v2(wide.data(), 22, 0x4F, o, c); }},
      {"no addresses", [&](uint8_t* o, int c) { return fastcon_query_all_device_status_v2(plain.data(), 0, 0x4F, o, c); }},
      {"null addresses", [](uint8_t* o, int c) { return fastcon_query_all_device_status_v2(nullptr, 1, 0x4F, o, c); }},
      {"null command", [](uint8_t* o, int c) { return fastcon_device_control(0x12, nullptr, 2, o, c, 0); }},
      {"null steps", [](uint8_t* o, int c) { return fastcon_device_color_mode(0x12, 1, nullptr, 1, o, c); }},
      {"null action", [](uint8_t* o, int c) { return fastcon_scene_bind_device(1, 0x12, nullptr, 1, o, c, 0); }},
      {"address 300 without ext", [](uint8_t* o, int c) { return fastcon_scene_bind_panel(1, 300, 1, o, c, 0); }},
      {"ext 2", [](uint8_t* o, int c) { return fastcon_scene_remove_device(1, 0x12, o, c, 2); }},
      {"group flag 1", [](uint8_t* o, int c) { return fastcon_group_control(3, FASTCON_GROUP_ADDR, kGroupCmd, 2, o, c, 1); }},
      {"scene flag 1", [](uint8_t* o, int c) { return fastcon_scene_control(1, o, c, 1); }},
  };
  for (const auto& [name, encode] : refused) {
    SCOPED_TRACE(name);
    const auto [n, out] = run(encode);
    EXPECT_EQ(n, 0);
    // A refused call must leave every byte alone, even where enough room existed to begin writing,
    // as in the room payload of 7 bytes given a cap of 6.
    EXPECT_EQ(out, Bytes(FASTCON_PAYLOAD_CAP, 0xEE));
  }
  // A refused key leaves the one in use.
  EXPECT_EQ(fastcon_variable_init(nullptr, 0), -1);
  EXPECT_EQ(fastcon_variable_init(kOtherKey, 1), -1);
  // Built after both refusals, so it must still carry a check made with kKey.
  const auto [n, out] = run([](uint8_t* o, int c) { return fastcon_scene_control(1, o, c, 0); });
  EXPECT_EQ(tavo_sim::fastcon_decode(kKey, out.data(), n, nullptr), FastconDecode::ok);
}

// Under the right key but not a payload of the layout: the module refuses it
// without reading past what arrived (the checks worked out as above).
TEST(Dnableparser, ModuleRefusesMalformedPayloads) {
  // Each payload carries a check worked out under kKey, so only the layout is wrong: a count of 5
  // with one byte behind it, operation 0x0D, scene control marked wide although it has no address,
  // a backlight payload one byte too long, a query with count 0, a wide address with only one
  // byte, and four bytes in all.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"count past the end", {0x01, 0x12, 0x05, 0x01, 0x3B, 0x56, 0x10, 0x6A}},
      {"unknown operation", {0x0D, 0x12, 0x21, 0x36, 0xC8, 0xC4}},
      {"wide bit without an address", {0x87, 0x00, 0x00, 0x00, 0x01, 0xD3, 0x3F, 0x28, 0xC1}},
      {"a byte left over", {0x02, 0x05, 0x80, 0x00, 0x01, 0x79, 0x56, 0xE9}},
      {"query of nobody", {0x06, 0x4F, 0x00, 0x4D, 0x6A, 0x13, 0x14}},
      {"two-byte address cut", {0x81, 0x01, 0x32, 0xBE, 0x5E, 0x5D}},
      {"shorter than a check", {0x01, 0x12, 0x00, 0x00}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tavo_sim::fastcon_decode(kKey, bytes.data(), bytes.size(), nullptr), FastconDecode::malformed);
  }
}

TEST(Dnableparser, RefusesEverythingBeforeTheKey) {
  // The child must hold no key: a re-executed binary does not. The emulator
  // cannot re-execute the binary, but there CTest runs every test in a fresh
  // process, so a forked child has no key either.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, std::getenv("TAVO_UNDER_EMULATOR") != nullptr ? "fast" : "threadsafe");
  EXPECT_EXIT(
      {
        uint8_t out[FASTCON_PAYLOAD_CAP];
        int built = 0;
        for (const Row& row : rows()) built += row.encode(out, FASTCON_PAYLOAD_CAP);
        std::exit(built == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // Restores the style so that later death tests keep the one they were configured with.
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(Dnableparser, PayloadIsUnderOneWholeKeyWhileAnotherThreadChangesIt) {
  ASSERT_EQ(fastcon_variable_init(kKey, 0), 0);
  std::atomic<bool> done{false};
  std::thread rekey([&] {
    // Flips between the two keys 20000 times, ending on kOtherKey, while the main thread keeps
    // building payloads.
    for (int i = 0; i < 20000; ++i) fastcon_variable_init(i % 2 != 0 ? kOtherKey : kKey, 0);
    done = true;
  });
  int payloads = 0;
  // The payloads == 0 condition makes at least one payload get built even if the rekeying thread
  // finishes first.
  while (!done || payloads == 0) {
    uint8_t out[FASTCON_PAYLOAD_CAP];
    const int n = fastcon_scene_bind_panel(0x01020304, 0x12, 3, out, sizeof out, 0);
    // 11 bytes: op, one address byte, four scene bytes, the key number and four check bytes.
    ASSERT_EQ(n, 11);
    const bool first = tavo_sim::fastcon_decode(kKey, out, n, nullptr) == FastconDecode::ok;
    const bool second = tavo_sim::fastcon_decode(kOtherKey, out, n, nullptr) == FastconDecode::ok;
    // A payload that decodes under neither key was built with a mixture of the two keys' bytes.
    ASSERT_TRUE(first || second) << "built under a key that was never given";
    ++payloads;
  }
  rekey.join();
}

}  // namespace
