#pragma once
// Unpacking archives that came from the network or the LAN. Every member is
// listed first and the whole archive is refused when one is absolute, climbs
// out with "..", or is anything but a regular file or a folder (links,
// devices, pipes). The accepted archive is unpacked into a private folder
// beside the target and each regular file is then renamed into place, so a
// reader of the target (the converter loader) sees the old file or the new
// one, never a half-written one, and nothing outside the target changes.
#include <string>
#include <vector>

// The member names of a gzip tar archive after the checks above; false when
// the archive cannot be listed or a member is refused (logged).
bool tavo_archive_members(const std::string& archive, std::vector<std::string>* members);
// Checks, unpacks into `target_dir` (created when missing) and renames into
// place. 0, or -1 with the target unchanged when the archive is refused.
int tavo_archive_extract_safe(const std::string& archive, const std::string& target_dir);
