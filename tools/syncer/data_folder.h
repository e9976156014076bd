// The files the program keeps: the data folder of a replica (or of a
// server) and the small files in it, written for their owner alone, and the
// files it reads (a token file, the remembered account).
//
// Threads: plain functions, called on the command's thread.
#ifndef TOOLS_SYNCER_DATA_FOLDER_H_
#define TOOLS_SYNCER_DATA_FOLDER_H_

#include <string>

#include "tools/syncer/cli.h"

namespace syncer::cli {

// In a data folder: the account that `sync` signed in, for later runs.
constexpr char kAccountFile[] = "account";
// In a server's folder: the tokens of the seeded account, one per device.
// The server pushes a device's uploads to the account's sockets of other
// tokens: two devices that follow need a token each.
constexpr char kTokenFile[] = "token";
constexpr char kSecondTokenFile[] = "token-2";

// `text` less the blanks and line ends around it.
std::string Trim(const std::string& text);

// The whole of the file at `path`; false with the reason (a folder, a file
// that does not open or read).
bool ReadFile(const std::string& path, std::string* out, std::string* error);

// Writes `text` to `path` readable and writable by its owner only.
bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error);

// A user's replica is that user's alone, as ssh and browsers keep their
// profile folders: a data folder that others may enter (one made before the
// program made its folders private, or by hand) is said on standard error.
void WarnIfShared(const Io& io, const std::string& path);

// Creates the folder (and its parents) when missing, for its owner only,
// and checks that it takes files.
bool MakeDataFolder(const Io& io, const std::string& path, std::string* error);

// The account the data folder's account file names. False when there is no
// such file (`*present` false) or it cannot be read or names no account
// (`*present` true), with the reason in words: a file's bytes that are no
// user id are never repeated.
bool ReadAccountFile(const std::string& data, std::string* user_id, bool* present, std::string* error);

// The replica in the data folder is `user_id`'s, or there is none: false,
// with both names, when the folder holds the replica of another account and
// none of `user_id`'s (an account file that was changed, or a folder synced
// for another user), so that no empty replica is made beside the other's
// and its edits stranded.
bool CheckReplicaOwner(const std::string& data, const std::string& user_id, std::string* error);

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_DATA_FOLDER_H_
