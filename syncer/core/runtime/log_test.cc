/*
 * Checks how log records are built, escaped, kept and handed to channels. Tests of routing,
 * retention and escaping feed hand-made records to a Log of their own, so nothing left by another
 * test can change their counts. Tests of the LOG statement go through the process-wide log instead
 * and read the result from a LogCapture. The last two tests cover the abort on a failed CHECK and
 * logging from several threads at once.
 */
#include "syncer/core/runtime/log.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace syncer {
namespace {

// Stands in for what a LOG statement would build, with fixed level, file and function, so that a
// test can hand a record straight to its own Log. The time is left unset.
LogMessage Record(const std::string& text, int line = 7) {
  LogMessage record;
  record.set_level(LogMessage::ERROR);
  record.set_file("syncer/core/x.cc");
  record.set_line(line);
  record.set_function("void f()");
  record.set_message(text);
  return record;
}

// Copies the text out because the record is valid only during the call. It needs no lock here: the
// Log calls it under its own mutex, and the tests read `texts` on the thread that logged.
class CollectingChannel : public Log::Channel {
 public:
  void AddMessage(const LogMessage& record) override { texts.push_back(record.message()); }
  std::vector<std::string> texts;
};

TEST(LogTest, WritesToStandardErrorOnlyWhenNothingWasRegisteredFirst) {
  Log log;
  ::testing::internal::CaptureStderr();
  // No channel is registered yet, so this call installs the standard-error channel before handing
  // the record on.
  log.AddMessage(Record("first", 12));
  auto channel = std::make_shared<CollectingChannel>();
  log.AddChannel(channel);
  log.AddMessage(Record("", 13));
  // The standard-error channel stays, and channels added later follow it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[syncer/core/x.cc:12] first\n[syncer/core/x.cc:13] \n");
  EXPECT_EQ(channel->texts, std::vector<std::string>{""});

  Log quiet;
  auto own = std::make_shared<CollectingChannel>();
  quiet.AddChannel(own);
  ::testing::internal::CaptureStderr();
  // With a channel registered before the first record, the standard-error channel is never
  // installed.
  quiet.AddMessage(Record("kept to itself"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(own->texts, std::vector<std::string>{"kept to itself"});
}

TEST(LogTest, KeepsTheNewest200) {
  Log log;
  log.AddChannel(std::make_shared<CollectingChannel>());
  // One record more than the log keeps, so "1" falls off the old end and "2" becomes the oldest.
  for (int i = 1; i <= 201; ++i) log.AddMessage(Record(std::to_string(i)));

  // The limit counts what the list held before the call: with limit 5 and 3 preloaded, only "201"
  // and "200" are added, and with limit 2 and 3 preloaded nothing is added or removed.
  struct {
    unsigned int limit;
    int preloaded;
    int expected_size;
    std::string first_added, last_added;
  } cases[] = {
      {0, 0, 200, "201", "2"},
      {5, 0, 5, "201", "197"},
      {500, 0, 200, "201", "2"},
      // A list that already holds records only grows up to the limit.
      {5, 3, 5, "201", "200"},
      {2, 3, 3, "", ""},
  };
  for (const auto& c : cases) {
    google::protobuf::RepeatedPtrField<LogMessage> out;
    for (int i = 0; i < c.preloaded; ++i) *out.Add() = Record("old");
    log.GetRecentMessages(&out, c.limit);
    ASSERT_EQ(out.size(), c.expected_size) << c.limit;
    // When nothing was added there is no element at index `preloaded` to look at.
    if (c.expected_size > c.preloaded) {
      EXPECT_EQ(out[c.preloaded].message(), c.first_added);
      EXPECT_EQ(out[out.size() - 1].message(), c.last_added);
    }
  }
}

TEST(LogTest, StatementsBecomeRecords) {
  testing::ManualClock clock(1234567);
  testing::LogCapture capture;
  enum Op { kOp = 11 };
  // The LOG statement must stay on the line directly below this one, or the expected line number
  // no longer matches.
  const int line = __LINE__ + 1;
  LOG(WARN) << "op " << kOp << " at " << 2.5 << ' ' << LogLevel::ERROR << std::string(" done");
  LOG(INFO);

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level(), LogMessage::WARN);
  // Only part of the path is compared, since __FILE__ holds the path as the compiler was given it.
  EXPECT_NE(records[0].file().find("log_test.cc"), std::string::npos);
  EXPECT_EQ(records[0].line(), line);
  EXPECT_NE(records[0].function().find("TestBody"), std::string::npos);
  // Both kinds of enum stream as numbers: kOp gives 11 and LogLevel::ERROR gives 3.
  EXPECT_EQ(records[0].message(), "op 11 at 2.5 3 done");
  EXPECT_EQ(records[0].time(), 1234567);
  EXPECT_EQ(records[1].level(), LogMessage::INFO);
  // A statement that streams nothing still produces a record, with an empty message.
  EXPECT_EQ(records[1].message(), "");
}

// A record may quote bytes from outside (a page's id, a server's string, a
// host's own record); what the channels write and LOAD_LOG_MESSAGES hands
// back is UTF-8 all the same, with every other byte kept visible as \xHH.
TEST(LogTest, RecordsKeepTheirTextAsUtf8WithOtherBytesEscaped) {
  struct Case {
    std::string name;
    std::string message, file, function;
    std::string kept_message, kept_file, kept_function;
  };
  // Each bad byte is escaped on its own, so the cut sequence E2 82 becomes two escapes and the
  // encoded surrogate three. A backslash already in the text is not doubled.
  const Case cases[] = {
      {"plain text stays", "id 'abc\\d' done", "a.cc", "void f()", "id 'abc\\d' done", "a.cc", "void f()"},
      {"well-formed non-ASCII stays", "title caf\xC3\xA9 \xF0\x9F\x98\x80", "a.cc", "void f()",
       "title caf\xC3\xA9 \xF0\x9F\x98\x80", "a.cc", "void f()"},
      {"a stray byte", "id '\xFF' refused", "a.cc", "void f()", "id '\\xff' refused", "a.cc", "void f()"},
      {"a cut sequence and a surrogate", "\xE2\x82 and \xED\xA0\x80", "a.cc", "void f()",
       "\\xe2\\x82 and \\xed\\xa0\\x80", "a.cc", "void f()"},
      {"the host's file and function", "text", "host\x80.cs", "Run(\xC0\xAF)", "text", "host\\x80.cs",
       "Run(\\xc0\\xaf)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    auto channel = std::make_shared<CollectingChannel>();
    log.AddChannel(channel);
    LogMessage record = Record(c.message);
    record.set_file(c.file);
    record.set_function(c.function);
    log.AddMessage(record);
    google::protobuf::RepeatedPtrField<LogMessage> kept;
    log.GetRecentMessages(&kept, 0);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0].message(), c.kept_message);
    EXPECT_EQ(kept[0].file(), c.kept_file);
    EXPECT_EQ(kept[0].function(), c.kept_function);
    // The line number set by Record survives, because escaping works on a copy of the whole record
    // and replaces only its three texts.
    EXPECT_EQ(kept[0].line(), 7);
    EXPECT_EQ(channel->texts, std::vector<std::string>{c.kept_message});
  }

  // A statement goes the same way.
  testing::LogCapture capture;
  LOG(ERROR) << "Bad id: " << std::string("x\xFFy");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message(), "Bad id: x\\xffy");
}

