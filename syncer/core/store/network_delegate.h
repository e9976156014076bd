// The sync engine as the store, the checksum bookkeeping and the database see
// it: where they report metrics and which loops they wake.
//
// The sync engine's application implements it and registers itself once it is
// built; until then the holders keep a null pointer and skip every call. The
// calls come from whichever thread is writing, often with the storage lock
// held, so an implementation must not call back into the store.
#ifndef SYNCER_CORE_NETWORK_DELEGATE_H_
#define SYNCER_CORE_NETWORK_DELEGATE_H_

#include <map>
#include <string>

namespace syncer {

class NetworkDelegate {
 public:
  // The save-payloads loop runs after the delay; a run already scheduled
  // earlier than that stays scheduled.
  virtual void ScheduleSavePayloads(double delay_seconds) = 0;
  // The parcels loop runs at once.
  virtual void FetchParcels() = 0;
  // The pending-parcels loop runs at once.
  virtual void ProcessPendingParcels() = 0;
  // One metric event with its string arguments, for the metrics loop to send.
  virtual void RecordMetric(const std::string& name, const std::map<std::string, std::string>& arguments) = 0;
  virtual void RecordMetric(const std::string& name) = 0;

  virtual ~NetworkDelegate() = default;
};

}  // namespace syncer

#endif  // SYNCER_CORE_NETWORK_DELEGATE_H_
