// The autocomplete index against its floors, on 100,000 contacts
// (--objects=N for another count):
//
// - a ranked query (the 10 best of every person whose words the query's words
//   begin) against a scan of the same names, already in the normal form, that
//   tests every name and ranks the matches by the same features;
// - the normal form of ASCII and of accented text against a byte-wise
//   tolower loop over the same bytes;
// - building the index, with the heap it holds per contact, against building
//   the scan's list of normalised names; the heap per contact is split by
//   the records it goes to;
// - the spread of query times: one, two and three letters of many different
//   names, each query timed alone, with the median and the 99th percentile;
// - the same ranked query and spread over as many threads' titles (of every
//   thread class), in an index of their own, against a scan of the titles
//   that ranks the matches by the same features and score.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/ratios.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/autocomplete/index.h"
#include "syncer/core/autocomplete/normalize.h"
#include "syncer/core/autocomplete/score.h"

namespace {

// --objects, read by main before the first benchmark runs.
int contact_count = 100000;
constexpr int kResults = 10;
constexpr int kUser = proto::autocomplete::USER;

// Names of two or three syllables, so that words share prefixes the way
// people's names do.
std::string MakeWord(std::mt19937* random, int syllables) {
  static const char* const kOnsets[] = {"b", "c", "d", "f", "g", "h", "j",  "k",  "l",  "m",  "n",  "p",
                                        "r", "s", "t", "v", "w", "z", "br", "ch", "st", "tr", "sh", "gr"};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "y"};
  static const char* const kCodas[] = {"", "", "", "n", "r", "s", "l", "th", "m", "ck"};
  std::string word;
  for (int i = 0; i < syllables; ++i) {
    word += kOnsets[(*random)() % std::size(kOnsets)];
    word += kVowels[(*random)() % std::size(kVowels)];
    word += kCodas[(*random)() % std::size(kCodas)];
  }
  word[0] = static_cast<char>(std::toupper(word[0]));
  return word;
}

struct Person {
  syncer::User user;
  syncer::Contact contact;
};

// The same contacts every run. The target's last name is at least 8 bytes, so
// that it gives a query of every length from 1 to 8.
const std::vector<Person>& People() {
  static const std::vector<Person>* people = [] {
    auto* out = new std::vector<Person>();
    std::mt19937 random(20240611);
    for (int i = 0; i < contact_count; ++i) {
      Person p;
      const std::string id = "Uxy9E" + std::to_string(100000 + i);
      p.user.set_id(id);
      const std::string first = MakeWord(&random, 1 + random() % 2);
      p.user.set_name(first + " " + MakeWord(&random, 2 + random() % 2));
      p.user.set_first_name(first);
      p.contact.set_id("contact" + std::to_string(i));
      p.contact.set_user_id(id);
      p.contact.set_affinity((random() % 1000) / 100.0);
      out->push_back(std::move(p));
    }
    (*out)[contact_count / 2].user.set_name("Zed Trastoumberg");
    return out;
  }();
  return *people;
}

constexpr char kTarget[] = "trastoum";

std::unique_ptr<syncer::Autocomplete> BuildIndex() {
  auto index = std::make_unique<syncer::Autocomplete>(proto::rollouts::RolloutState(), "me");
  for (const Person& p : People()) index->AddContact(p.user, p.contact);
  return index;
}

syncer::Autocomplete& SharedIndex() {
  static syncer::Autocomplete* index = BuildIndex().release();
  return *index;
}

// The floor of the query: the names already in the normal form, scanned
// one by one.
struct ScanEntry {
  std::string id;
  std::string normal;
  double affinity;
};

const std::vector<ScanEntry>& ScanEntries() {
  static const std::vector<ScanEntry>* entries = [] {
    auto* out = new std::vector<ScanEntry>();
    for (const Person& p : People()) {
      out->push_back({p.user.id(), syncer::NormalizeText(p.user.name()), p.contact.affinity()});
    }
    return out;
  }();
  return *entries;
}

bool EveryTermBeginsAWord(std::string_view name, const std::vector<std::string>& terms) {
  for (const std::string& term : terms) {
    bool found = false;
    for (size_t begin = 0; begin < name.size() && !found;) {
      size_t end = name.find(' ', begin);
      if (end == std::string_view::npos) end = name.size();
      found = end - begin >= term.size() && name.compare(begin, term.size(), term) == 0;
      begin = end + 1;
    }
    if (!found) return false;
  }
  return true;
}

