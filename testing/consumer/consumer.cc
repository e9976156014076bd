// A program outside the tree that uses the installed engine: opens a store in
// the folder it is given, writes one object in a write pass, reads it back.
#include <string>

#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_pass.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  syncer::db::Options options;
  options.set_create_if_missing(true);
  syncer::db::DB* db = nullptr;
  if (!syncer::db::DB::Open(options, argv[1], &db, syncer::db::DB::kLevelDB).ok()) return 1;
  syncer::Storage storage(db, nullptr, nullptr, nullptr);
  syncer::Thread thread;
  thread.set_id("abcAAAthrd1");
  thread.set_sequence(7);
  bool ok;
  {
    syncer::WritePass pass(&storage);
    pass.batch()->Put(syncer::ObjectKey(thread.id()), thread.SerializeAsString());
    ok = pass.Commit(nullptr);
  }
  syncer::Thread read;
  ok = ok && storage.Read(thread.id(), &read, false) && read.sequence() == 7;
  delete db;
  return ok ? 0 : 1;
}
