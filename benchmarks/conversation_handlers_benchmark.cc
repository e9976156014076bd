// Two conversation handlers through the dispatcher against their floor, the
// store's locked batch write of the very objects they write, over one account
// database on disk:
//
// - SEND_MESSAGE through Handlers::Call (the request parsed, the thread and
//   the thread's newest message read, the message and the thread written,
//   the presence note taken, the response serialised) against
//   Storage::SaveObjects of the same message and thread;
// - START_THREAD with ten recipients through Call (the recipients' users
//   read, the thread and eleven memberships written) against SaveObjects of
//   the same twelve objects.
//
// The account also holds a background workspace of 100,000 objects
// (--objects=N for another size): the calls' time at two sizes, each over
// its own floor, says whether their cost grows with the replica. Each pair's
// counters give the store's object count.
//
// Before each send (untimed) a fresh chat is stored, clean, with one stamped
// message, so that every send finds its thread as the first did; both sides
// get the same. The ratio of each pair is the handler's cost over the write
// it cannot do without. On a busy machine, run the pairs interleaved:
//   --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <leveldb/iterator.h>

#include "api.pb.h"
#include "benchmarks/background.h"
#include "benchmarks/ratios.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"

namespace {

using PbMessage = google::protobuf::Message;

constexpr char kUserId[] = "abcAEAself1";
constexpr char kServer[] = "https://api.workspace.example";
constexpr char kThreadId[] = "abcAAAthrd1";
constexpr int kRecipients = 10;

// --objects, read by main before the first benchmark runs; and what the
// background holds once applied.
int64_t background_objects = 100000;
int64_t stored_objects = 0;

class Discard : public syncer::Log::Channel {
 public:
  void AddMessage(const syncer::LogMessage&) override {}
};

std::string UserId(int n) { return "abcAEAusr" + std::to_string(10 + n); }

// One account for the whole run: the signed-in user, ten other users, and a
// group chat with a few messages the server has stamped.
class Account {
 public:
  Account()
      : directory_(std::filesystem::temp_directory_path() /
                   ("conversation-handlers-benchmark-" + std::to_string(getpid()))) {
    syncer::Log::instance().AddChannel(std::make_shared<Discard>());
    std::filesystem::create_directories(directory_);
    database_ = std::make_unique<syncer::Database>();
    if (!database_->Open(kUserId, directory_.string(), kServer, true, true, false, nullptr, nullptr)) std::abort();
    syncer::Payload payload;
    syncer::User* self = payload.add_users();
    self->set_id(kUserId);
    self->set_sequence(1);
    self->set_name("Self Person");
    for (int i = 0; i < kRecipients; ++i) {
      syncer::User* user = payload.add_users();
      user->set_id(UserId(i));
      user->set_sequence(1);
      user->set_name("Person " + std::to_string(i));
      user->set_first_name("P" + std::to_string(i));
    }
    thread_.set_id(kThreadId);
    thread_.set_sequence(1);
    thread_.set_root_id(kThreadId);
    thread_.set_title("A chat");
    thread_.set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
    thread_.set_inbox_position(syncer::timestamp());
    *payload.add_threads() = thread_;
    for (int i = 0; i < 20; ++i) {
      syncer::Message* message = payload.add_messages();
      message->set_id("abcADAmsg" + std::to_string(10 + i));
      message->set_sequence(1 + i);
      message->set_root_id(kThreadId);
      message->set_thread_id(kThreadId);
      message->set_created_usec(syncer::timestamp() - 1000000 * (20 - i));
      message->set_text("an earlier message");
    }
    proto::api::SyncerResponse response;
    *response.mutable_payloads() = payload;
    syncer::Changes changes(syncer::Changes::NETWORK);
    if (!database_->ApplySyncerResponse(response, &changes, syncer::Source::PARTIAL)) std::abort();
    if (!syncer::benchmarks::ApplyBackground(database_.get(), background_objects, &stored_objects)) std::abort();
    handlers_ = std::make_unique<syncer::Handlers>(database_.get(), nullptr);
  }
  ~Account() {
    handlers_.reset();
    database_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  syncer::Database* database() { return database_.get(); }
  syncer::Handlers* handlers() { return handlers_.get(); }

  // A fresh group chat as the server has it, with one message the server has
  // stamped: every send goes to a thread of its own, so that neither its
  // dirty list nor the run of unsent messages (and the deletions an upload
  // leaves at the end of the thread's list) grows from one send to the next.
  const syncer::Thread& NewThread() {
    thread_.set_id(syncer::ID::NewId(proto::id::THREAD, "abcA"));
    thread_.set_root_id(thread_.id());
    syncer::Message stamped;
    stamped.set_id(syncer::ID::NewId(proto::id::MESSAGE, "abcA"));
    stamped.set_sequence(1);
    stamped.set_root_id(thread_.id());
    stamped.set_thread_id(thread_.id());
    stamped.set_created_usec(syncer::timestamp() - 1000000);
    stamped.set_text("an earlier message");
    syncer::Changes changes(syncer::Changes::LOCAL);
    if (!database_->storage()->SaveObjects({&thread_, &stamped}, &changes)) std::abort();
    return thread_;
  }

 private:
  const std::filesystem::path directory_;
  std::unique_ptr<syncer::Database> database_;
  std::unique_ptr<syncer::Handlers> handlers_;
  syncer::Thread thread_;
};

// Made by the first benchmark that runs, and closed (its directory removed)
// by main once every benchmark has run.
std::unique_ptr<Account>& AccountSlot() {
  static std::unique_ptr<Account> account;
  return account;
}
Account& TheAccount() {
  std::unique_ptr<Account>& account = AccountSlot();
  if (!account) account = std::make_unique<Account>();
  return *account;
}

// The change record as the host bridge makes it; Call switches it to copy
// everything, which the floor's record does from the start.
bool CallHandler(proto::handlers::Handler handler, const std::string& request, std::string* response) {
  syncer::Changes changes(syncer::Changes::LOCAL);
  changes.set_cache_policy(syncer::Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
  response->clear();
  return TheAccount().handlers()->Call(handler, request, response, &changes, false);
}
bool SaveDirectly(const std::vector<const PbMessage*>& objects) {
  syncer::Changes changes(syncer::Changes::LOCAL);
  changes.set_cache_policy(syncer::Changes::CACHE_ALL);
  return TheAccount().database()->storage()->SaveObjects(objects, &changes);
}

void BM_SendMessageCall(benchmark::State& state) {
  Account& account = TheAccount();
  proto::handlers::SendMessage_Request request;
  request.mutable_message()->set_text("hello there, this is a new message");
  std::string response;
  for (auto _ : state) {
    state.PauseTiming();
    request.mutable_message()->set_thread_id(account.NewThread().id());
    const std::string bytes = request.SerializeAsString();
    state.ResumeTiming();
    if (!CallHandler(proto::handlers::SEND_MESSAGE, bytes, &response)) state.SkipWithError("the send failed");
  }
  state.counters["stored_objects"] = static_cast<double>(stored_objects);
}

void BM_SendMessageSaveObjects(benchmark::State& state) {
  Account& account = TheAccount();
  syncer::Message message;
  message.set_text("hello there, this is a new message");
  message.set_type(proto::threads::MessageEnum::MESSAGE);
  message.set_author_id(kUserId);
  message.add_dirty(1);
  for (auto _ : state) {
    state.PauseTiming();
    syncer::Thread thread = account.NewThread();
    state.ResumeTiming();
    // What the send writes: the new message, and the thread moved up with
    // its snippet.
    message.set_id(syncer::ID::NewTempId(proto::id::MESSAGE));
    message.set_thread_id(thread.id());
    message.set_root_id(thread.id());
    message.set_created_usec(syncer::timestamp() + 2592000000000);
    thread.set_sending_messages(true);
    thread.add_dirty(syncer::Thread::kSendingMessagesFieldNumber);
    *thread.mutable_inbox_record()->mutable_snippet_message() = message;
    thread.set_inbox_position(message.created_usec());
    thread.add_dirty(syncer::Thread::kInboxRecordFieldNumber);
    if (!SaveDirectly({&message, &thread})) state.SkipWithError("the save failed");
  }
  state.counters["stored_objects"] = static_cast<double>(stored_objects);
}

// What the send reads that its floor's write does not: the thread, and the
// newest entry of the thread's message list, read backward as the presence
// note reads it, with plain LevelDB on the same database. Its time at two
// sizes is what LevelDB's reads alone gain as the store grows.
void BM_SendMessageReads(benchmark::State& state) {
  Account& account = TheAccount();
  syncer::db::DB* db = account.database()->storage()->db();
  std::string value;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string thread_id = account.NewThread().id();
    const std::string prefix = syncer::IndexListPrefix("Message/" + thread_id);
    std::string after = prefix;
    after.back() = static_cast<char>(after.back() + 1);
    state.ResumeTiming();
    if (!db->Get(syncer::db::ReadOptions(), syncer::ObjectKey(thread_id), &value).ok()) {
      state.SkipWithError("the thread is missing");
      break;
    }
    {
      const syncer::db::ScopedSnapshot snapshot(db);
      std::unique_ptr<leveldb::Iterator> it(db->NewIterator(snapshot.options()));
      it->Seek(after);
      if (it->Valid()) {
        it->Prev();
      } else {
        it->SeekToLast();
      }
      if (!it->Valid() || !it->key().starts_with(prefix)) state.SkipWithError("the thread has no message entry");
    }
  }
  state.counters["stored_objects"] = static_cast<double>(stored_objects);
}

void BM_StartThreadCall(benchmark::State& state) {
  proto::handlers::StartThread_Request request;
  for (int i = 0; i < kRecipients; ++i) request.add_user_ids(UserId(i));
  const std::string bytes = request.SerializeAsString();
  TheAccount();
  std::string response;
  for (auto _ : state) {
    if (!CallHandler(proto::handlers::START_THREAD, bytes, &response)) state.SkipWithError("the start failed");
  }
  state.counters["stored_objects"] = static_cast<double>(stored_objects);
}

void BM_StartThreadSaveObjects(benchmark::State& state) {
  TheAccount();
  syncer::Thread thread_template;
  thread_template.add_dirty(1);
  thread_template.set_author_id(kUserId);
  thread_template.add_permits(proto::access::ALL);
  thread_template.add_reachable_permits(proto::access::ALL);
  thread_template.set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
  syncer::Thread_InboxRecord* inbox = thread_template.mutable_inbox_record();
  inbox->add_snippet_picture_user_ids(kUserId);
  for (int i = 0; i < kRecipients; ++i) inbox->add_snippet_picture_user_ids(UserId(i));
  inbox->set_title_from_other_user_names("P0, P1, P2 + 7");
  inbox->set_effective_title("P0, P1, P2 + 7");
  syncer::ThreadMember member_template;
  member_template.add_dirty(1);
  member_template.set_thread_access_level(proto::access::ThreadAccess::OWN);
  member_template.set_seen_message_sequence(-1);
  for (auto _ : state) {
    syncer::Thread thread = thread_template;
    thread.set_id(syncer::ID::NewTempId(proto::id::THREAD));
    thread.set_inbox_position(syncer::timestamp());
    std::vector<syncer::ThreadMember> members(kRecipients + 1, member_template);
    std::vector<const PbMessage*> objects = {&thread};
    for (int i = 0; i <= kRecipients; ++i) {
      syncer::ThreadMember& member = members[i];
      member.set_id(syncer::ID::NewTempId(proto::id::THREAD_MEMBER));
      member.set_thread_id(thread.id());
      member.set_root_id(thread.id());
      member.set_user_id(i == 0 ? std::string(kUserId) : UserId(i - 1));
      member.set_added_usec(syncer::timestamp());
      objects.push_back(&member);
    }
    if (!SaveDirectly(objects)) state.SkipWithError("the save failed");
  }
  state.counters["stored_objects"] = static_cast<double>(stored_objects);
}

BENCHMARK(BM_SendMessageCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendMessageSaveObjects)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendMessageReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartThreadCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartThreadSaveObjects)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  background_objects = syncer::benchmarks::TakeObjectsFlag(&argc, argv, background_objects);
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRatio("BM_SendMessageCall", "BM_SendMessageSaveObjects", 1.5);
    figures.PrintRatio("BM_StartThreadCall", "BM_StartThreadSaveObjects", 1.5);
  });
  AccountSlot().reset();
  return exit_code;
}