TEST(LogDeathTest, FailedCheckLogsTheConditionAndAborts) {
  // A fresh process, so that the standard-error channel is the only one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int two = 2;
  // The pattern is anchored at both ends, so the child process may write nothing but this one
  // line. The condition appears as its source text, not as its value.
  EXPECT_DEATH(CHECK(two + 1 == 4), "^\\[[^]]*log_test.cc:[0-9]+\\] CHECK failed: two \\+ 1 == 4\n$");
  CHECK(two == 2);
}

// Run under ThreadSanitizer: statements end on many threads at once.
TEST(LogTest, ConcurrentStatementsAllArrive) {
  testing::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LOG(INFO) << "thread " << t << " statement " << i;
    });
  }
  google::protobuf::RepeatedPtrField<LogMessage> recent;
  // Reads while the writers are still running, to exercise the lock between them; how many records
  // come back depends on timing, so no size is checked.
  Log::instance().GetRecentMessages(&recent, 10);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.records().size(), 8u * 200u);
  recent.Clear();
  Log::instance().GetRecentMessages(&recent, 0);
  // 1600 statements overfill the 200 places, so the count is exact whatever earlier tests left in
  // the process-wide log.
  EXPECT_EQ(recent.size(), 200);
}

}  // namespace
}  // namespace syncer
