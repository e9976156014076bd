/*
 * Writes a plain-text report to an open stream: the time, a listing of the product folder, and the
 * contents of installer and application logs. GenerateDiagnostic finds the user's folders from the
 * environment, builds the paths with Join and passes them to the listing and dumping functions.
 * These write their failures into the report as well as returning false, so the report can be read
 * without the return values. The caller keeps the stream; nothing here closes it.
 */
#include "desktop/win/application/diagnostic.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <time.h>

#include "syncer/core/runtime/time.h"

namespace diagnostic {
namespace {

// Paths are built into buffers of this many characters, the terminating NUL
// included: a path of 260 characters or more does not fit and is reported.
constexpr size_t kPathCapacity = 260;

// One line: the formatted text, a line feed, and a flush, so that the report
// is whole up to its last line whatever happens after.
void Line(std::FILE* report, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(report, format, args);
  va_end(args);
  std::fputc('\n', report);
  std::fflush(report);
}

// `folder` and `name` joined with one separator; false when the result does
// not fit a path buffer.
bool Join(const std::string& folder, const std::string& name, std::string* out) {
  *out = folder + "/" + name;
  // The limit leaves room for the NUL: 259 characters pass, 260 fail. `out` holds the joined text
  // either way, so only the return value tells whether it may be used.
  return out->size() < kPathCapacity;
}

// The folder of the variable, or the home folder's `fallback`; false when
// neither is known.
bool UserFolder(const char* variable, const char* fallback, std::string* out) {
  const char* value = std::getenv(variable);
  // A relative or empty value counts as not set, and the home folder is tried instead. With
  // HOME=/home/u and no XDG_DATA_HOME, the data folder is /home/u/.local/share.
  if (value && value[0] == '/') {
    *out = value;
    return true;
  }
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return false;
  *out = std::string(home) + "/" + fallback;
  return true;
}

}  // namespace

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Reports the errno found on entry, which is copied before anything else can change it. Callers
// that write a line of their own first save errno and put it back, because the stream calls in
// Line may set it.
void WriteWin32Error(std::FILE* report) {
  const int error = errno;
  char text[kPathCapacity];
  // The GNU strerror_r returns its text, which need not be in the buffer.
  const char* message = strerror_r(error, text, sizeof(text));
  Line(report, "Win32 Error: %s", message);
}

bool ListDirectory(std::FILE* report, const std::string& folder) {
  Line(report, "====== BEGIN Dir %s BEGIN ======", folder.c_str());
  if (!IsDirectory(folder)) {
    Line(report, "File is not a directory: %s", folder.c_str());
    return false;
  }
  std::string pattern;
  // The pattern is never opened; it serves the length limit and the error text. Its two extra
  // characters, the separator and the star, make 257 the longest folder accepted.
  if (!Join(folder, "*", &pattern)) {
    Line(report, "File name too long: %s", folder.c_str());
    return false;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    Line(report, "Could not find first file: %s", pattern.c_str());
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // leaves errno alone at the end, and lstat or Line may have set it in the previous round, so
    // it is cleared before each call.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string path = folder + "/" + entry->d_name;
    struct stat info;
    // lstat does not follow links, so a link to a folder is listed with the link's own size, not
    // as <DIR>. An entry that lstat cannot read is listed with 0 bytes.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      Line(report, "  %s   <DIR>", entry->d_name);
    } else {
      long long size = ::lstat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
      Line(report, "  %s   %lld bytes", entry->d_name, size);
    }
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    Line(report, "Unknown error listing directory: %s", folder.c_str());
    errno = error;
    WriteWin32Error(report);
    return false;
  }
  // Only a complete listing gets this line; every failure returns before it.
  Line(report, "====== END Dir %s END ======", folder.c_str());
  return true;
}