struct Scored {
  float score;
  const std::string* id;
};

// The index's score of a person, from the same features: a person, its
// affinity, and the whole query beginning its name.
float ScorePerson(const ScanEntry& e, const std::string& normal_query) {
  float total = 5.0f;
  if (e.affinity > 0) {
    total = static_cast<float>(total + 15.8);
    const float log_affinity = static_cast<float>(std::log1p(e.affinity));
    if (e.normal.compare(0, normal_query.size(), normal_query) == 0) {
      total += 45.0f * (static_cast<float>(normal_query.size()) / static_cast<float>(e.normal.size()));
    }
    total += 7.0f * log_affinity;
    return total;
  }
  if (e.normal.compare(0, normal_query.size(), normal_query) == 0) {
    total += 45.0f * (static_cast<float>(normal_query.size()) / static_cast<float>(e.normal.size()));
  }
  return total;
}

std::vector<std::string> ScanQuery(const std::string& query) {
  const std::string normal = syncer::NormalizeText(query);
  std::vector<std::string> terms;
  syncer::internal::ForEachNormalToken(normal, [&terms](std::string_view t) { terms.emplace_back(t); });
  std::vector<Scored> found;
  for (const ScanEntry& e : ScanEntries()) {
    if (EveryTermBeginsAWord(e.normal, terms)) found.push_back({ScorePerson(e, normal), &e.id});
  }
  auto better = [](const Scored& a, const Scored& b) { return a.score != b.score ? a.score > b.score : *a.id < *b.id; };
  const size_t kept = std::min<size_t>(kResults, found.size());
  std::partial_sort(found.begin(), found.begin() + kept, found.end(), better);
  std::vector<std::string> ids;
  for (size_t i = 0; i < kept; ++i) ids.push_back(*found[i].id);
  return ids;
}

std::vector<std::string> IndexQuery(const std::string& query) {
  proto::autocomplete::Results results;
  SharedIndex().FindMatches(query, &results, kUser, kResults, nullptr, nullptr);
  std::vector<std::string> ids;
  for (const auto& group : results.results()) {
    for (const auto& e : group.entries()) ids.push_back(e.id());
  }
  return ids;
}

// Both answer the same, or the comparison means nothing.
void CheckSameAnswer(const std::string& query, benchmark::State& state) {
  if (IndexQuery(query) != ScanQuery(query)) state.SkipWithError("the scan and the index disagree");
}

void BM_QueryIndex(benchmark::State& state) {
  const std::string query(kTarget, state.range(0));
  CheckSameAnswer(query, state);
  proto::autocomplete::Results results;
  size_t candidates = 0;
  for (auto _ : state) {
    results.Clear();
    SharedIndex().FindMatches(query, &results, kUser, kResults, nullptr, nullptr);
    benchmark::DoNotOptimize(results);
  }
  candidates = SharedIndex().CountMatches(query, kUser);
  state.counters["matches"] = static_cast<double>(candidates);
}

void BM_QueryScan(benchmark::State& state) {
  const std::string query(kTarget, state.range(0));
  CheckSameAnswer(query, state);
  for (auto _ : state) benchmark::DoNotOptimize(ScanQuery(query));
}

std::string AsciiText() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += People()[i].user.name() + " / Q3-Planning ";
  return text;
}

std::string AccentedText() {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "Crème Brûlée, Ångström, Ærøskøbing, Straße, Ça Été Déjà Noël. ";
  return text;
}

