/*
 * Exercises the Metrics queue from the outside: entries go in through Record, AddMetric,
 * AddClientperfMetric and Requeue, come out through TakePending as a RecordMetricsRequest, and are
 * compared there by content and order. The fixture supplies a manual clock, which makes time
 * stamps exact, and a log capture, which shows refused names and dropped entries. Named metrics
 * and clientperf metrics travel in separate lists of the same request, so tests check the two side
 * by side. The last test runs on real threads and checks that order survives per thread, since the
 * order between threads is not fixed.
 */
#include "syncer/app/metrics.h"

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using syncer::testing::ManualClock;
using ::testing::ElementsAre;

// Engine time in microseconds at the start of each test; expected stamps are written as this plus
// the steps advanced.
constexpr int64_t kStart = 1700000000000000;

// Keeps the order of the request, so one ElementsAre on the result checks content, count and queue
// order together.
std::vector<std::string> Names(const proto::api::RecordMetricsRequest& request) {
  std::vector<std::string> names;
  for (const proto::metrics::Metric& metric : request.metrics()) names.push_back(metric.name());
  return names;
}

std::vector<std::string> ActiveObjects(const proto::api::RecordMetricsRequest& request) {
  std::vector<std::string> ids;
  for (const proto::metrics::ClientperfMetric& metric : request.clientperf_metrics()) {
    ids.push_back(metric.active_object_id());
  }
  return ids;
}

// The id is the only field that varies, which lets tests tell entries apart by it alone.
proto::metrics::ClientperfMetric Clientperf(const std::string& active_object_id) {
  proto::metrics::ClientperfMetric metric;
  metric.set_active_object_id(active_object_id);
  metric.set_time(1.5);
  return metric;
}

class MetricsTest : public ::testing::Test {
 protected:
  // Stamps are compared for equality, so time may move only where a test advances it.
  ManualClock clock_{kStart};
  // Records pile up over a whole test; a loop over cases must note the count before each step and
  // look only at what was added.
  LogCapture log_;
};

// The empty name passes. A refused name is quoted with bytes outside printable ASCII as \x and two
// lowercase hex digits, and with a backslash doubled, so a newline in a name cannot split the log
// line.
TEST_F(MetricsTest, NamesOutsideLettersDigitsAndUnderscoreAreRefusedAndQuotedSafely) {
  struct Case {
    std::string name;
    bool valid;
    std::string logged;  // what the refusal's log line quotes
  };
  // Too long to be quoted whole: the log line is expected to hold the first 80 bytes, then the
  // full length.
  const std::string long_name = std::string(1000, '-');
  const Case cases[] = {
      {"save_payloads_error", true, ""},
      {"ABC_123_xyz", true, ""},
      {"", true, ""},
      {"has space", false, "has space"},
      {"hyphen-ated", false, "hyphen-ated"},
      {"dot.ted", false, "dot.ted"},
      {"caf\xc3\xa9", false, "caf\\xc3\\xa9"},
      // Bytes that are no UTF-8 at all are no letters either.
      {"\xff", false, "\\xff"},
      {"\x80", false, "\\x80"},
      {"name_\xff_tail", false, "name_\\xff_tail"},
      {"\xe5\x90\x8d\xe5\x89\x8d", false, "\\xe5\\x90\\x8d\\xe5\\x89\\x8d"},
      {"line\nbreak\t", false, "line\\x0abreak\\x09"},
      {std::string("nul\0byte", 8), false, "nul\\x00byte"},
      {"back\\slash", false, "back\\\\slash"},
      {long_name, false, std::string(80, '-') + "... (1000 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // Taken before the call, so that the difference is the work of this one name.
    const size_t before = log_.records().size();
    EXPECT_EQ(IsValidName(c.name), c.valid);
    const std::vector<LogMessage> records = log_.records();
    if (c.valid) {
      EXPECT_EQ(records.size(), before);
      continue;
    }
    // Must stop the test on failure: back() below is this case's record only if exactly one was
    // added, and is undefined on an empty list.
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().level(), LogMessage::ERROR);
    EXPECT_EQ(records.back().message(), "Illegal character in metric name: " + c.logged);
  }
}

