/*
 * Lists a gzip tar archive through tar twice, once for member names and once in long form for
 * member types, and pairs the two listings line by line. The whole archive is refused when any
 * member is not a regular file or folder, or has an absolute, escaped or ".." path. Extraction
 * runs that check first and unpacks into a staging folder made by mkdtemp inside the target. It
 * then walks the staging tree, creating folders and renaming each file into place, and finally
 * removes the staging folder.
 */
#include "tavo_so_archive.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/tavo_log.h"
#include "platform/tavo_board.h"

namespace fs = std::filesystem;

namespace {

// Listing output beyond this is refused rather than cut: a cut listing
// would hide members from the checks.
constexpr std::size_t kListingMax = 4u << 20;

// Splits on '\n' without keeping a trailing empty line: "a\nb\n" gives {"a","b"}, "a\n\nb" gives
// {"a","","b"}, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Checks every '/'-separated part: "a/../b" is refused, while "a/..b" and "dir/" (empty last part)
// pass.
bool name_acceptable(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  // tar shows unusual bytes as backslash escapes; a real package has none.
  if (name.find('\\') != std::string::npos) return false;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    if (name.compare(at, end - at, "..") == 0 && end - at == 2) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

bool tavo_archive_members(const std::string& archive, std::vector<std::string>* members) {
  std::string names, verbose;
  const std::vector<std::string> base = {"tar", "--quoting-style=escape", "-tzf", archive};
  std::vector<std::string> long_form = base;
  long_form[2] = "-tvzf";
  // Each read may take one byte more than kListingMax, so the size test can tell an overlong
  // listing from one exactly at the limit.
  if (tavo_run_read(base, names, kListingMax + 1) != 0 || tavo_run_read(long_form, verbose, kListingMax + 1) != 0 ||
      names.size() > kListingMax || verbose.size() > kListingMax) {
    TAVO_LOGW("archive %s can not be listed\n", archive.c_str());
    return false;
  }
  std::vector<std::string> name_lines = lines_of(names), type_lines = lines_of(verbose);
  // The type of name i is read from line i of the long form, so both listings must have the same
  // number of lines.
  if (name_lines.size() != type_lines.size()) {
    TAVO_LOGW("archive %s listing is inconsistent\n", archive.c_str());
    return false;
  }
  for (std::size_t i = 0; i < name_lines.size(); ++i) {
    // The first character of a long-form line is the member type: '-' is a regular file and 'd' is
    // a folder; any other letter, or an empty line read as '?', refuses the archive.
    const char type = type_lines[i].empty() ? '?' : type_lines[i][0];
    if ((type != '-' && type != 'd') || !name_acceptable(name_lines[i])) {
      TAVO_LOGW("archive %s refused: member %s\n", archive.c_str(), name_lines[i].c_str());
      return false;
    }
  }
  // Members are handed out only after every one has passed; a null pointer just runs the check.
  if (members != nullptr) *members = std::move(name_lines);
  return true;
}

int tavo_archive_extract_safe(const std::string& archive, const std::string& target_dir) {
  if (!tavo_archive_members(archive, nullptr)) return -1;
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  // Staging inside the target keeps the later rename on one filesystem, because rename cannot move
  // across filesystems.
  std::string stage_template = target_dir + "/.unpack.XXXXXX";
  if (mkdtemp(stage_template.data()) == nullptr) {
    TAVO_LOGW("no staging folder in %s\n", target_dir.c_str());
    return -1;
  }
  const fs::path stage(stage_template);
  int result = 0;
  // Unpacked files take the running user as owner and get their permissions masked by the umask,
  // whatever the archive records.
  if (tavo_run({"tar", "--no-same-owner", "--no-same-permissions", "-xzf", archive, "-C", stage.string()}) != 0) {
    TAVO_LOGW("tar -xzvf %s -C %s failed\n", archive.c_str(), target_dir.c_str());
    result = -1;
  }
  for (auto it = fs::recursive_directory_iterator(stage, ec); result == 0 && !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), stage, ec);
    const fs::path dest = fs::path(target_dir) / rel;
    const fs::file_status own = it->symlink_status(ec);
    // The iterator lists a folder before its contents, so each destination folder exists before
    // its files are renamed into it.
    if (fs::is_directory(own)) {
      // A folder of the target that is a link would carry the files elsewhere.
      const fs::file_status there = fs::symlink_status(dest, ec);
      if (fs::is_symlink(there) || (fs::exists(there) && !fs::is_directory(there))) result = -1;
      else fs::create_directories(dest, ec);
    } else if (fs::is_regular_file(own)) {
      // A file may replace an existing file, which rename does in one step, but never an existing
      // folder.
      if (fs::is_directory(fs::symlink_status(dest, ec))) result = -1;
      else if (rename(it->path().c_str(), dest.c_str()) != 0) result = -1;
    } else {
      result = -1;
    }
  }
  // Any error left in ec by the iterator, relative or status calls fails the extraction.
  if (ec) result = -1;
  // Reached on every path after mkdtemp, so the staging folder is removed whether unpacking worked
  // or not.
  fs::remove_all(stage, ec);
  if (result != 0) TAVO_LOGW("archive %s not unpacked into %s\n", archive.c_str(), target_dir.c_str());
  return result;
}