bool DumpFile(std::FILE* report, const std::string& path) {
  Line(report, "====== BEGIN Dump %s BEGIN ======", path.c_str());
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    Line(report, "Could not find %s.", path.c_str());
    errno = error;
    WriteWin32Error(report);
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    const int error = errno;
    Line(report, "Could not open %s.", path.c_str());
    errno = error;
    WriteWin32Error(report);
    return false;
  }
  char chunk[1024];
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof(chunk), file);
    if (n > 0) {
      std::fwrite(chunk, 1, n, report);
      std::fflush(report);
    }
    // A short count means the end or an error, and ferror below tells which. A file of 2048 bytes
    // takes three reads, of 1024, 1024 and 0; one of 2500 stops after the short read of 452.
    if (n < sizeof(chunk)) break;
  }
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) {
    Line(report, "Could not read %s.", path.c_str());
    errno = error;
    WriteWin32Error(report);
    return false;
  }
  // Straight after the file's last byte, which may end a line or not.
  Line(report, "====== END %s END ======", path.c_str());
  return true;
}

// A log that is missing or unreadable is noted in the report and the search goes on, since
// DumpFile's result is not used. True therefore means that the folder was read to its end and had
// a matching entry, not that a log was found.
bool DumpAppFolderLogs(std::FILE* report, const std::string& product_folder) {
  if (!IsDirectory(product_folder)) {
    Line(report, "File is not a directory: %s", product_folder.c_str());
    return false;
  }
  std::string pattern;
  if (!Join(product_folder, "app-*", &pattern)) {
    Line(report, "File name too long: %s", product_folder.c_str());
    return false;
  }
  DIR* dir = ::opendir(product_folder.c_str());
  if (!dir) {
    Line(report, "Could not find first file: %s", pattern.c_str());
    return false;
  }
  bool matched = false;
  int error = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      error = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name.compare(0, 4, "app-") != 0) continue;
    // Set before the folder check, so a plain file named app-x also counts as a match, though
    // nothing is dumped for it.
    matched = true;
    std::string version_folder;
    if (!Join(product_folder, name, &version_folder)) {
      Line(report, "Skipping %s, could not generate path.", name.c_str());
      continue;
    }
    if (!IsDirectory(version_folder)) continue;
    std::string path;
    if (Join(version_folder, "cef.log", &path)) {
      DumpFile(report, path);
    } else {
      Line(report, "Could not determine the cef.log path.");
    }
    if (Join(version_folder, "plix.log", &path)) {
      DumpFile(report, path);
    } else {
      Line(report, "Could not determine the plix.log path.");
    }
  }
  ::closedir(dir);
  if (error != 0) {
    Line(report, "Unknown error listing directory: %s", product_folder.c_str());
    errno = error;
    WriteWin32Error(report);
    return false;
  }
  // A search for a pattern that matches nothing fails at its first entry.
  if (!matched) {
    Line(report, "Could not find first file: %s", pattern.c_str());
    return false;
  }
  return true;
}

// An unknown folder or a path that is too long ends the report at once with false. Failures inside
// a section do not: their results are ignored, so a missing installer log still lets the later
// sections run and the result be true.
bool GenerateDiagnostic(std::FILE* report) {
  Line(report, "\n\n\n\n========================================================");
  time_t now = static_cast<time_t>(syncer::timestamp() / 1000000);
  char when[64] = "";
  // ctime_r ends its text with a line feed, which is cut off here because Line adds its own.
  if (ctime_r(&now, when)) when[std::strcspn(when, "\n")] = '\0';
  Line(report, "Beginning diagnostics at %s", when);

  std::string roaming;
  if (!UserFolder("XDG_CONFIG_HOME", ".config", &roaming)) {
    Line(report, "Could not determine CSIDL_APPDATA.");
    return false;
  }
  std::string local;
  if (!UserFolder("XDG_DATA_HOME", ".local/share", &local)) {
    Line(report, "Could not determine CSIDL_LOCAL_APPDATA.");
    return false;
  }
  std::string path;
  if (!Join(local, "SquirrelTemp/SquirrelSetup.log", &path)) {
    Line(report, "Could not determine the Squirrel path.");
    return false;
  }
  DumpFile(report, path);
  std::string product;
  if (!Join(local, "Plix", &product)) {
    Line(report, "Could not determine the Plix path.");
    return false;
  }
  ListDirectory(report, product);
  if (!Join(product, "SquirrelSetup.log", &path)) {
    Line(report, "Could not determine the Squirrel path.");
    return false;
  }
  DumpFile(report, path);
  DumpAppFolderLogs(report, product);
  return true;
}

}  // namespace diagnostic