TEST_F(MetricsTest, RecordQueuesTheArgumentsInKeyOrderStampedWhenQueued) {
  Metrics metrics;
  // Given out of key order on purpose, to show that arguments come out sorted by name and not as
  // listed.
  metrics.Record("opened", {{"b_second", "2"}, {"a_first", "1"}, {"c_third", "3"}});
  clock_.Advance(7);
  metrics.Record("closed");
  clock_.Advance(7);
  proto::metrics::Metric own;
  own.set_name("own_time");
  // A stamp no clock step here can produce; finding kStart + 14 instead proves it was overwritten.
  own.set_client_usec(42);
  metrics.AddMetric(own);
  metrics.Record("bad name", {{"a", "1"}});
  proto::metrics::Metric bad;
  bad.set_name("bad-name");
  metrics.AddMetric(bad);

  proto::api::RecordMetricsRequest request;
  ASSERT_TRUE(metrics.TakePending(&request));
  // Three names out of five calls: both refused ones are absent, whichever method they came
  // through. Being an ASSERT, it also guards the indexed reads that follow.
  ASSERT_THAT(Names(request), ElementsAre("opened", "closed", "own_time"));
  const proto::metrics::Metric& opened = request.metrics(0);
  ASSERT_EQ(opened.arguments_size(), 3);
  EXPECT_EQ(opened.arguments(0).name(), "a_first");
  EXPECT_EQ(opened.arguments(0).value(), "1");
  EXPECT_EQ(opened.arguments(1).name(), "b_second");
  EXPECT_EQ(opened.arguments(2).name(), "c_third");
  EXPECT_EQ(opened.arguments(2).value(), "3");
  EXPECT_EQ(request.metrics(1).arguments_size(), 0);
  // The clock stands at kStart + 14 when the batch is taken, so kStart and kStart + 7 show that
  // stamping happens on queueing, not on taking.
  EXPECT_EQ(request.metrics(0).client_usec(), kStart);
  EXPECT_EQ(request.metrics(1).client_usec(), kStart + 7);
  // The caller's time is replaced.
  EXPECT_EQ(request.metrics(2).client_usec(), kStart + 14);
  EXPECT_TRUE(log_.Contains("Illegal character in metric name: bad name"));
  EXPECT_TRUE(log_.Contains("Illegal character in metric name: bad-name"));
}

TEST_F(MetricsTest, ClientperfMetricsAreQueuedUnchanged) {
  Metrics metrics;
  proto::metrics::ClientperfMetric full = Clientperf("A9Bcdefghij");
  full.set_metric(static_cast<proto::clientperf::Metric>(3));
  full.set_element_config_id("some config");
  // Holds spaces and a colon, which a metric name may not; it must pass all the same.
  full.set_extras("not a name: checked by nobody");
  metrics.AddClientperfMetric(full);
  metrics.AddClientperfMetric(Clientperf("second"));

  proto::api::RecordMetricsRequest request;
  ASSERT_TRUE(metrics.TakePending(&request));
  EXPECT_EQ(request.metrics_size(), 0);
  ASSERT_EQ(request.clientperf_metrics_size(), 2);
  // Comparing the serialized bytes covers every field that was set, the time included, without
  // naming each.
  EXPECT_EQ(request.clientperf_metrics(0).SerializeAsString(), full.SerializeAsString());
  EXPECT_EQ(request.clientperf_metrics(1).active_object_id(), "second");
}

TEST_F(MetricsTest, TakePendingEmptiesTheQueueAndReportsWhetherItHeldAnything) {
  Metrics metrics;
  proto::api::RecordMetricsRequest request;
  // Stale content in the caller's request: TakePending must clear it even when it has nothing to
  // give and returns false.
  request.add_metrics()->set_name("left_over");
  EXPECT_FALSE(metrics.TakePending(&request));
  EXPECT_EQ(request.metrics_size(), 0);

  metrics.AddClientperfMetric(Clientperf("only"));
  // A queue with clientperf metrics alone counts as holding something.
  EXPECT_TRUE(metrics.TakePending(&request));
  EXPECT_THAT(ActiveObjects(request), ElementsAre("only"));
  EXPECT_FALSE(metrics.TakePending(&request));
  EXPECT_EQ(request.clientperf_metrics_size(), 0);
}

TEST_F(MetricsTest, ARequeuedBatchGoesBehindWhatCameMeanwhileRestampedAndRechecked) {
  Metrics metrics;
  metrics.Record("first");
  metrics.Record("second");
  metrics.AddClientperfMetric(Clientperf("perf_first"));
  proto::api::RecordMetricsRequest batch;
  ASSERT_TRUE(metrics.TakePending(&batch));

  clock_.Advance(5);
  metrics.Record("meanwhile");
  metrics.AddClientperfMetric(Clientperf("perf_meanwhile"));
  clock_.Advance(5);
  // A batch that somehow carries a refused name loses it on the way back.
  batch.add_metrics()->set_name("not valid");
  // Requeued at kStart + 10, after "meanwhile" was stamped kStart + 5. The returned entries get
  // the later stamp, so stamps still rise along the queue.
  metrics.Requeue(batch);

  proto::api::RecordMetricsRequest request;
  ASSERT_TRUE(metrics.TakePending(&request));
  EXPECT_THAT(Names(request), ElementsAre("meanwhile", "first", "second"));
  EXPECT_EQ(request.metrics(0).client_usec(), kStart + 5);
  EXPECT_EQ(request.metrics(1).client_usec(), kStart + 10);
  EXPECT_EQ(request.metrics(2).client_usec(), kStart + 10);
  EXPECT_THAT(ActiveObjects(request), ElementsAre("perf_meanwhile", "perf_first"));
  EXPECT_TRUE(log_.Contains("Illegal character in metric name: not valid"));
}

