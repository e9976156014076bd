// The database's start-up against its floor, and the memory of its first-run
// index rebuild, over an account of 100,000 start-up objects (--objects=N
// for another size) (threads with
// their documents and folder entries, folders and their members, users and
// their contacts, signals, workgroups, the company with its members and
// invitations, user requests, element configs) plus what the store holds
// beside them (the signed-in user's thread memberships, workgroup members).
// The account is written once per run, through the sync engine's own path for
// server data (Database::ApplySyncerResponse), into a folder on disk; it is
// written and first started in child processes so that this one stays small.
//
// - Database::InitializeObjects, the start-up load of an account started
//   before (its upgrade markers set), and Database::Initialize, the same with
//   the search index filled from the loaded objects, each over a freshly
//   opened database;
// - the floor: the same keys scanned with LevelDB opened alike, each value
//   parsed into a new message of its type in the same lists of a payload;
//   its resident memory is that of the parsed messages alone;
// - the peak resident memory of the first start's index work over a copy of
//   the account that never started (RunIndexUpgrades, and the full
//   RebuildIndexes), each in a child process that opens the database and runs
//   only that, against a child that only opens it: the difference is what the
//   rebuild costs.
//
// Every iteration of the engine and of the floor starts from a trimmed heap
// (what earlier iterations freed given back), as a start-up in a new process
// does: neither reuses pages the other must fault in. The resident memory an
// iteration added is read after it, from the same mark. The engine's load
// over the floor, in time and in resident memory per object, is printed at
// the end of the run.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <google/protobuf/message.h>
#include <leveldb/db.h>

#include "api.pb.h"
#include "benchmarks/ratios.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"

namespace {

using PbMessage = google::protobuf::Message;

constexpr char kUserId[] = "abcAEAself1";
constexpr char kServer[] = "https://api.workspace.example";
constexpr char kCompanyId[] = "abcAcA00000";
constexpr int64_t kBaseUsec = 1700000000000000;

// The account's start-up objects by type, at 100,000 objects (--objects=N
// scales every count by N / 100,000); they add up to `objects`.
struct Shape {
  int threads = 24000;  // each with its document and folder entry
  int folders = 1500;
  int folder_members = 6000;
  int users = 6000;  // the signed-in user among them
  int contacts = 6000;
  int signals = 5000;
  int workgroups = 200;
  int company_members = 2999;
  int invited_company_members = 100;
  int user_requests = 100;
  int element_configs = 100;
  // Stored beside them, not loaded at start-up.
  int workgroup_members = 2000;

  constexpr int Objects() const {
    return 3 * threads + folders + folder_members + users + contacts + signals + workgroups + 1 + company_members +
           invited_company_members + user_requests + element_configs;
  }
  void Scale(int64_t objects) {
    const double factor = static_cast<double>(objects) / Objects();
    for (int* count : {&threads, &folders, &folder_members, &users, &contacts, &signals, &workgroups, &company_members,
                       &invited_company_members, &user_requests, &element_configs, &workgroup_members}) {
      *count = std::max(1, static_cast<int>(*count * factor + 0.5));
    }
  }
};
static_assert(Shape().Objects() == 100000);

// Set by main from --objects before the first benchmark runs.
Shape shape;

// A server-form id of the type: "abcA", the type's letter, "A", and the
// number in five base-62 digits.
std::string Id(proto::id::Type type, int n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string tail(5, '0');
  for (int i = 4; i >= 0; --i) {
    tail[i] = kDigits[n % 62];
    n /= 62;
  }
  return std::string("abcA") + syncer::ID::CharFromType(type) + "A" + tail;
}
std::string UserId(int n) { return n == 0 ? kUserId : Id(proto::id::USER, n); }

std::string Words(int n, int count) {
  static const char* const kWords[] = {"plan",   "budget", "review", "notes",   "launch", "design", "draft",
                                       "weekly", "team",   "goals",  "roadmap", "hiring", "retro",  "memo"};
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += kWords[(n * 7 + i * 3) % (sizeof(kWords) / sizeof(kWords[0]))];
  }
  return text + " " + std::to_string(n);
}

