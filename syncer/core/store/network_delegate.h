// The sync engine as the store, the checksum bookkeeping and the database see
// it: where they report metrics and which loops they wake, without knowing the
// engine's classes.
//
// The sync engine's application implements it and registers itself with the
// database, its store and its checksum store once it is built; until then the
// holders keep a null pointer and skip every call. The calls come from
// whichever thread is writing (handler threads, loop threads, the host
// bridge), often with the storage lock held, so an implementation must allow
// concurrent calls, must not call back into the store and takes no lock but
// that of the loop or the metrics queue it hands the call to (or a lock of its
// own that nothing else is taken under). Every operation returns at once; none
// fails.
#ifndef SYNCER_CORE_NETWORK_DELEGATE_H_
#define SYNCER_CORE_NETWORK_DELEGATE_H_

#include <map>
#include <string>

namespace syncer {

// The metric of a failed database write, with the store's words for it (the
// LevelDB status) under the argument named here.
inline constexpr char kDatabaseWriteErrorMetric[] = "leveldb_write_error";
inline constexpr char kDatabaseWriteErrorText[] = "error_message";

class NetworkDelegate {
 public:
  // The save-payloads loop runs after the delay (0 to 10 seconds from the
  // store); a run already scheduled earlier than that stays scheduled.
  virtual void ScheduleSavePayloads(double delay_seconds) = 0;
  // The parcels loop runs at once: a write added parcels to fetch.
  virtual void FetchParcels() = 0;
  // The pending-parcels loop runs at once: a write added pending parcels.
  virtual void ProcessPendingParcels() = 0;
  // One metric event with its string arguments, for the metrics loop to send.
  virtual void RecordMetric(const std::string& name, const std::map<std::string, std::string>& arguments) = 0;
  virtual void RecordMetric(const std::string& name) = 0;

  virtual ~NetworkDelegate() = default;
};

}  // namespace syncer

#endif  // SYNCER_CORE_NETWORK_DELEGATE_H_
