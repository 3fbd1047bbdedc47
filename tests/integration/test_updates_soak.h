#pragma once
// The updates' part of the whole-home soak: the simulated download server
// beside the other peers, one firmware order from the cloud (sent again
// while the cloud broker was away), and file-channel uploads and
// configuration texts all along. Checked: every upload and text is answered,
// the stored archive is always one upload whole, and the firmware reaches the
// installer stub.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "soak_support.h"
#include "tavo_app_file.h"
#include "tavo_cloud_sim.h"
#include "tavo_sim_download.h"
#include "tavo_test_support.h"

namespace tavo_soak {

class UpdatesSoak {
 public:
  UpdatesSoak(std::string root, std::string home_mac, std::string home_key)
      : root_(std::move(root)), home_mac_(std::move(home_mac)), home_key_(std::move(home_key)) {}

  bool start() {
    firmware_ = std::string(400000, 'S');
    path_ = "/fw/" + std::to_string(firmware_.size());
    server_.put(path_, {firmware_, "480917203366+QMR22C7.tar.gz", ""});
    server_.cut_next(1);  // the first transfer is cut half way: the next resumes
    return server_.start(0, 0, root_ + "/sim/download") && server_.configure_board(root_);
  }

  // Runs until pause() says the soak is over.
  void run(const std::function<bool(std::chrono::milliseconds)>& pause, Findings& findings) {
    tavo_app::FileChannel app;
    auto ordered = Clock::now() - std::chrono::hours(1);
    for (long n = 0; pause(std::chrono::milliseconds(1500)); ++n) {
      if (!installed() && Clock::now() - ordered > std::chrono::seconds(20)) {
        order_firmware();
        ordered = Clock::now();
      }
      if (!app.connect("127.0.0.1", tavo_app::kHostFilePort, 3000)) {
        findings.add("the file channel did not take a connection");
        return;
      }
      const std::string archive = std::string(20000 + static_cast<std::size_t>(n % 7) * 1000, static_cast<char>('a' + n % 26));
      ++uploads_;
      auto done = app.upload_archive(archive, "70503.tar.gz", 5000);
      if (!done || done->find(R"("finish":1)") == std::string::npos) {
        findings.add("file channel upload " + std::to_string(n) + " not finished: " + done.value_or("(silence)"));
        return;
      }
      const std::string stored = tavo_test::read_all(root_ + "/data/domuso/data/so_file/70503.tar.gz");
      if (stored != archive) findings.add("the stored archive is not the upload just finished");
      ++texts_;
      auto ack = app.config_write("soak-" + std::to_string(n), "text " + std::to_string(n), 2, 5000);
      if (!ack || ack->find("configStatusAck") == std::string::npos) {
        findings.add("configuration text " + std::to_string(n) + " not acknowledged");
        return;
      }
      app.close();
    }
  }

  void verdict(Findings& findings) const {
    if (!installed()) findings.add("the firmware order never reached the installer stub");
    else if (tavo_test::read_all(root_ + "/data/domuso/compress/480917203366+QMR22C7.tar.gz") != firmware_)
      findings.add("the firmware package on the board is not the one served");
    std::printf("  updates: firmware orders %ld, installer started %s; file channel uploads %ld, texts %ld, all answered\n",
                orders_, installed() ? "yes" : "no", uploads_, texts_);
  }

 private:
  bool installed() const {
    return tavo_test::read_all(root_ + "/sim/commands.log").find("tavo_hc_ota ota") != std::string::npos;
  }
  void order_firmware() {
    tavo_cloud::CloudClient cloud("soak_updates");
    if (!cloud.connect(2000)) return;
    const std::string url = "https://localhost:" + std::to_string(server_.https_port()) + path_;
    const std::string order = R"({"t":"upgrade","mac":")" + home_mac_ + R"(","url":")" + url + "\"}";
    if (cloud.publish("request/" + home_mac_, tavo_cloud::request_envelope(order, home_key_, "cloudsvc00000009", "")))
      ++orders_;
  }

  std::string root_, home_mac_, home_key_;
  tavo_cloud::DownloadServer server_;
  std::string firmware_, path_;
  long orders_ = 0, uploads_ = 0, texts_ = 0;
};

}  // namespace tavo_soak
