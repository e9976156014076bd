// The demo's seeded workspace: a team's threads with their messages, the
// documents of those threads with sections and a spreadsheet of cells,
// folders that hold the threads, the people the user knows (users and
// contacts) and a workgroup with its members, all as the server stores them
// (server ids, root ids), for ReferenceServer::Seed.
//
// Deterministic: the same arguments give the same payload. Stateless; any
// thread.
#ifndef TOOLS_SYNCER_WORKSPACE_H_
#define TOOLS_SYNCER_WORKSPACE_H_

#include <cstdint>
#include <string>

#include "syncer.pb.h"

namespace syncer::cli {

struct WorkspaceShape {
  int threads = 12;
  int messages_per_thread = 6;
  int sections_per_document = 5;
  // Rows and columns of the spreadsheet in the first document.
  int sheet_rows = 4;
  int sheet_columns = 3;
  int folders = 3;
  int people = 5;
};

// The account's user id (11 characters of the server's form).
std::string DemoUserId();
// The id of the workspace's first thread, where the demo edits.
std::string DemoThreadId();
Payload DemoWorkspace(const WorkspaceShape& shape);
// How many objects (cells included) the workspace holds.
int64_t CountWorkspaceObjects(const Payload& payload);

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_WORKSPACE_H_
