// A second process for the tests of opening a database: it opens an account's
// database through syncer::Database, says "locked" on its standard output, and
// holds the database, and so LevelDB's lock on it, until its standard input
// ends.
//
//   syncer_lock_holder <user id> <data folder> <server url>
//
// Exits 0 after holding the database, 1 when it would not open, 2 on wrong
// arguments.
#include <iostream>

#include "syncer/core/database/database.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: syncer_lock_holder <user id> <data folder> <server url>" << std::endl;
    return 2;
  }
  syncer::Database database;
  if (!database.Open(argv[1], argv[2], argv[3], /*wipe=*/false, /*create_if_missing=*/false, false, nullptr, nullptr)) {
    std::cout << "failed" << std::endl;
    return 1;
  }
  std::cout << "locked" << std::endl;
  char c;
  while (std::cin.get(c)) {
  }
  return 0;
}
