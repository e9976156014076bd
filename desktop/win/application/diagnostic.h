// The diagnostics report: a plain-text file that gathers what the installation
// left on the machine, for a user to send with a problem report. It lists the
// product's folder under the user's data directory (the XDG data directory:
// $XDG_DATA_HOME, else ~/.local/share) and copies in the installer's logs and,
// for every installed application version (the product folder's subfolders
// named "app-..."), the web view's cef.log and the engine's plix.log.
//
// It reads only the file system and writes only to the report; it needs no
// running engine. Every problem becomes a line of the report; only the steps
// that depend on a failed one are skipped. Any thread; the report file belongs
// to the caller for the call.
#ifndef DESKTOP_WIN_APPLICATION_DIAGNOSTIC_H_
#define DESKTOP_WIN_APPLICATION_DIAGNOSTIC_H_

#include <cstdio>
#include <string>

namespace diagnostic {

// Writes the whole report to `report`, which is open for writing. True when
// it got through all its steps; false when a folder lookup or a path ended it
// early.
bool GenerateDiagnostic(std::FILE* report);

// The steps, each writing its lines to `report`; true on success.
bool ListDirectory(std::FILE* report, const std::string& folder);
bool DumpFile(std::FILE* report, const std::string& path);
bool DumpAppFolderLogs(std::FILE* report, const std::string& product_folder);
// The line naming the calling thread's last system error.
void WriteWin32Error(std::FILE* report);
bool IsDirectory(const std::string& path);

}  // namespace diagnostic

#endif  // DESKTOP_WIN_APPLICATION_DIAGNOSTIC_H_
