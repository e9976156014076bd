// Checks of what a quiescent store holds against what its objects say it
// should hold, for tests that end with a database in an unknown state (a
// killed writer, an interrupted rebuild): the index entries, rebuilt in
// memory from the stored objects and compared with the stored ones, and the
// dirty markers, compared with the objects' dirty and pending lists, and the
// checksum records, compared with the objects' part checksums.
//
// Nothing may write to the store while a check runs. Each returns one line
// per difference, empty when the store agrees; the lines name the key.
#ifndef TESTING_INDEX_CHECK_H_
#define TESTING_INDEX_CHECK_H_

#include <string>
#include <vector>

#include "syncer/core/store/storage.h"

namespace syncer::testing {

// "missing <key>" for an entry the objects give that is not stored (or is
// stored with another value), "stale <key>" for a stored entry no object
// gives.
std::vector<std::string> IndexDifferences(Storage* storage, const std::string& user_id);

// "unmarked <id>" for an object with a dirty or pending list and no "dirty/"
// marker, "marked <id>" for a stored object with neither list and a marker.
// Markers of objects no longer stored are left to the next claim.
std::vector<std::string> DirtyMarkerDifferences(Storage* storage);

// The checksum records against the objects: "missing <key>" for an object
// record (or its root's record) that a stored object without local edits
// gives and that is not stored, "mismatched <key>" for an object record whose
// hash is not the object's part checksum, "stale <key>" for an object record
// of no stored object. A copy with local edits keeps the record of the
// server's copy it replaced, so it is not compared.
std::vector<std::string> ChecksumDifferences(Storage* storage);

}  // namespace syncer::testing

#endif  // TESTING_INDEX_CHECK_H_
