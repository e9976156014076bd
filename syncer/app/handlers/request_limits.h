// What one handler call may read and answer, in one place.
//
// The page's requests carry lists (object ids, index names, bulk loads,
// parcels, spreadsheet rows, root ids) that the engine turns into reads and
// into the response it builds in memory. The mobile budget defers what a
// small client asks for beyond it to a follow-up request; the bounds below it
// refuse a request outright, with a logged false, so that one request cannot
// make the engine read the store wholesale into memory. Each bound sits far
// above what the page asks for in use (a screen's worth of objects, a handful
// of bulk loads) and below what would hold a pool thread for long.
//
// Constants only; internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_REQUEST_LIMITS_H_
#define SYNCER_APP_HANDLERS_REQUEST_LIMITS_H_

#include <cstddef>

namespace syncer::limits {

// ---- The mobile budget of a bulk load: the requested objects (the request's
// object ids and the sections of a thread's document) loaded before the rest
// goes to the follow-up request, by count and by serialised bytes, whichever
// is reached first.
inline constexpr int kMobileMaxRequestedObjects = 1000;
inline constexpr int kMobileMaxRequestedBytes = 200000;

// ---- Bounds of the page's lists in one LOAD_DATA request.
inline constexpr size_t kMaxObjectIds = 10000;
inline constexpr size_t kMaxIndexIds = 1000;
inline constexpr size_t kMaxBulkLoads = 100;
inline constexpr size_t kMaxParcels = 1000;
inline constexpr size_t kMaxFragmentCollectionIds = 100;
inline constexpr size_t kMaxCellSectionLoads = 100;
// The row ids of all cell-section loads together: each is one chunk read.
inline constexpr size_t kMaxCellRowIds = 10000;

// ---- Bound of the root ids of one MARK_ROOT_IDS_CHECKSUMMED request: each
// is a write.
inline constexpr size_t kMaxRootIds = 10000;

// ---- The signed-in user's lists that the page grows a pick or a search at
// a time. Each keeps its newest entries up to its bound: the oldest go, so
// the record the page loads and uploads stays small however long it lives.
// Far above what the pickers and the task search show.
inline constexpr int kMaxRecentlyPicked = 100;  // each of the four lists
inline constexpr int kMaxRecentTaskSearches = 100;
inline constexpr int kMaxSeenNuxLocations = 100;

// ---- Bound of the ids of one request that each become a read and a write
// (signals, company members and invitations, task changes), all lists of
// the request together.
inline constexpr size_t kMaxEditedObjects = 10000;

}  // namespace syncer::limits

#endif  // SYNCER_APP_HANDLERS_REQUEST_LIMITS_H_
