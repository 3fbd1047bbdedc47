// The ATT server: one client at a time over the static database. Requests
// are answered from the database's static values or through the read and
// write callbacks for dynamic handles; every malformed or unsupported request
// gets an Error Response, never a guess.
//
// Runs on the run-loop thread only (the HCI layer calls in with each ATT PDU
// it received and sends what comes back).
#include <cstring>
#include <vector>

#include "utils/wireless/hci/tavo_hci.h"
#include "utils/wireless/hci/tavo_hci_internal.h"

namespace {

// ATT opcodes as they appear in byte 0 of each PDU. In this set every request is even and every
// response, and the notification, is odd; the default branch of tavo_att_handle_pdu relies on this
// and answers nothing for an opcode with bit 0 set.
enum : uint8_t {
  ATT_ERROR_RSP = 0x01,
  ATT_MTU_REQ = 0x02,
  ATT_MTU_RSP = 0x03,
  ATT_FIND_INFO_REQ = 0x04,
  ATT_FIND_INFO_RSP = 0x05,
  ATT_FIND_BY_TYPE_REQ = 0x06,
  ATT_FIND_BY_TYPE_RSP = 0x07,
  ATT_READ_BY_TYPE_REQ = 0x08,
  ATT_READ_BY_TYPE_RSP = 0x09,
  ATT_READ_REQ = 0x0A,
  ATT_READ_RSP = 0x0B,
  ATT_READ_BLOB_REQ = 0x0C,
  ATT_READ_BLOB_RSP = 0x0D,
  ATT_READ_BY_GROUP_REQ = 0x10,
  ATT_READ_BY_GROUP_RSP = 0x11,
  ATT_WRITE_REQ = 0x12,
  ATT_WRITE_RSP = 0x13,
  ATT_NOTIFY = 0x1B,
  ATT_CONFIRM = 0x1E,
  ATT_WRITE_CMD = 0x52,
};

// Codes written into byte 4 of an Error Response by error_rsp.
enum : uint8_t {
  ERR_INVALID_HANDLE = 0x01,
  ERR_READ_NOT_PERMITTED = 0x02,
  ERR_WRITE_NOT_PERMITTED = 0x03,
  ERR_INVALID_PDU = 0x04,
  ERR_REQUEST_NOT_SUPPORTED = 0x06,
  ERR_INVALID_OFFSET = 0x07,
  ERR_ATTRIBUTE_NOT_FOUND = 0x0A,
  ERR_UNSUPPORTED_GROUP_TYPE = 0x10,
};

// Attribute types compared through uuid16. A primary or secondary service declaration starts a
// group (see group_end), and a write to a CCCD-typed attribute switches g_notify.
constexpr uint16_t kPrimaryService = 0x2800;
constexpr uint16_t kSecondaryService = 0x2801;
constexpr uint16_t kCccd = 0x2902;

// The Bluetooth base UUID, little-endian; a 16-bit UUID sits at bytes 12-13.
constexpr uint8_t kBase[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                               0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Every UUID is held in its 128-bit form so that same() can match a 16-bit UUID against its
// 128-bit spelling. is16 records that the value lies in the base range and can go on the wire in 2
// bytes, which is find_info's format 1.
struct Uuid {
  uint8_t b[16];  // little-endian
  bool is16;
};

// Puts v at bytes 12-13 of the base, low byte first; 0x2800 gives b[12] = 0x00 and b[13] = 0x28.
Uuid uuid16(uint16_t v) {
  Uuid u{};
  std::memcpy(u.b, kBase, 16);
  u.b[12] = static_cast<uint8_t>(v);
  u.b[13] = static_cast<uint8_t>(v >> 8);
  u.is16 = true;
  return u;
}

// Callers pass n as 2 or 16; any n other than 2 is read as 16 bytes.
Uuid uuid_from(const uint8_t* p, std::size_t n) {
  if (n == 2) return uuid16(static_cast<uint16_t>(p[0] | p[1] << 8));
  Uuid u{};
  std::memcpy(u.b, p, 16);
  // A 128-bit UUID that equals the base everywhere outside bytes 12-13 is marked 16-bit, so
  // find_info reports it in the short format.
  u.is16 = std::memcmp(u.b, kBase, 12) == 0 && u.b[14] == 0 && u.b[15] == 0;
  return u;
}

bool same(const Uuid& a, const Uuid& b) { return std::memcmp(a.b, b.b, 16) == 0; }

// One database entry. value points into the blob given to tavo_att_server_init, so that blob must
// stay alive while the server is in use.
struct Attr {
  uint16_t handle;
  uint16_t flags;
  Uuid type;
  const uint8_t* value;
  uint16_t value_len;
};

// Server state. g_db is filled by tavo_att_server_init; g_mtu and g_notify are put back by
// tavo_att_connection_reset. No connection handle is stored, so one set of values serves whichever
// link is current.
std::vector<Attr> g_db;
tavo_att_read_cb g_read = nullptr;
tavo_att_write_cb g_write = nullptr;
uint16_t g_mtu = ATT_DEFAULT_MTU;
bool g_notify = false;

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Fills the 5-byte Error Response (its opcode, the failing request's opcode, the handle concerned,
// the code) and returns that length.
std::size_t error_rsp(uint8_t* rsp, uint8_t req, uint16_t handle, uint8_t code) {
  rsp[0] = ATT_ERROR_RSP;
  rsp[1] = req;
  put16(rsp + 2, handle);
  rsp[4] = code;
  return 5;
}

// Linear search that returns the first entry with this handle, or nullptr.
const Attr* find(uint16_t handle) {
  for (const Attr& a : g_db)
    if (a.handle == handle) return &a;
  return nullptr;
}

bool is16(const Attr& a, uint16_t v) { return same(a.type, uuid16(v)); }

// The value of an attribute from `offset`, at most `max` bytes, into out;
// the whole length in *total.
uint16_t value_of(uint16_t con, const Attr& a, uint16_t offset, uint8_t* out, uint16_t max, uint16_t* total) {
  // For a dynamic attribute the read callback is called twice: first with a null buffer and length
  // 0 to learn the full length, then for the bytes from offset. Without a callback the value
  // counts as empty.
  if (a.flags & TAVO_ATT_DYNAMIC) {
    *total = g_read != nullptr ? g_read(con, a.handle, 0, nullptr, 0) : 0;
    if (offset >= *total || g_read == nullptr) return 0;
    uint16_t n = g_read(con, a.handle, offset, out, max);
    // Clamped so that a callback reporting more than it was allowed cannot make a caller copy past
    // out.
    return n > max ? max : n;
  }
  *total = a.value_len;
  // An offset at or past the end yields 0 bytes; read() uses *total to tell offset == length
  // (empty but valid) from offset > length (an error).
  if (offset >= a.value_len) return 0;
  uint16_t n = static_cast<uint16_t>(a.value_len - offset);
  if (n > max) n = max;
  std::memcpy(out, a.value + offset, n);
  return n;
}

// The last handle of the group that starts at index i (services).
uint16_t group_end(std::size_t i) {
  // Scans forward to the next service declaration, and the group ends at the handle just before
  // it, or at the last attribute. This relies on g_db being in blob order. With services at
  // indexes 0 and 5, group_end(0) returns g_db[4].handle.
  for (std::size_t j = i + 1; j < g_db.size(); ++j) {
    if (is16(g_db[j], kPrimaryService) || is16(g_db[j], kSecondaryService)) return g_db[j - 1].handle;
  }
  return g_db.back().handle;
}

// The handle range of a ranged request (its bytes 1-4) in *start and *end;
// for a range no database can hold, the Error Response's length (else 0).
std::size_t bad_range(const uint8_t* pdu, uint8_t* rsp, uint16_t* start, uint16_t* end) {
  *start = rd16(pdu + 1);
  *end = rd16(pdu + 3);
  // A start of 0, or a start above end, gets Invalid Handle naming the start.
  return *start != 0 && *start <= *end ? 0 : error_rsp(rsp, pdu[0], *start, ERR_INVALID_HANDLE);
}

std::size_t read_by_group(uint16_t con, const uint8_t* pdu, std::size_t len, uint8_t* rsp, std::size_t mtu) {
  // 7 bytes carry a 16-bit group type and 21 bytes a 128-bit one.
  if (len != 7 && len != 21) return error_rsp(rsp, pdu[0], 0, ERR_INVALID_PDU);
  uint16_t start = 0, end = 0;
  if (const std::size_t e = bad_range(pdu, rsp, &start, &end)) return e;
  const Uuid type = uuid_from(pdu + 5, len - 5);
  if (!same(type, uuid16(kPrimaryService)) && !same(type, uuid16(kSecondaryService)))
    return error_rsp(rsp, pdu[0], start, ERR_UNSUPPORTED_GROUP_TYPE);
  // Entries start after the opcode and the per-entry length byte.
  std::size_t n = 2;
  uint8_t each = 0;
  for (std::size_t i = 0; i < g_db.size(); ++i) {
    const Attr& a = g_db[i];
    if (a.handle < start || a.handle > end || !same(a.type, type)) continue;
    uint8_t val[16];
    uint16_t total = 0;
    // A value longer than 16 bytes is cut to 16 by the size of val.
    const uint16_t vl = value_of(con, a, 0, val, sizeof val, &total);
    // The first match fixes the entry size. The list stops at a value of another length, or when
    // the next entry would pass the MTU, and the client asks again from there. With MTU 23 and
    // 16-bit service UUIDs, each = 6 and n goes 2, 8, 14, 20: three entries.
    if (each == 0) each = static_cast<uint8_t>(4 + vl);
    if (4u + vl != each || n + each > mtu) break;
    put16(rsp + n, a.handle);
    put16(rsp + n + 2, group_end(i));
    std::memcpy(rsp + n + 4, val, vl);
    n += each;
  }
  // each stays 0 only when nothing in the range matched.
  if (each == 0) return error_rsp(rsp, pdu[0], start, ERR_ATTRIBUTE_NOT_FOUND);
  rsp[0] = ATT_READ_BY_GROUP_RSP;
  rsp[1] = each;
  return n;
}

std::size_t read_by_type(uint16_t con, const uint8_t* pdu, std::size_t len, uint8_t* rsp, std::size_t mtu) {
  if (len != 7 && len != 21) return error_rsp(rsp, pdu[0], 0, ERR_INVALID_PDU);
  uint16_t start = 0, end = 0;
  if (const std::size_t e = bad_range(pdu, rsp, &start, &end)) return e;
  const Uuid type = uuid_from(pdu + 5, len - 5);
  std::size_t n = 2;
  uint8_t each = 0;
  for (const Attr& a : g_db) {
    if (a.handle < start || a.handle > end || !same(a.type, type)) continue;
    // An unreadable attribute ends the list. If it is the first match, the whole request fails
    // naming its handle.
    if (!(a.flags & TAVO_ATT_READ)) {
      if (each == 0) return error_rsp(rsp, pdu[0], a.handle, ERR_READ_NOT_PERMITTED);
      break;
    }
    uint8_t val[253];
    uint16_t total = 0;
    // A value is capped so that one entry fits after the 2-byte header (MTU 23 leaves 19 bytes),
    // and at 253 so that 2 + vl fits the one-byte length field.
    std::size_t room = mtu - 4 < sizeof val ? mtu - 4 : sizeof val;
    const uint16_t vl = value_of(con, a, 0, val, static_cast<uint16_t>(room), &total);
    if (each == 0) each = static_cast<uint8_t>(2 + vl);
    if (2u + vl != each || n + each > mtu) break;
    put16(rsp + n, a.handle);
    std::memcpy(rsp + n + 2, val, vl);
    n += each;
  }
  if (each == 0) return error_rsp(rsp, pdu[0], start, ERR_ATTRIBUTE_NOT_FOUND);
  rsp[0] = ATT_READ_BY_TYPE_RSP;
  rsp[1] = each;
  return n;
}

std::size_t find_info(const uint8_t* pdu, std::size_t len, uint8_t* rsp, std::size_t mtu) {
  if (len != 5) return error_rsp(rsp, pdu[0], 0, ERR_INVALID_PDU);
  uint16_t start = 0, end = 0;
  if (const std::size_t e = bad_range(pdu, rsp, &start, &end)) return e;
  std::size_t n = 2;
  int format = 0;  // 1: 16-bit types, 2: 128-bit
  for (const Attr& a : g_db) {
    if (a.handle < start || a.handle > end) continue;
    // One response cannot mix formats, so the list stops at the first type of the other size.
    const int f = a.type.is16 ? 1 : 2;
    if (format == 0) format = f;
    // A 2-byte handle plus a 2-byte or 16-byte UUID.
    const std::size_t each = f == 1 ? 4 : 18;
    if (f != format || n + each > mtu) break;
    put16(rsp + n, a.handle);
    if (f == 1) std::memcpy(rsp + n + 2, a.type.b + 12, 2);
    else std::memcpy(rsp + n + 2, a.type.b, 16);
    n += each;
  }
  if (format == 0) return error_rsp(rsp, pdu[0], start, ERR_ATTRIBUTE_NOT_FOUND);
  rsp[0] = ATT_FIND_INFO_RSP;
  rsp[1] = static_cast<uint8_t>(format);
  return n;
}

std::size_t find_by_type(uint16_t con, const uint8_t* pdu, std::size_t len, uint8_t* rsp, std::size_t mtu) {
  // Bytes 5-6 hold the 16-bit type and the rest, which may be empty, is the value to match.
  if (len < 7) return error_rsp(rsp, pdu[0], 0, ERR_INVALID_PDU);
  uint16_t start = 0, end = 0;
  if (const std::size_t e = bad_range(pdu, rsp, &start, &end)) return e;
  const Uuid type = uuid16(rd16(pdu + 5));
  const uint8_t* want = pdu + 7;
  const std::size_t want_len = len - 7;
  // This response has no length byte, so entries start right after the opcode.
  std::size_t n = 1;
  for (std::size_t i = 0; i < g_db.size(); ++i) {
    const Attr& a = g_db[i];
    if (a.handle < start || a.handle > end || !same(a.type, type)) continue;
    uint8_t val[32];
    uint16_t total = 0;
    // value_of stops at 32 bytes, so a wanted value longer than 32 never matches.
    const uint16_t vl = value_of(con, a, 0, val, sizeof val, &total);
    // A 16-bit service UUID may be asked for in its 128-bit form and back.
    bool match = vl == want_len && std::memcmp(val, want, vl) == 0;
    if (!match && (vl == 2 || vl == 16) && (want_len == 2 || want_len == 16))
      match = same(uuid_from(val, vl), uuid_from(want, want_len));
    if (!match) continue;
    // Each entry is 4 bytes: the found handle and its group end.
    if (n + 4 > mtu) break;
    // A service declaration reports the end of its group; any other attribute reports its own
    // handle as the end.
    const bool grouped = is16(a, kPrimaryService) || is16(a, kSecondaryService);
    put16(rsp + n, a.handle);
    put16(rsp + n + 2, grouped ? group_end(i) : a.handle);
    n += 4;
  }
  if (n == 1) return error_rsp(rsp, pdu[0], start, ERR_ATTRIBUTE_NOT_FOUND);
  rsp[0] = ATT_FIND_BY_TYPE_RSP;
  return n;
}

std::size_t read(uint16_t con, const uint8_t* pdu, std::size_t len, uint8_t* rsp, std::size_t mtu) {
  // Read and Read Blob share this code. Blob adds a 2-byte offset, making the PDU 5 bytes instead
  // of 3.
  const bool blob = pdu[0] == ATT_READ_BLOB_REQ;
  if (len != (blob ? 5u : 3u)) return error_rsp(rsp, pdu[0], 0, ERR_INVALID_PDU);
  const uint16_t handle = rd16(pdu + 1);
  const uint16_t offset = blob ? rd16(pdu + 3) : 0;
  const Attr* a = find(handle);
  if (a == nullptr) return error_rsp(rsp, pdu[0], handle, ERR_INVALID_HANDLE);
  if (!(a->flags & TAVO_ATT_READ)) return error_rsp(rsp, pdu[0], handle, ERR_READ_NOT_PERMITTED);
  uint16_t total = 0;
  // The value goes straight after the opcode, at most mtu-1 bytes. With MTU 23 a read returns up
  // to 22 bytes, and the client goes on with Read Blob at offset 22.
  const uint16_t n = value_of(con, *a, offset, rsp + 1, static_cast<uint16_t>(mtu - 1), &total);
  // An offset equal to the length passes and returns an empty Read Blob Response.
  if (offset > total) return error_rsp(rsp, pdu[0], handle, ERR_INVALID_OFFSET);
  rsp[0] = blob ? ATT_READ_BLOB_RSP : ATT_READ_RSP;
  return 1u + n;
}

std::size_t write(uint16_t con, const uint8_t* pdu, std::size_t len, uint8_t* rsp) {
  // A Write Command never gets a response, so for it every failure returns 0 instead of an Error
  // Response.
  const bool command = pdu[0] == ATT_WRITE_CMD;
  if (len < 3) return command ? 0 : error_rsp(rsp, pdu[0], 0, ERR_INVALID_PDU);
  const uint16_t handle = rd16(pdu + 1);
  const Attr* a = find(handle);
  if (a == nullptr) return command ? 0 : error_rsp(rsp, pdu[0], handle, ERR_INVALID_HANDLE);
  const uint16_t need = command ? TAVO_ATT_WRITE_WITHOUT_RESPONSE : TAVO_ATT_WRITE;
  // Only dynamic attributes take writes; static values in the blob are never changed here.
  if (!(a->flags & need) || !(a->flags & TAVO_ATT_DYNAMIC))
    return command ? 0 : error_rsp(rsp, pdu[0], handle, ERR_WRITE_NOT_PERMITTED);
  const uint8_t* value = pdu + 3;
  const uint16_t size = static_cast<uint16_t>(len - 3);
  // Bit 0 of the CCCD value turns notifications on or off. It is stored before the callback runs,
  // whatever the callback returns.
  if (is16(*a, kCccd) && size >= 2) g_notify = (value[0] & 0x01) != 0;
  // With no write callback the write counts as accepted.
  const int rc = g_write != nullptr ? g_write(con, handle, 0, 0, value, size) : 0;
  if (command) return 0;
  // A non-zero callback result goes out as the ATT error code.
  if (rc != 0) return error_rsp(rsp, pdu[0], handle, static_cast<uint8_t>(rc));
  rsp[0] = ATT_WRITE_RSP;
  return 1;
}

}  // namespace

// The blob is a byte 1 followed by records. Each record holds a 16-bit size that counts the whole
// record, flags, a handle, a 2-byte or 16-byte type (set by TAVO_ATT_UUID128) and the value. A
// size of 0 ends the list. g_db is cleared first, and tavo_att_handle_pdu answers nothing while it
// is empty.
int tavo_att_server_init(const uint8_t* db, tavo_att_read_cb read_cb, tavo_att_write_cb write_cb) {
  g_db.clear();
  g_read = read_cb;
  g_write = write_cb;
  if (db == nullptr || db[0] != 1) return -1;
  const uint8_t* p = db + 1;
  for (;;) {
    const uint16_t size = rd16(p);
    if (size == 0) break;
    Attr a{};
    a.flags = rd16(p + 2);
    a.handle = rd16(p + 4);
    const std::size_t tl = (a.flags & TAVO_ATT_UUID128) ? 16 : 2;
    // A record shorter than its header and type fails the init.
    if (size < 6 + tl) return -1;
    a.type = uuid_from(p + 6, tl);
    a.value = p + 6 + tl;
    a.value_len = static_cast<uint16_t>(size - 6 - tl);
    g_db.push_back(a);
    // p is bounded only by the zero-size end record, so the blob must contain one.
    p += size;
  }
  return g_db.empty() ? -1 : 0;
}

// The connection is ignored: one MTU serves the current link.
uint16_t tavo_att_mtu(uint16_t) { return g_mtu; }

void tavo_att_connection_reset(uint16_t) {
  g_mtu = ATT_DEFAULT_MTU;
  g_notify = false;
}

std::size_t tavo_att_handle_pdu(uint16_t con, const uint8_t* pdu, std::size_t len, uint8_t* rsp,
                                std::size_t rsp_size) {
  if (len == 0 || g_db.empty()) return 0;
  // Responses are held to both the negotiated MTU and the caller's buffer.
  const std::size_t mtu = rsp_size < g_mtu ? rsp_size : g_mtu;
  switch (pdu[0]) {
    case ATT_MTU_REQ: {
      if (len != 3) return error_rsp(rsp, pdu[0], 0, ERR_INVALID_PDU);
      uint16_t client = rd16(pdu + 1);
      // A client asking below the default gets the default; the result is then capped at the
      // server MTU and at rsp_size.
      if (client < ATT_DEFAULT_MTU) client = ATT_DEFAULT_MTU;
      g_mtu = client < TAVO_ATT_SERVER_MTU ? client : TAVO_ATT_SERVER_MTU;
      if (g_mtu > rsp_size) g_mtu = static_cast<uint16_t>(rsp_size);
      rsp[0] = ATT_MTU_RSP;
      // The response states the server's own maximum; the MTU in effect is the smaller value
      // worked out above.
      put16(rsp + 1, TAVO_ATT_SERVER_MTU);
      tavo_hci_att_event(TAVO_ATT_EVENT_MTU_EXCHANGE_COMPLETE, con, g_mtu);
      return 3;
    }
    case ATT_FIND_INFO_REQ: return find_info(pdu, len, rsp, mtu);
    case ATT_FIND_BY_TYPE_REQ: return find_by_type(con, pdu, len, rsp, mtu);
    case ATT_READ_BY_TYPE_REQ: return read_by_type(con, pdu, len, rsp, mtu);
    case ATT_READ_REQ:
    case ATT_READ_BLOB_REQ: return read(con, pdu, len, rsp, mtu);
    case ATT_READ_BY_GROUP_REQ: return read_by_group(con, pdu, len, rsp, mtu);
    case ATT_WRITE_REQ:
    case ATT_WRITE_CMD: return write(con, pdu, len, rsp);
    case ATT_CONFIRM: return 0;
    default:
      // Commands (bit 6) and responses get no answer; other requests are
      // not supported here (prepared writes among them).
      if ((pdu[0] & 0x40) != 0 || (pdu[0] & 0x01) != 0) return 0;
      // Any other even opcode without bit 6 is a request this server does not serve.
      return error_rsp(rsp, pdu[0], 0, ERR_REQUEST_NOT_SUPPORTED);
  }
}

// Sends only after the client has enabled notifications through a CCCD write. The data is cut to
// g_mtu-3 because the opcode and handle take 3 bytes, so MTU 23 allows 20 bytes. value_handle is
// not checked against the database. The result is that of tavo_hci_l2cap_send.
int tavo_att_notify(uint16_t con, uint16_t value_handle, const uint8_t* data, std::size_t len) {
  if (!g_notify || !tavo_hci_connected(con)) return -1;
  const std::size_t room = g_mtu - 3u;
  if (len > room) len = room;
  std::vector<uint8_t> pdu(3 + len);
  pdu[0] = ATT_NOTIFY;
  put16(pdu.data() + 1, value_handle);
  if (len > 0) std::memcpy(pdu.data() + 3, data, len);
  return tavo_hci_l2cap_send(con, 0x0004, pdu.data(), pdu.size());
}
