// bench_download [MiB]: a firmware package (20 MiB by default) from the
// simulated download server over HTTPS, fetched by the host's firmware
// download (header request, package request, md5sum -c, installer stub)
// beside the curl tool fetching the same file in the same run; then the
// host's download again with the transfer cut at 50 %, resumed by the next
// attempt. Prints wall time, throughput and CPU seconds of each.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"
#include "tavo_ota.h"
#include "tavo_sim_download.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_of(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double thread_cpu() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return cpu_of(r);
}

void line(const char* what, double secs, double cpu, std::size_t bytes) {
  std::printf("%-34s %7.3f s  %8.1f MiB/s  cpu %6.3f s\n", what, secs,
              static_cast<double>(bytes) / (1024.0 * 1024.0) / secs, cpu);
}

double host_download(const std::string& url, std::size_t bytes, const char* what) {
  const double c0 = thread_cpu();
  const auto t0 = Clock::now();
  tavo_ota(url.c_str());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  line(what, secs, thread_cpu() - c0, bytes);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? atol(argv[1]) : 20;
  tavo_log_level_set(TAVO_LOG_ERROR);
  char tmpl[] = "/tmp/tavo_bench_download_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  if (tavo_system(tavo_shell_quote(std::string(TAVO_SOURCE_DIR) + "/sim/board/mkroot") + " " + tavo_shell_quote(root) +
                  " >/dev/null") != 0)
    return 1;
  setenv("TAVO_ROOT", root.c_str(), 1);
  tavo_board_init();

  tavo_cloud::DownloadServer server;
  if (!server.start(0, 0, root + "/sim/download") || !server.configure_board(root)) return 1;
  std::string body(static_cast<std::size_t>(mib) << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string path = "/fw/" + std::to_string(body.size());
  server.put(path, {body, "480917203366+QMR22C7.tar.gz", ""});
  const std::string url = "https://localhost:" + std::to_string(server.https_port()) + path;
  std::printf("package %ld MiB over HTTPS from the simulated download server\n", mib);

  host_download(url, body.size(), "host download");

  // The curl tool, same file, same server, same trust.
  const std::string out = root + "/sim/curl.out";
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-o", out.c_str(), "--cacert", server.cert_file().c_str(), url.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  line("curl tool", std::chrono::duration<double>(Clock::now() - t0).count(), cpu_of(ru), body.size());

  server.cut_next(1);
  const int before = server.count("GET ");
  host_download(url, body.size(), "host download, cut at 50 %");
  std::printf("  package requests %d, resumed from byte %zu: %d\n", server.count("GET ") - before, body.size() / 2,
              server.count("GET " + path + " bytes=" + std::to_string(body.size() / 2) + "-"));
  server.stop();
  tavo_system("rm -rf " + tavo_shell_quote(root));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
