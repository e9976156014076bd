/*
 * Prepares the data folder and guards what goes in it: text files are read whole and replaced by
 * rename, the folder is made or checked for use, and the account it belongs to is worked out.
 * Failures come back as false with a reason in `*error`, while a folder open to other users only
 * draws a warning on `io.err`. The account file and the replica folders' names are separate
 * evidence of the owner: one is read and validated as an id, the other is matched against the id a
 * caller wants to sync. No state is kept between calls.
 */
#include "tools/syncer/data_folder.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include "tools/syncer/arguments.h"

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;

// The name of the folder of a user's replica in a data folder, as the
// engine names it for the program's server URL (not a local one).
std::string ReplicaFolder(const std::string& user_id) { return user_id + ".2.0"; }

}  // namespace

// Text of whitespace alone gives an empty string. For "  ab\n", begin is 2 and end is 3, so 2
// characters are kept.
std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

bool ReadFile(const std::string& path, std::string* out, std::string* error) {
  std::error_code ec;
  // Opening a folder as a stream can succeed on Linux and fail only on reading, hence the check
  // first. A missing path passes here and is reported by the open below.
  if (fs::is_directory(path, ec)) {
    *error = path + " is a folder";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + std::generic_category().message(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets the fail bit on `text`, not on `in`, so it counts as a successful read of
  // an empty string.
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  *out = text.str();
  return true;
}

bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      *error = "cannot write " + temporary;
      return false;
    }
    chmod(temporary.c_str(), S_IRUSR | S_IWUSR);
    out << text;
    // Buffered bytes may meet a full disk only here, so this must pass before the rename replaces
    // the old file.
    if (!out.flush()) {
      *error = "cannot write " + temporary;
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    *error = "cannot write " + path + ": " + ec.message();
    return false;
  }
  return true;
}

void WarnIfShared(const Io& io, const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
  std::ostringstream mode;
  // Mode 0750 prints as 750 in octal, and the padding restores the leading zero.
  mode << std::oct << std::setw(4) << std::setfill('0') << (info.st_mode & 07777);
  *io.err << "syncer: other users can read the data folder " << path << " (mode " << mode.str() << "); chmod 700 "
          << path << " keeps it private\n";
}

bool MakeDataFolder(const Io& io, const std::string& path, std::string* error) {
  if (path.empty()) {
    *error = "the data folder is empty";
    return false;
  }
  std::error_code ec;
  // Asked before the folder is created, as afterwards a new one looks like an old one. An existing
  // folder keeps its mode; a new one gets 0700.
  const bool existed = fs::is_directory(path, ec);
  fs::create_directories(path, ec);
  if (ec || !fs::is_directory(path)) {
    *error = "cannot create the data folder " + path + (ec ? ": " + ec.message() : ": not a folder");
    return false;
  }
  if (existed) {
    WarnIfShared(io, path);
  } else if (chmod(path.c_str(), S_IRWXU) != 0) {
    *error = "cannot make the data folder " + path + " private: " + std::generic_category().message(errno);
    return false;
  }
  // The folder must take files: the database's lock, the log.
  const std::string probe = (fs::path(path) / ".syncer-probe").string();
  std::ofstream out(probe);
  if (!out) {
    *error = "cannot write in the data folder " + path;
    return false;
  }
  out.close();
  fs::remove(probe, ec);
  return true;
}

// `*present` tells two failures apart: false when no account file is found, true when there is one
// that cannot be read or names no valid id.
bool ReadAccountFile(const std::string& data, std::string* user_id, bool* present, std::string* error) {
  const std::string path = (fs::path(data) / kAccountFile).string();
  std::error_code ec;
  *present = fs::exists(path, ec);
  if (!*present) {
    *error = data + " holds no synced account";
    return false;
  }
  std::string text;
  if (!ReadFile(path, &text, error)) return false;
  const std::string trimmed = Trim(text);
  if (!ValidUserId(trimmed)) {
    *error = "the account file " + path + " does not name an account (it holds " + std::to_string(text.size()) +
             " bytes that are no id of 11 letters or digits)";
    return false;
  }
  *user_id = trimmed;
  return true;
}

// The user's own replica settles it, even if others lie beside it; a folder with no replica is
// free to take.
bool CheckReplicaOwner(const std::string& data, const std::string& user_id, std::string* error) {
  std::error_code ec;
  if (fs::is_directory(fs::path(data) / ReplicaFolder(user_id), ec)) return true;
  std::vector<std::string> others;
  // Stepped with the error code: a range-for's step throws.
  for (fs::directory_iterator entry(data, ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    const std::string suffix = ".2.0";
    // An id of 11 characters plus the suffix makes 15. The length is tested first because compare
    // throws when its start lies past the end of a shorter name.
    if (name.size() != 11 + suffix.size() || name.compare(11, suffix.size(), suffix) != 0) continue;
    std::error_code kind;
    if (ValidUserId(name.substr(0, 11)) && entry->is_directory(kind)) others.push_back(name.substr(0, 11));
  }
  if (others.empty()) return true;
  // Directory order is unspecified; sorting makes the message name the same replica each time.
  std::sort(others.begin(), others.end());
  *error = data + " holds the replica of " + others.front() + " (in " + ReplicaFolder(others.front()) + "), not of " +
           user_id + ": sync " + user_id + " into a folder of its own";
  return false;
}

}  // namespace syncer::cli