// The bound applies to each list separately, and the oldest entries go first. With a bound of 3,
// four metrics lose m0 and six clientperf metrics lose p0 to p2, reported in one line as 1 and 3.
TEST_F(MetricsTest, TheQueueKeepsTheNewestEntriesAndReportsTheDropsOncePerBatch) {
  struct Case {
    const char* name;
    int metrics;     // recorded
    int clientperf;  // recorded
    int requeued;    // metrics put back afterwards
    std::vector<std::string> kept;
    std::vector<std::string> kept_clientperf;
    const char* line;  // the drop line of the batch, or none
  };
  const Case cases[] = {
      {"within the bound", 3, 2, 0, {"m0", "m1", "m2"}, {"p0", "p1"}, nullptr},
      {"metrics over it",
       5,
       0,
       0,
       {"m2", "m3", "m4"},
       {},
       "METRICS Dropped 2 metrics and 0 clientperf metrics beyond the queue's bound of 3"},
      {"both lists over it",
       4,
       6,
       0,
       {"m1", "m2", "m3"},
       {"p3", "p4", "p5"},
       "METRICS Dropped 1 metrics and 3 clientperf metrics beyond the queue's bound of 3"},
      {"a requeued batch pushes the front out",
       2,
       0,
       2,
       {"m1", "r0", "r1"},
       {},
       "METRICS Dropped 1 metrics and 0 clientperf metrics beyond the queue's bound of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics metrics(3);
    for (int i = 0; i < c.metrics; ++i) metrics.Record("m" + std::to_string(i));
    for (int i = 0; i < c.clientperf; ++i) metrics.AddClientperfMetric(Clientperf("p" + std::to_string(i)));
    proto::api::RecordMetricsRequest requeued;
    for (int i = 0; i < c.requeued; ++i) requeued.add_metrics()->set_name("r" + std::to_string(i));
    // With nothing to requeue this passes an empty batch, which must change nothing. In the last
    // case m0, m1, r0 and r1 make four, so m0 goes.
    metrics.Requeue(requeued);

    // Counted after the queueing, so the drop line is found only if TakePending is what logs it.
    const size_t before = log_.records().size();
    proto::api::RecordMetricsRequest request;
    ASSERT_TRUE(metrics.TakePending(&request));
    EXPECT_EQ(Names(request), c.kept);
    EXPECT_EQ(ActiveObjects(request), c.kept_clientperf);
    std::vector<std::string> lines;
    for (size_t i = before; i < log_.records().size(); ++i) lines.push_back(log_.records()[i].message());
    if (c.line == nullptr) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(lines, ElementsAre(c.line));
      EXPECT_EQ(log_.records().back().level(), LogMessage::WARN);
    }

    // The next batch reports only its own drops.
    metrics.Record("later");
    // The drop counts must have been reset by the first TakePending, or this second batch would
    // log them again.
    const size_t after = log_.records().size();
    ASSERT_TRUE(metrics.TakePending(&request));
    EXPECT_THAT(Names(request), ElementsAre("later"));
    EXPECT_EQ(log_.records().size(), after);
  }
}

TEST_F(MetricsTest, RecordsFromManyThreadsAreAllQueuedInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  Metrics metrics;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kEach; ++i) {
        metrics.Record("event", {{"thread", std::to_string(t)}, {"sequence", std::to_string(i)}});
      }
    });
  }
  // A batch taken while the others record loses nothing either.
  proto::api::RecordMetricsRequest first;
  // The result is ignored because the threads may not have queued anything yet.
  metrics.TakePending(&first);
  // Joining first means that no Record call is still under way when the second batch is taken.
  for (std::thread& thread : threads) thread.join();
  proto::api::RecordMetricsRequest second;
  ASSERT_TRUE(metrics.TakePending(&second));

  std::map<std::string, int> next;
  // The earlier batch is read first, so each thread's sequence must run on from one batch into the
  // other.
  for (const proto::api::RecordMetricsRequest* request : {&first, &second}) {
    for (const proto::metrics::Metric& metric : request->metrics()) {
      ASSERT_EQ(metric.arguments_size(), 2);
      // Key order: "sequence" before "thread".
      const std::string& thread = metric.arguments(1).value();
      // Each thread's counter starts at 0 on first use, so a lost, repeated or swapped metric
      // shows up as a mismatch with the expected number.
      EXPECT_EQ(metric.arguments(0).value(), std::to_string(next[thread]++));
    }
  }
  ASSERT_EQ(next.size(), static_cast<size_t>(kThreads));
  // Catches a loss at the end of a sequence, which the comparison above cannot see.
  for (const auto& [thread, count] : next) EXPECT_EQ(count, kEach) << thread;
}

}  // namespace
}  // namespace syncer
