#pragma once
// The whole-home soak's backup: one backup to the SD card while everything
// else runs, ordered on the bus as the key's gesture is, and accepted only
// when the daemon announced it proven (its trial restore passed) and the
// card holds the archive.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "board_fixture.h"
#include "tavo_bus_client.h"

inline void soak_backup_card(BoardFixture& b, const tavo_bus::Login& login,
                             const std::function<bool(std::chrono::milliseconds)>& pause,
                             const std::function<void(const std::string&)>& finding) {
  using namespace std::chrono_literals;
  if (!pause(3s)) return;
  tavo_bus::Login l = login;
  l.home_mac = "-";
  const std::string payload = R"({"mac":")" + login.home_mac +
                              R"(","sub":"","mid":"","plaintext":{"cols":["key"],"dat":["sdBackup"]}})";
  const std::size_t from = b.daemon_log().size();
  // A broker killed meanwhile refuses the order: it is sent again.
  bool sent = false;
  while (!sent && pause(500ms)) {
    tavo_bus::Client c(login, "soak_backup");
    sent = c.connect(2000) && c.publish("/key", tavo_bus::build_envelope(payload, 1, "soak", login.host_mac, l), 2, false, 2000);
  }
  if (!sent) return;
  const std::string done = R"("plaintext":{"cols":["sdBackup"],"dat":[")";
  while (!b.wait_for_log(done, 500ms, from)) {
    if (!pause(1ms)) return;  // the run ended first: nothing to judge
  }
  if (!b.wait_for_log(done + "success", 1ms, from)) {
    finding("the card backup during the soak failed");
    return;
  }
  int archives = 0;
  for (const auto& e : std::filesystem::directory_iterator(b.board("/sim/sdcard")))
    archives += e.path().filename().string().find("_backup.tar") != std::string::npos;
  if (archives != 1) finding("the card holds " + std::to_string(archives) + " archives after one backup");
}
