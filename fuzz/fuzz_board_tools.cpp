// Answers of the board tools the identity store reads: the first byte picks
// the parser (the address and the "HWaddr" field from ifconfig, the local time
// from "timedatectl status", the ntpdate report), the rest is the tool's
// output. What a parser accepts must be what it claims: a dotted IPv4 address
// that fits the record, six bytes read back from the text, a time equal to
// the one asked for to the minute, a report naming an offset.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/tavo_log.h"
#include "tavo_info.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavo_log_level_set(TAVO_LOG_NONE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      char ip[16];
      memset(ip, 0x5a, sizeof ip);
      if (tavo_info_ip_parse(text, ip, sizeof ip) == 0) {
        struct in_addr addr{};
        if (strnlen(ip, sizeof ip) == sizeof ip || inet_pton(AF_INET, ip, &addr) != 1) __builtin_trap();
      }
      char tiny[4];
      if (tavo_info_ip_parse(text, tiny, sizeof tiny) == 0 && strnlen(tiny, sizeof tiny) == sizeof tiny) __builtin_trap();
      break;
    }
    case 1: {
      uint8_t mac[6] = {0};
      if (tavo_info_mac_parse(text, mac) == 0) {
        char back[32];
        snprintf(back, sizeof back, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        uint8_t again[6] = {0};
        if (tavo_info_mac_parse(back, again) != 0 || memcmp(mac, again, 6) != 0) __builtin_trap();
      }
      break;
    }
    case 2: {
      const char* want = "2024-05-06 07:08:09";
      if (tavo_info_rtc_matches(text, want) == 0 && text.compare(0, 16, want, 16) != 0) __builtin_trap();
      if (tavo_info_rtc_matches(text, nullptr) == 0) __builtin_trap();
      if (tavo_info_rtc_matches(text, "short") == 0) __builtin_trap();
      break;
    }
    default:
      if ((tavo_info_ntpdate_ok(text) == 0) != (text.find("offset") != std::string::npos)) __builtin_trap();
      break;
  }
  return 0;
}