// The account's objects in payloads of a few thousand, as the server sends
// them; the last carries the checkpoint of a finished first sync.
std::vector<syncer::Payload> AccountPayloads() {
  std::vector<syncer::Payload> payloads(1);
  int in_last = 0;
  // Called once for each object (a thread for its four).
  auto next = [&]() -> syncer::Payload& {
    if (++in_last > 2000) {
      payloads.emplace_back();
      in_last = 1;
    }
    return payloads.back();
  };
  for (int t = 0; t < shape.threads; ++t) {
    const std::string thread_id = Id(proto::id::THREAD, t);
    const std::string document_id = Id(proto::id::DOCUMENT, t);
    const std::string folder_id = Id(proto::id::FOLDER, t % shape.folders);
    const int64_t updated = kBaseUsec + t * 60000000LL;
    syncer::Payload& payload = next();
    syncer::Thread* thread = payload.add_threads();
    thread->set_id(thread_id);
    thread->set_sequence(10 + t % 50);
    thread->set_root_id(thread_id);
    thread->set_part_checksum(0x9e3779b97f4a7c15ULL * (t + 1));
    thread->set_title(Words(t, 4));
    thread->set_author_id(UserId(t % shape.users));
    thread->set_document_id(document_id);
    thread->set_created_usec(updated - 86400000000LL);
    thread->set_updated_usec(updated);
    thread->set_inbox_position(updated);
    thread->set_unread_count(t % 7 == 0 ? 2 : 0);
    thread->set_secret_path(Words(t, 2) + "-" + thread_id);
    syncer::Thread_InboxRecord* inbox = thread->mutable_inbox_record();
    inbox->set_effective_title(thread->title());
    inbox->set_last_activity_usec(updated);
    inbox->add_read_user_ids(kUserId);
    inbox->add_snippet_picture_user_ids(UserId((t + 1) % shape.users));

    syncer::Document* document = payload.add_documents();
    document->set_id(document_id);
    document->set_sequence(thread->sequence());
    document->set_root_id(thread_id);
    document->set_thread_id(thread_id);
    document->set_title(thread->title());
    document->set_updated_usec(updated);

    syncer::FolderObject* entry = payload.add_folder_objects();
    entry->set_id(Id(proto::id::FOLDER_OBJECT, t));
    entry->set_sequence(3);
    entry->set_root_id(folder_id);
    entry->set_folder_id(folder_id);
    entry->set_object_id(thread_id);
    entry->set_position(std::to_string(t));
    entry->set_created_usec(updated);
    entry->set_updated_usec(updated);
    entry->set_document_id(document_id);
    entry->set_document_title(thread->title());

    syncer::ThreadMember* member = payload.add_thread_members();
    member->set_id(Id(proto::id::THREAD_MEMBER, t));
    member->set_sequence(2);
    member->set_root_id(thread_id);
    member->set_thread_id(thread_id);
    member->set_user_id(kUserId);
    member->set_added_usec(updated);
    member->set_seen_message_sequence(thread->sequence());
  }
  for (int f = 0; f < shape.folders; ++f) {
    syncer::Folder* folder = next().add_folders();
    folder->set_id(Id(proto::id::FOLDER, f));
    folder->set_sequence(5);
    folder->set_root_id(folder->id());
    folder->set_title(Words(f, 2));
    folder->set_creator_id(UserId(f % shape.users));
    if (f >= 10) folder->set_parent_id(Id(proto::id::FOLDER, f % 10));
    folder->set_created_usec(kBaseUsec + f * 1000000LL);
    folder->set_updated_usec(kBaseUsec + f * 2000000LL);
  }
  for (int m = 0; m < shape.folder_members; ++m) {
    syncer::FolderMember* member = next().add_folder_members();
    const std::string folder_id = Id(proto::id::FOLDER, m % shape.folders);
    member->set_id(Id(proto::id::FOLDER_MEMBER, m));
    member->set_sequence(1);
    member->set_root_id(folder_id);
    member->set_folder_id(folder_id);
    member->set_user_id(UserId(m % 4 == 0 ? 0 : m % shape.users));
    member->set_created_usec(kBaseUsec + m * 1000000LL);
  }
  for (int u = 0; u < shape.users; ++u) {
    syncer::User* user = next().add_users();
    user->set_id(UserId(u));
    user->set_sequence(4);
    user->set_root_id(user->id());
    const std::string first = std::string("First") + static_cast<char>('a' + u % 26) + std::to_string(u);
    user->set_first_name(first);
    user->set_name(first + " Last" + std::to_string(u * 31 % 997));
    user->set_company_id(kCompanyId);
    user->mutable_company_data()->set_id(kCompanyId);
    user->mutable_company_data()->set_name("Example Company");
    user->set_created_usec(kBaseUsec - u * 1000000LL);
    proto::users::Email* email = user->add_emails();
    email->set_address("person" + std::to_string(u) + "@example.com");
    proto::users::Pictures_Image* picture = user->add_pictures();
    picture->set_url("https://pictures.example/" + user->id() + "_64.png");
    picture->set_width(64);
    picture->set_height(64);
  }
  for (int c = 0; c < shape.contacts; ++c) {
    syncer::Contact* contact = next().add_contacts();
    contact->set_id(Id(proto::id::CONTACT, c));
    contact->set_sequence(2);
    contact->set_root_id(kUserId);
    contact->set_user_id(UserId(c % (shape.users - 1) + 1));
    contact->set_affinity(1.0 / (c + 1));
    contact->set_company_id(kCompanyId);
    if (c % 3 == 0) contact->set_thread_id(Id(proto::id::THREAD, c % shape.threads));
  }
  for (int s = 0; s < shape.signals; ++s) {
    syncer::Signal* signal = next().add_signals();
    const std::string thread_id = Id(proto::id::THREAD, s % shape.threads);
    signal->set_id(Id(proto::id::SIGNAL, s));
    signal->set_sequence(1);
    signal->set_root_id(kUserId);
    signal->set_thread_id(thread_id);
    signal->set_message_id(Id(proto::id::MESSAGE, s));
    signal->set_display_usec(kBaseUsec + s * 30000000LL);
    signal->set_summary_rtml("<b>" + UserId(s % shape.users) + "</b> mentioned you in " + Words(s, 3));
    signal->set_user_id(UserId(s % shape.users));
    signal->set_read(s % 5 != 0);
    signal->add_picture_user_ids(UserId(s % shape.users));
  }
  for (int w = 0; w < shape.workgroups; ++w) {
    syncer::Workgroup* workgroup = next().add_workgroups();
    workgroup->set_id(Id(proto::id::WORKGROUP, w));
    workgroup->set_sequence(3);
    workgroup->set_root_id(workgroup->id());
    workgroup->set_name(Words(w, 2));
    workgroup->set_domain("example.com");
    workgroup->set_created_by(UserId(w % shape.users));
    workgroup->set_company_id(kCompanyId);
  }
  for (int m = 0; m < shape.workgroup_members; ++m) {
    syncer::WorkgroupMember* member = next().add_workgroup_members();
    member->set_id(Id(proto::id::WORKGROUP_MEMBER, m));
    member->set_sequence(1);
    member->set_root_id(Id(proto::id::WORKGROUP, m % shape.workgroups));
    member->set_workgroup_id(member->root_id());
    member->set_user_id(UserId(m % shape.users));
  }
  {
    syncer::Company* company = next().add_companies();
    company->set_id(kCompanyId);
    company->set_sequence(7);
    company->set_root_id(kCompanyId);
  }
  for (int m = 0; m < shape.company_members; ++m) {
    syncer::CompanyMember* member = next().add_company_members();
    member->set_id(Id(proto::id::COMPANY_MEMBER, m));
    member->set_sequence(1);
    member->set_root_id(kCompanyId);
    member->set_company_id(kCompanyId);
    member->set_user_id(UserId(m % shape.users));
    member->set_name("Member " + std::to_string(m));
    member->set_email_address("person" + std::to_string(m % shape.users) + "@example.com");
  }
  for (int m = 0; m < shape.invited_company_members; ++m) {
    syncer::InvitedCompanyMember* member = next().add_invited_company_members();
    member->set_id(Id(proto::id::INVITED_COMPANY_MEMBER, m));
    member->set_sequence(1);
    member->set_root_id(kCompanyId);
    member->set_company_id(kCompanyId);
    member->set_name("Invited " + std::to_string(m));
    member->set_email("invited" + std::to_string(m) + "@example.org");
  }
  for (int r = 0; r < shape.user_requests; ++r) {
    syncer::UserRequest* request = next().add_user_requests();
    request->set_id(Id(proto::id::USER_REQUEST, r));
    request->set_sequence(1);
    request->set_root_id(kUserId);
    request->set_user_id(kUserId);
    request->set_sender_id(UserId(r + 1));
    request->set_created_usec(kBaseUsec + r * 1000000LL);
    request->set_display_name("Requester " + std::to_string(r));
  }
  for (int e = 0; e < shape.element_configs; ++e) {
    syncer::ElementConfig* config = next().add_element_configs();
    config->set_id(Id(proto::id::ELEMENT_CONFIG, e));
    config->set_sequence(1);
    config->set_root_id(config->id());
    config->set_name("Element " + std::to_string(e));
    config->set_description(Words(e, 6));
    config->set_company_id(kCompanyId);
  }
  // Every object the server sends carries the checksum of its parts.
  uint64_t checksum = 0;
  for (syncer::Payload& payload : payloads) {
    const google::protobuf::Reflection* reflection = payload.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> lists;
    reflection->ListFields(payload, &lists);
    for (const google::protobuf::FieldDescriptor* list : lists) {
      if (!list->is_repeated() || list->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      const google::protobuf::FieldDescriptor* field = list->message_type()->FindFieldByName("part_checksum");
      if (!field) continue;
      for (int i = 0; i < reflection->FieldSize(payload, list); ++i) {
        PbMessage* object = reflection->MutableRepeatedMessage(&payload, list, i);
        if (!object->GetReflection()->HasField(*object, field)) {
          object->GetReflection()->SetUInt64(object, field, 0x9e3779b97f4a7c15ULL * ++checksum);
        }
      }
    }
  }
  payloads.back().set_min_updated_usec(kBaseUsec + 1000000000000LL);
  return payloads;
}

// Start-up objects in a payload, counted over its lists.
int CountStartupObjects(const syncer::Payload& p) {
  return p.threads_size() + p.documents_size() + p.users_size() + p.contacts_size() + p.folders_size() +
         p.folder_members_size() + p.folder_objects_size() + p.workgroups_size() + p.user_requests_size() +
         p.companies_size() + p.company_members_size() + p.signals_size() + p.invited_company_members_size() +
         p.element_configs_size();
}

// Keeps the engine's INFO lines out of the benchmark's output; warnings and
// errors still show.
class WarningsChannel : public syncer::Log::Channel {
 public:
  void AddMessage(const syncer::LogMessage& record) override {
    if (record.level() >= static_cast<int>(syncer::LogLevel::WARN)) stderr_.AddMessage(record);
  }

 private:
  syncer::StderrLogChannel stderr_;
};

// Runs `work` in a forked child; true when it returned true. `peak_kib`, when
// given, receives the child's peak resident set. The child starts with this
// process's resident pages, so a figure means something only next to a
// child's that did less.
bool RunInChild(const std::function<bool()>& work, long* peak_kib) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  if (peak_kib) *peak_kib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Set once this process opens a database: LevelDB's background thread is not
// forked, so a child of this process could no longer compact.
bool opened_here = false;

std::unique_ptr<syncer::Database> OpenDatabase(const std::filesystem::path& data) {
  auto database = std::make_unique<syncer::Database>();
  if (!database->Open(kUserId, data.string(), kServer, false, true, false, nullptr, nullptr)) return nullptr;
  database->EnableThumbnailParcels();
  return database;
}

// The run's folders: the account as written ("fresh", never started) and a
// copy that has had its first start ("started").
class Account {
 public:
  Account()
      : root_(std::filesystem::temp_directory_path() / ("database-benchmark-" + std::to_string(::getpid()))),
        fresh_(root_ / "fresh"),
        started_(root_ / "started") {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(fresh_);
    ok_ = RunInChild(
        [&] {
          std::unique_ptr<syncer::Database> database = OpenDatabase(fresh_);
          if (!database) return false;
          for (const syncer::Payload& payload : AccountPayloads()) {
            proto::api::SyncerResponse response;
            *response.mutable_payloads() = payload;
            syncer::Changes changes(syncer::Changes::NETWORK);
            if (!database->ApplySyncerResponse(response, &changes, syncer::Source::PARTIAL)) return false;
          }
          return true;
        },
        nullptr);
    if (!ok_) return;
    CopyFresh(started_);
    ok_ = RunInChild(
        [&] {
          std::unique_ptr<syncer::Database> database = OpenDatabase(started_);
          syncer::Payload payload;
          return database && database->InitializeObjects(&payload) && CountStartupObjects(payload) == shape.Objects();
        },
        nullptr);
  }
  ~Account() { std::filesystem::remove_all(root_); }

  bool ok() const { return ok_; }
  const std::filesystem::path& started() const { return started_; }
  // A copy of the never started account, replacing what `to` held.
  void CopyFresh(const std::filesystem::path& to) const {
    std::filesystem::remove_all(to);
    std::filesystem::copy(fresh_, to, std::filesystem::copy_options::recursive);
  }
  std::filesystem::path Scratch() const { return root_ / "scratch"; }

 private:
  const std::filesystem::path root_;
  const std::filesystem::path fresh_;
  const std::filesystem::path started_;
  bool ok_ = false;
};

// Written on first use, removed at the end of main.
std::unique_ptr<Account> account;

const Account& PreparedAccount() {
  if (!account) account = std::make_unique<Account>();
  return *account;
}

// ---- The first start's index work: peak memory

void BM_FirstRunRebuildPeakMemory(benchmark::State& state) {
  if (opened_here) {
    state.SkipWithError("must run before any benchmark that opens a database in this process");
    return;
  }
  const Account& prepared = PreparedAccount();
  if (!prepared.ok()) {
    state.SkipWithError("the account could not be written");
    return;
  }
  const std::filesystem::path scratch = prepared.Scratch();
  // Each child opens its own copy of the never started account.
  auto measure = [&](const std::function<bool(syncer::Database*)>& step, long* peak_kib) {
    prepared.CopyFresh(scratch);
    return RunInChild(
        [&] {
          std::unique_ptr<syncer::Database> database = OpenDatabase(scratch);
          return database && step(database.get());
        },
        peak_kib);
  };
  long open_kib = 0, upgrades_kib = 0, rebuild_kib = 0;
  for (auto _ : state) {
    if (!measure([](syncer::Database*) { return true; }, &open_kib) ||
        !measure(
            [](syncer::Database* database) {
              // The first start's work, which leaves the markers behind.
              const char* const marker = "perform_index_upgrade_THREAD_11";
              return database->preferences()->Get(marker).empty() && database->RunIndexUpgrades() &&
                     !database->preferences()->Get(marker).empty();
            },
            &upgrades_kib) ||
        !measure(
            [](syncer::Database* database) {
              std::vector<std::string> threads;
              if (!database->RebuildIndexes(nullptr)) return false;
              database->index()->ListIds("Thread/all", &threads);
              return static_cast<int>(threads.size()) == shape.threads;
            },
            &rebuild_kib)) {
      state.SkipWithError("a child failed");
      return;
    }
  }
  std::filesystem::remove_all(scratch);
  const double mib = 1024.0;
  state.counters["open_only_MiB"] = open_kib / mib;
  state.counters["upgrades_peak_MiB"] = upgrades_kib / mib;
  state.counters["rebuild_peak_MiB"] = rebuild_kib / mib;
  state.counters["upgrades_extra_MiB"] = (upgrades_kib - open_kib) / mib;
  state.counters["rebuild_extra_MiB"] = (rebuild_kib - open_kib) / mib;
  std::printf(
      "First start over %d objects, peak resident memory of a child process: %.1f MiB opening only, %.1f MiB "
      "with RunIndexUpgrades (+%.1f MiB), %.1f MiB with RebuildIndexes (+%.1f MiB)\n",
      shape.Objects(), open_kib / mib, upgrades_kib / mib, (upgrades_kib - open_kib) / mib, rebuild_kib / mib,
      (rebuild_kib - open_kib) / mib);
}
// Registered first: it forks, which only a process that has not opened a
// database may do.
BENCHMARK(BM_FirstRunRebuildPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The start-up load against its floor

void SetPerObjectCounters(benchmark::State& state) {
  const double objects = static_cast<double>(state.iterations()) * shape.Objects();
  state.SetItemsProcessed(static_cast<int64_t>(objects));
  state.counters["objects"] = shape.Objects();
  state.counters["us_per_object"] =
      benchmark::Counter(objects / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The resident memory the last iteration added, by benchmark name, for the
// comparison printed after the table.
std::map<std::string, double> resident_bytes_per_object;

void SetResidentCounters(benchmark::State& state, const std::string& name, double resident_added_mib) {
  const double per_object = resident_added_mib * 1024 * 1024 / shape.Objects();
  state.counters["resident_added_MiB"] = resident_added_mib;
  state.counters["resident_bytes_per_object"] = per_object;
  resident_bytes_per_object[name] = per_object;
}

// The engine's start-up over a database opened for each iteration (untimed);
// the payload is checked and freed outside the timing.
//
// Counters: the time per object, and the resident memory the load added
// above the opened database (the heap trimmed first, so that what earlier
// iterations freed is not counted in either), per object.
void LoadThroughEngine(benchmark::State& state, const std::string& name,
                       const std::function<bool(syncer::Database*, syncer::Payload*)>& load) {
  const Account& prepared = PreparedAccount();
  if (!prepared.ok()) {
    state.SkipWithError("the account could not be written");
    return;
  }
  opened_here = true;
  double resident_added_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<syncer::Database> database = OpenDatabase(prepared.started());
    auto payload = std::make_unique<syncer::Payload>();
    if (!database) {
      state.SkipWithError("the database did not open");
      break;
    }
    ::malloc_trim(0);
    const double opened_mib = syncer::benchmarks::ResidentMiB();
    state.ResumeTiming();
    const bool ok = load(database.get(), payload.get());
    state.PauseTiming();
    resident_added_mib = syncer::benchmarks::ResidentMiB() - opened_mib;
    if (!ok) {
      state.SkipWithError("the load failed");
      break;
    }
    payload.reset();
    database.reset();
    state.ResumeTiming();
  }
  SetPerObjectCounters(state);
  SetResidentCounters(state, name, resident_added_mib);
}

void BM_Engine_InitializeObjects(benchmark::State& state) {
  LoadThroughEngine(state, "BM_Engine_InitializeObjects", [](syncer::Database* database, syncer::Payload* payload) {
    return database->InitializeObjects(payload) && CountStartupObjects(*payload) == shape.Objects();
  });
}
BENCHMARK(BM_Engine_InitializeObjects)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// With the search index filled; Initialize keeps its payload, so this also
// frees it.
void BM_Engine_Initialize(benchmark::State& state) {
  LoadThroughEngine(state, "BM_Engine_Initialize",
                    [](syncer::Database* database, syncer::Payload*) { return database->Initialize(); });
}
BENCHMARK(BM_Engine_Initialize)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// The start-up types, ascending, with the payload list each one's objects go
// to.
using Adder = PbMessage* (*)(syncer::Payload*);
const std::pair<proto::id::Type, Adder> kStartupLists[] = {
    {proto::id::THREAD, [](syncer::Payload* p) -> PbMessage* { return p->add_threads(); }},
    {proto::id::DOCUMENT, [](syncer::Payload* p) -> PbMessage* { return p->add_documents(); }},
    {proto::id::USER, [](syncer::Payload* p) -> PbMessage* { return p->add_users(); }},
    {proto::id::CONTACT, [](syncer::Payload* p) -> PbMessage* { return p->add_contacts(); }},
    {proto::id::FOLDER, [](syncer::Payload* p) -> PbMessage* { return p->add_folders(); }},
    {proto::id::FOLDER_MEMBER, [](syncer::Payload* p) -> PbMessage* { return p->add_folder_members(); }},
    {proto::id::FOLDER_OBJECT, [](syncer::Payload* p) -> PbMessage* { return p->add_folder_objects(); }},
    {proto::id::WORKGROUP, [](syncer::Payload* p) -> PbMessage* { return p->add_workgroups(); }},
    {proto::id::USER_REQUEST, [](syncer::Payload* p) -> PbMessage* { return p->add_user_requests(); }},
    {proto::id::COMPANY, [](syncer::Payload* p) -> PbMessage* { return p->add_companies(); }},
    {proto::id::COMPANY_MEMBER, [](syncer::Payload* p) -> PbMessage* { return p->add_company_members(); }},
    {proto::id::SIGNAL, [](syncer::Payload* p) -> PbMessage* { return p->add_signals(); }},
    {proto::id::INVITED_COMPANY_MEMBER,
     [](syncer::Payload* p) -> PbMessage* { return p->add_invited_company_members(); }},
    {proto::id::ELEMENT_CONFIG, [](syncer::Payload* p) -> PbMessage* { return p->add_element_configs(); }},
};

// The same keys of the same files, with LevelDB opened as the engine opens
// it, for each iteration (untimed), from a trimmed heap as the engine's.
// Counters: as the engine's; the resident memory is the parsed messages'.
void BM_Floor_ScanAndParse(benchmark::State& state) {
  const Account& prepared = PreparedAccount();
  if (!prepared.ok()) {
    state.SkipWithError("the account could not be written");
    return;
  }
  opened_here = true;
  syncer::db::Options options;
  syncer::Database::SetStoreOptions(&options, false);
  const std::string path = (prepared.started() / (std::string(kUserId) + ".2.0")).string();
  int64_t bytes = 0;
  double resident_added_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    leveldb::DB* opened = nullptr;
    if (!leveldb::DB::Open(*options.leveldb_options(), path, &opened).ok()) {
      state.SkipWithError("the database did not open");
      break;
    }
    std::unique_ptr<leveldb::DB> db(opened);
    auto payload = std::make_unique<syncer::Payload>();
    ::malloc_trim(0);
    const double opened_mib = syncer::benchmarks::ResidentMiB();
    state.ResumeTiming();
    for (const auto& [type, add] : kStartupLists) {
      const std::string prefix = syncer::ObjectKey(type, leveldb::Slice());
      std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
      for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
        const leveldb::Slice value = it->value();
        add(payload.get())->ParsePartialFromArray(value.data(), static_cast<int>(value.size()));
        bytes += static_cast<int64_t>(value.size());
      }
    }
    state.PauseTiming();
    resident_added_mib = syncer::benchmarks::ResidentMiB() - opened_mib;
    if (CountStartupObjects(*payload) != shape.Objects()) {
      state.SkipWithError("the scan did not find every object");
      break;
    }
    payload.reset();
    db.reset();
    state.ResumeTiming();
  }
  SetPerObjectCounters(state);
  SetResidentCounters(state, "BM_Floor_ScanAndParse", resident_added_mib);
  state.SetBytesProcessed(bytes);
}

// "NAME: B bytes resident per object against the floor's F: R.RRx", with the
// goal; nothing when either did not run.
void PrintResidentRatio(const std::string& engine, const std::string& floor, double goal) {
  auto find = [](const std::string& name) -> double {
    const auto found = resident_bytes_per_object.find(name);
    return found == resident_bytes_per_object.end() ? 0 : found->second;
  };
  const double e = find(engine);
  const double f = find(floor);
  if (e <= 0 || f <= 0) return;
  std::printf(
      "%s: %.0f bytes resident per object against %s's %.0f (the parsed messages): %.2fx (goal: within %.1fx)\n",
      engine.c_str(), e, floor.c_str(), f, e / f, goal);
}
BENCHMARK(BM_Floor_ScanAndParse)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  shape.Scale(syncer::benchmarks::TakeObjectsFlag(&argc, argv, shape.Objects()));
  syncer::Log::instance().AddChannel(std::make_shared<WarningsChannel>());
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRatio("BM_Engine_InitializeObjects", "BM_Floor_ScanAndParse");
    figures.PrintRatio("BM_Engine_Initialize", "BM_Floor_ScanAndParse", 2);
    PrintResidentRatio("BM_Engine_InitializeObjects", "BM_Floor_ScanAndParse", 1.5);
    PrintResidentRatio("BM_Engine_Initialize", "BM_Floor_ScanAndParse", 1.5);
  });
  account.reset();
  return exit_code;
}
