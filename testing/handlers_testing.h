// The handlers over a real account database, for the tests of the handler
// families: a DatabaseFixture (server data applied through the engine's own
// path, local edits through the store's) with a syncer::Handlers built on it
// as the sync engine would build it, without an application, and calls made
// as the host bridge makes them: a fresh change record of the bridge's kind
// and an empty response string per call.
#ifndef TESTING_HANDLERS_TESTING_H_
#define TESTING_HANDLERS_TESTING_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "handlers_enum.pb.h"
#include "metrics.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/metrics.h"
#include "syncer/core/store/changes.h"
#include "testing/database_fixture.h"

namespace syncer::testing {

// A server-form id: "abcA", the type's letter and the six characters of `tail`.
std::string ServerId(proto::id::Type type, const std::string& tail);

// Sets the header a server copy carries: id, sequence, root, part checksum.
template <typename T>
T* ServerCopy(T* object, const std::string& id, const std::string& root_id, int64_t sequence = 1) {
  object->set_id(id);
  object->set_sequence(sequence);
  object->set_root_id(root_id);
  object->set_part_checksum(1000 + sequence);
  return object;
}

// Whether an object written into `changes` now would be copied whole even
// when it is a clean section: the cache policy Call sets before a handler
// runs, not the one the host bridge hands in. Adds a probe section to the
// record.
bool CopiesCleanSections(Changes* changes);

// The named metrics queued in `metrics`, taken out of it, as "name" or
// "name key=value,key=value".
std::vector<std::string> TakeMetrics(Metrics* metrics);

class HandlersFixture : public DatabaseFixture {
 protected:
  void TearDown() override { handlers_.reset(); }
  // The handlers of the host's start that opened this database.
  void Opened() override { handlers_ = std::make_unique<Handlers>(database_.get(), nullptr); }

  // One call in the binary form, as the bridge makes it; the response parsed
  // from what Call wrote, when it returned true.
  template <typename Response>
  bool Call(proto::handlers::Handler handler, const google::protobuf::MessageLite& request, Response* response,
            Changes* changes = nullptr) {
    Changes own(Changes::LOCAL);
    Changes* record = changes ? changes : &own;
    record->set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
    std::string serialized;
    if (!handlers_->Call(handler, request.SerializePartialAsString(), &serialized, record, false)) {
      EXPECT_EQ(serialized, "") << "a failed call wrote a response";
      return false;
    }
    EXPECT_TRUE(response->ParsePartialFromString(serialized)) << "the response does not parse";
    return true;
  }

  // One call as a pool thread of the host makes it, with a record of its
  // own; it asserts nothing, so any thread may make it.
  bool CallFromPool(proto::handlers::Handler handler, const google::protobuf::MessageLite& request,
                    std::string* response = nullptr) {
    Changes changes(Changes::LOCAL);
    std::string serialized;
    const bool ok = handlers_->Call(handler, request.SerializeAsString(), &serialized, &changes, false);
    if (response) *response = serialized;
    return ok;
  }

  std::unique_ptr<Handlers> handlers_;
};

}  // namespace syncer::testing

#endif  // TESTING_HANDLERS_TESTING_H_
