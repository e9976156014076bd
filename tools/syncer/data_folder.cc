#include "tools/syncer/data_folder.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

bool ReadFile(const std::string& path, std::string* out, std::string* error) {
  std::error_code ec;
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

}  // namespace syncer::cli