void Normalize(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    syncer::internal::NormalizeUtf8(text, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void NormalizeToStream(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::stringstream out;
    syncer::NormalizeUtf8(text, &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void Tolower(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i)
      out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_NormalizeAscii(benchmark::State& state) { Normalize(state, AsciiText()); }
void BM_NormalizeAsciiToStream(benchmark::State& state) { NormalizeToStream(state, AsciiText()); }
void BM_TolowerAscii(benchmark::State& state) { Tolower(state, AsciiText()); }
void BM_NormalizeAccented(benchmark::State& state) { Normalize(state, AccentedText()); }
void BM_NormalizeAccentedToStream(benchmark::State& state) { NormalizeToStream(state, AccentedText()); }
void BM_TolowerAccented(benchmark::State& state) { Tolower(state, AccentedText()); }

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_BuildIndex(benchmark::State& state) {
  People();
  double bytes_per_entry = 0;
  for (auto _ : state) {
    // The heap is measured outside the timing: reading it walks the arenas.
    auto index = std::make_unique<syncer::Autocomplete>(proto::rollouts::RolloutState(), "me");
    state.PauseTiming();
    const size_t with_emoji = HeapInUse();
    state.ResumeTiming();
    for (const Person& p : People()) index->AddContact(p.user, p.contact);
    state.PauseTiming();
    bytes_per_entry = static_cast<double>(HeapInUse() - with_emoji) / contact_count;
    index.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_entry"] = bytes_per_entry;
  state.counters["entries"] = contact_count;
  // Where a contact's bytes go: its records' own sizes, without what their
  // strings and containers hold on the heap beside them.
  state.counters["entry_record_bytes"] = sizeof(syncer::Autocomplete::Entry);
  state.counters["entry_head_bytes"] = sizeof(syncer::Autocomplete::EntryHead);
  state.counters["token_bytes"] = sizeof(syncer::Autocomplete::Token);
  double words = 0;
  for (const ScanEntry& e : ScanEntries()) words += 1 + std::count(e.normal.begin(), e.normal.end(), ' ');
  state.counters["words_per_entry"] = words / contact_count;
}

// The floor of building: the scan's list, every name put in the normal form.
void BM_BuildScanList(benchmark::State& state) {
  People();
  for (auto _ : state) {
    std::vector<ScanEntry> entries;
    entries.reserve(contact_count);
    for (const Person& p : People()) {
      entries.push_back({p.user.id(), syncer::NormalizeText(p.user.name()), p.contact.affinity()});
    }
    benchmark::DoNotOptimize(entries.data());
  }
}

// Times `queries` one at a time, in turn, against `index`, and reports the
// spread of those times beside the mean, which hides the slow queries a user
// waits on.
void TimeEachQuery(benchmark::State& state, const std::vector<std::string>& queries, syncer::Autocomplete& index,
                   int kinds) {
  std::vector<double> microseconds;
  proto::autocomplete::Results results;
  size_t next = 0;
  for (auto _ : state) {
    const std::string& query = queries[next++ % queries.size()];
    const auto begin = std::chrono::steady_clock::now();
    results.Clear();
    index.FindMatches(query, &results, kinds, kResults, nullptr, nullptr);
    benchmark::DoNotOptimize(results);
    microseconds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(microseconds.begin(), microseconds.end());
  if (!microseconds.empty()) {
    state.counters["p50_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    state.counters["max_us"] = microseconds.back();
  }
}

// Each query of `letters` letters of a different contact's last name, timed
// alone; the prefixes come from every thousandth contact, so that short ones
// repeat and long ones do not.
void BM_QueryIndexSpread(benchmark::State& state) {
  const int letters = static_cast<int>(state.range(0));
  std::vector<std::string> queries;
  for (int i = 0; i < contact_count; i += std::max(1, contact_count / 1000)) {
    const std::string& name = People()[i].user.name();
    const std::string last = name.substr(name.find(' ') + 1);
    queries.push_back(last.substr(0, letters));
  }
  TimeEachQuery(state, queries, SharedIndex(), kUser);
}

// Threads: titles of two to four words, of every class, with affinities
// and update times. The target's title holds the same last name as the
// target contact, so that the same queries find it.
constexpr int kThreadKinds = proto::autocomplete::DOCUMENT_THREAD | proto::autocomplete::GROUP_CHAT_THREAD |
                             proto::autocomplete::CHANNEL_THREAD | proto::autocomplete::TWO_PERSON_CHAT_THREAD;

const std::vector<syncer::Thread>& Threads() {
  static const std::vector<syncer::Thread>* threads = [] {
    auto* out = new std::vector<syncer::Thread>();
    out->reserve(contact_count);
    static const proto::threads::ThreadEnum_Class kClasses[] = {
        proto::threads::ThreadEnum::DOCUMENT, proto::threads::ThreadEnum::GROUP_CHAT,
        proto::threads::ThreadEnum::CHANNEL, proto::threads::ThreadEnum::TWO_PERSON_CHAT};
    std::mt19937 random(20240612);
    for (int i = 0; i < contact_count; ++i) {
      syncer::Thread t;
      t.set_id("Thr" + std::to_string(1000000 + i));
      t.set_thread_class(kClasses[random() % std::size(kClasses)]);
      std::string title = MakeWord(&random, 1 + random() % 3);
      for (int words = 1 + random() % 3; words > 0; --words) title += " " + MakeWord(&random, 1 + random() % 3);
      t.mutable_inbox_record()->set_effective_title(title);
      t.set_affinity((random() % 1000) / 100.0);
      t.set_updated_usec(1700000000000000 + static_cast<int64_t>(i) * 1000);
      out->push_back(std::move(t));
    }
    (*out)[contact_count / 2].mutable_inbox_record()->set_effective_title("Trastoumberg budget review");
    return out;
  }();
  return *threads;
}

syncer::Autocomplete& SharedThreadIndex() {
  static syncer::Autocomplete* index = [] {
    auto* out = new syncer::Autocomplete(proto::rollouts::RolloutState(), "me");
    for (const syncer::Thread& t : Threads()) out->AddThread(t, false);
    out->PlaceAddedWords();
    return out;
  }();
  return *index;
}

// The floor of a thread query: the titles already in the normal form, each
// tested word by word, the matches scored from the same features.
struct ThreadScanEntry {
  std::string id;
  std::string normal;
  int kinds;
  double affinity;
};

int ThreadKindOf(proto::threads::ThreadEnum_Class thread_class) {
  switch (thread_class) {
    case proto::threads::ThreadEnum::DOCUMENT:
      return proto::autocomplete::DOCUMENT_THREAD;
    case proto::threads::ThreadEnum::GROUP_CHAT:
      return proto::autocomplete::GROUP_CHAT_THREAD;
    case proto::threads::ThreadEnum::CHANNEL:
      return proto::autocomplete::CHANNEL_THREAD;
    default:
      return proto::autocomplete::TWO_PERSON_CHAT_THREAD;
  }
}

const std::vector<ThreadScanEntry>& ThreadScanEntries() {
  static const std::vector<ThreadScanEntry>* entries = [] {
    auto* out = new std::vector<ThreadScanEntry>();
    out->reserve(Threads().size());
    for (const syncer::Thread& t : Threads()) {
      out->push_back({t.id(), syncer::NormalizeText(t.inbox_record().effective_title()), ThreadKindOf(t.thread_class()),
                      t.affinity() + static_cast<double>(t.updated_usec()) / 1e16});
    }
    return out;
  }();
  return *entries;
}

// How many of the title's words each term begins, summed over the terms: 0
// when a term begins none of them. A word that comes twice counts once.
int CountTermWordMatches(std::string_view title, const std::vector<std::string>& terms) {
  int matched = 0;
  std::vector<std::string_view> words;
  for (size_t begin = 0; begin < title.size();) {
    size_t end = title.find(' ', begin);
    if (end == std::string_view::npos) end = title.size();
    const std::string_view word = title.substr(begin, end - begin);
    if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
    begin = end + 1;
  }
  for (const std::string& term : terms) {
    int found = 0;
    for (std::string_view word : words) found += word.size() >= term.size() && word.compare(0, term.size(), term) == 0;
    if (found == 0) return 0;
    matched += found;
  }
  return matched;
}

float ScoreThread(const ThreadScanEntry& e, const std::string& normal_query, int matched, int term_count) {
  syncer::autocomplete_internal::MatchFeatures features;
  if (e.normal.compare(0, normal_query.size(), normal_query) == 0) {
    features.Set(15, 1.0);
    features.Set(16, static_cast<float>(normal_query.size()) / static_cast<float>(e.normal.size()));
  }
  features.Set(3, std::log1p(e.affinity));
  features.Set(13, 1.0);
  switch (e.kinds) {
    case proto::autocomplete::CHANNEL_THREAD:
      features.Set(19, 1.0);
      break;
    case proto::autocomplete::DOCUMENT_THREAD:
      features.Set(18, 1.0);
      break;
    case proto::autocomplete::GROUP_CHAT_THREAD:
      features.Set(20, 1.0);
      break;
    default:
      features.Set(21, 1.0);
      break;
  }
  features.Set(1, static_cast<float>(matched) / static_cast<float>(term_count));
  return syncer::autocomplete_internal::Score(features);
}

std::vector<std::string> ThreadScanQuery(const std::string& query) {
  const std::string normal = syncer::NormalizeText(query);
  std::vector<std::string> terms;
  syncer::internal::ForEachNormalToken(normal, [&terms](std::string_view t) { terms.emplace_back(t); });
  struct Found {
    float score;
    int kinds;
    const std::string* id;
  };
  std::vector<Found> found;
  const int term_count = static_cast<int>(terms.size());
  for (const ThreadScanEntry& e : ThreadScanEntries()) {
    if (const int matched = CountTermWordMatches(e.normal, terms); matched > 0) {
      found.push_back({ScoreThread(e, normal, matched, term_count), e.kinds, &e.id});
    }
  }
  auto better = [](const Found& a, const Found& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.kinds != b.kinds) return a.kinds < b.kinds;
    return *a.id < *b.id;
  };
  const size_t kept = std::min<size_t>(kResults, found.size());
  std::partial_sort(found.begin(), found.begin() + kept, found.end(), better);
  std::vector<std::string> ids;
  for (size_t i = 0; i < kept; ++i) ids.push_back(*found[i].id);
  return ids;
}

std::vector<std::string> ThreadIndexQuery(const std::string& query) {
  proto::autocomplete::Results results;
  SharedThreadIndex().FindMatches(query, &results, kThreadKinds, kResults, nullptr, nullptr);
  std::vector<std::string> ids;
  for (const auto& group : results.results()) {
    for (const auto& e : group.entries()) ids.push_back(e.id());
  }
  return ids;
}

void BM_ThreadQueryIndex(benchmark::State& state) {
  const std::string query(kTarget, state.range(0));
  if (ThreadIndexQuery(query) != ThreadScanQuery(query)) state.SkipWithError("the scan and the index disagree");
  proto::autocomplete::Results results;
  for (auto _ : state) {
    results.Clear();
    SharedThreadIndex().FindMatches(query, &results, kThreadKinds, kResults, nullptr, nullptr);
    benchmark::DoNotOptimize(results);
  }
  state.counters["matches"] = static_cast<double>(SharedThreadIndex().CountMatches(query, kThreadKinds));
}

void BM_ThreadQueryScan(benchmark::State& state) {
  const std::string query(kTarget, state.range(0));
  if (ThreadIndexQuery(query) != ThreadScanQuery(query)) state.SkipWithError("the scan and the index disagree");
  for (auto _ : state) benchmark::DoNotOptimize(ThreadScanQuery(query));
}

// As BM_QueryIndexSpread, over the words of every thousandth thread's title.
void BM_ThreadQueryIndexSpread(benchmark::State& state) {
  const int letters = static_cast<int>(state.range(0));
  std::vector<std::string> queries;
  for (int i = 0; i < contact_count; i += std::max(1, contact_count / 1000)) {
    const std::string& title = Threads()[i].inbox_record().effective_title();
    const size_t space = title.rfind(' ');
    const std::string last = space == std::string::npos ? title : title.substr(space + 1);
    queries.push_back(last.substr(0, letters));
  }
  TimeEachQuery(state, queries, SharedThreadIndex(), kThreadKinds);
}

BENCHMARK(BM_QueryIndex)->DenseRange(1, 8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryIndexSpread)->DenseRange(1, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryScan)->DenseRange(1, 8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThreadQueryIndex)->DenseRange(1, 8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThreadQueryIndexSpread)->DenseRange(1, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThreadQueryScan)->DenseRange(1, 8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalizeAscii);
BENCHMARK(BM_NormalizeAsciiToStream);
BENCHMARK(BM_TolowerAscii);
BENCHMARK(BM_NormalizeAccented);
BENCHMARK(BM_NormalizeAccentedToStream);
BENCHMARK(BM_TolowerAccented);
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildScanList)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  contact_count = static_cast<int>(syncer::benchmarks::TakeObjectsFlag(&argc, argv, contact_count));
  return syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    // The scan over the index: the index must be the faster.
    for (int letters = 1; letters <= 8; ++letters) {
      const std::string arg = "/" + std::to_string(letters);
      const double index = figures.Nanoseconds("BM_QueryIndex" + arg);
      const double scan = figures.Nanoseconds("BM_QueryScan" + arg);
      if (index > 0 && scan > 0) {
        std::printf("%d letters: the scan takes %.1fx the index's time (goal: %s)\n", letters, scan / index,
                    letters < 3 ? "at least 2x" : "at least 10x");
      }
      const double thread_index = figures.Nanoseconds("BM_ThreadQueryIndex" + arg);
      const double thread_scan = figures.Nanoseconds("BM_ThreadQueryScan" + arg);
      if (thread_index > 0 && thread_scan > 0) {
        std::printf("%d letters over threads: the scan takes %.1fx the index's time (goal: %s)\n", letters,
                    thread_scan / thread_index, letters < 3 ? "at least 2x" : "at least 10x");
      }
    }
  });
}
