#pragma once
// Shared between the backup unit's files: the hooks copy, the archive checks
// and unpacking that a restore and the trial restore of every new backup
// both run, and the cloud transfers.
#include <cstddef>
#include <string>
#include <vector>

#include "common/tavo_backend.h"

namespace tavo_backend {

// A copy of the hooks the host actions installed (members may be null).
tavo_backend_hooks_t hooks();
std::string default_key();

// Runs a shell command line with the pass phrase readable on descriptor 3
// (openssl's "-pass fd:3"), so it never shows on a command line or in the
// environment. The exit status, or -1.
int run_with_pass(const std::string& cmdline, const std::string& pass);

// Whether a name is an outer archive name: decimal digits then "_backup.tar".
bool archive_name_ok(const std::string& name);
// The names of outer archives in a folder (host path), oldest first by their
// leading time; names of any other form are left out.
std::vector<std::string> archive_list(const std::string& dir);

// Every member of the tar file stays below `prefix` (relative, no "..", no
// absolute or escaping link, regular files, folders and links only). An
// empty text when it does; the reason otherwise.
std::string tar_members_check(const std::string& tar_path, const std::string& prefix);

// Unpacks the outer archive at `outer` (host path) below the folder `work`
// (host path): both archives' members are checked first, the inner archive's
// checksum verified, the inner archive decrypted with `key`. The restored
// tree is then "<work>/home/root/backup/domuso". 0 or -1 (logged).
int archive_unpack(const std::string& outer, const std::string& work, const std::string& key);
// The restored tree below a work folder.
std::string unpacked_tree(const std::string& work);

// Two trees hold the same names, types, link targets and file contents (size
// and MD5). An empty text when they do; the first difference otherwise.
std::string tree_compare(const std::string& expected, const std::string& actual);

// Removes everything inside a folder, keeping the folder.
void dir_empty(const std::string& dir);

// The cloud's install-and-maintenance service: upload an outer archive (up to
// 3 attempts) and download archive `id` into `out_path` (host paths). `env`
// names the environment ("dev", "test", other production); null picks it
// from the distribution-server host. 0 or -1.
int cloud_upload(const std::string& archive_path);
int cloud_download(int id, const char* env, const std::string& out_path);

// Sleep of the backup's pauses (3 s before the reboot, the gaps between
// upload attempts); tests shorten it through the board's sleep scale.
void pause_seconds(unsigned seconds);

}  // namespace tavo_backend
