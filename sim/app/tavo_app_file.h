#pragma once
// The phone app's side of the host's file channel (TCP 13140): announce and
// upload a plug-in archive, hand over a scene package, write and read a
// configuration text per order. Replies are JSON objects written back to
// back; each call returns the next one.
#include <cstdint>
#include <optional>
#include <string>

namespace tavo_app {

constexpr uint16_t kHostFilePort = 13140;

class FileChannel {
 public:
  ~FileChannel();
  FileChannel() = default;
  FileChannel(const FileChannel&) = delete;
  FileChannel& operator=(const FileChannel&) = delete;

  bool connect(const std::string& host = "127.0.0.1", uint16_t port = kHostFilePort, int timeout_ms = 5000);
  void close();
  bool send(const std::string& bytes);
  // The next JSON object from the host within timeout_ms.
  std::optional<std::string> reply(int timeout_ms);

  // {"t":"SoUpdate"} for `announced` bytes (default: the archive's size),
  // then the archive's bytes in pieces of `piece` bytes. The "SoUpdateRet"
  // answer is returned; the "finish" answer follows through reply().
  std::optional<std::string> archive_start(const std::string& name, long announced);
  bool archive_send(const std::string& bytes, std::size_t piece = 1024);
  // The whole upload: the "finish" answer, or nothing.
  std::optional<std::string> upload_archive(const std::string& bytes, const std::string& name = "70503.tar.gz",
                                            int timeout_ms = 15000);
  // "sceneSinglepushLen", the package, and the finish answer (which the host
  // sends once the scene service answered, or after its wait).
  std::optional<std::string> push_scene(const std::string& package, const std::string& request_id,
                                        int timeout_ms = 20000);
  // "configStatus": write (in `pieces` parts, the last ending the line) and read.
  std::optional<std::string> config_write(const std::string& order, const std::string& data, int pieces = 1,
                                          int timeout_ms = 15000);
  std::optional<std::string> config_read(const std::string& order, int timeout_ms = 15000);

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace tavo_app
