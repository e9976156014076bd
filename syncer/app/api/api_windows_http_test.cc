#include "syncer/app/api/api_windows_http.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/runtime/log.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/test_server.h"

namespace syncer {
namespace {

using syncer::testing::Answer;
using syncer::testing::LogCapture;
using syncer::testing::ManualClock;
using syncer::testing::RecordedRequest;
using syncer::testing::RefusingPort;
using syncer::testing::StalledPort;
using syncer::testing::TestServer;

struct Outcome {
  bool ok = false;
  std::string body;
  int status = -1;
};

Outcome Exchange(const std::string& method, const std::string& url, const std::string& headers = "",
                 const std::string& body = "") {
  Outcome outcome;
  outcome.ok = HttpRequest::Create(method, url, "agent/2.0", headers, body)->Execute(&outcome.body, &outcome.status);
  return outcome;
}

std::vector<std::string> ErrorLines(LogCapture* log) {
  std::vector<std::string> lines;
  for (const LogMessage& record : log->records()) {
    if (record.level() == LogMessage::ERROR) lines.push_back(record.message());
  }
  return lines;
}

class HttpRequestTest : public ::testing::Test {
 protected:
  TestServer server_;
  LogCapture log_;
};

TEST_F(HttpRequestTest, SendsTheHeaderBlockAndBodyAsGiven) {
  server_.Script("/put", {200, "stored"});
  const std::string big(2 << 20, 'b');  // large enough for libcurl to want to ask first
  const Outcome outcome = Exchange("PUT", server_.base_url() + "/put", "Authorization: Bearer t\r\nX-One: 1\r\n", big);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.body, "stored");
  EXPECT_EQ(outcome.status, 200);
  ASSERT_EQ(server_.request_count(), 1u);
  const RecordedRequest sent = server_.requests()[0];
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.header("Authorization"), "Bearer t");
  EXPECT_EQ(sent.header("X-One"), "1");
  EXPECT_EQ(sent.header("User-Agent"), "agent/2.0");
  EXPECT_FALSE(sent.has_header("Content-Type"));
  EXPECT_FALSE(sent.has_header("Expect"));
  EXPECT_EQ(sent.body, big);
  EXPECT_TRUE(log_.Contains("PUT " + server_.base_url() + "/put (2097152 bytes)"));
}

TEST_F(HttpRequestTest, AnEmptyBodyIsLoggedWithoutACount) {
  server_.Script("/get", {200, "x"});
  EXPECT_TRUE(Exchange("GET", server_.base_url() + "/get").ok);
  const std::vector<std::string> lines = log_.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "GET " + server_.base_url() + "/get");
  EXPECT_EQ(server_.requests()[0].body, "");
}

TEST_F(HttpRequestTest, OnlyStatus200Succeeds) {
  const struct {
    int status;
    bool ok;
  } cases[] = {{200, true}, {201, false}, {204, false}, {304, false}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Script("/s", {c.status, c.status == 204 || c.status == 304 ? "" : "reply body"});
    LogCapture log;
    const Outcome outcome = Exchange("GET", server_.base_url() + "/s");
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.status, c.status);
    const std::vector<std::string> errors = ErrorLines(&log);
    if (c.ok) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "GET " + server_.base_url() + "/s failed with HTTP status: " + std::to_string(c.status));
    }
  }
}

TEST_F(HttpRequestTest, AnErrorReplyKeepsItsBody) {
  server_.Script("/missing", {404, "no such thing"});
  const Outcome outcome = Exchange("PUT", server_.base_url() + "/missing", "", "q");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.status, 404);
  EXPECT_EQ(outcome.body, "no such thing");
  const std::vector<std::string> errors = ErrorLines(&log_);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with(" failed with HTTP status: 404")) << errors[0];
}

TEST_F(HttpRequestTest, GzipRepliesArriveDecoded) {
  const std::string text(100000, 'z');
  Answer answer{200, text};
  answer.gzip = true;
  server_.Script("/z", answer);
  const Outcome outcome = Exchange("GET", server_.base_url() + "/z", "Accept-Encoding: gzip\r\n");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.body, text);
  EXPECT_EQ(server_.requests()[0].header("Accept-Encoding"), "gzip");
}

TEST_F(HttpRequestTest, AReplyThatDecodesPastTheCapFails) {
  HttpRequest::SetMaxReplyBytesForTesting(1 << 20);
  Answer bomb{200, std::string((1 << 20) + 1, '\0')};
  bomb.gzip = true;  // about a kilobyte on the wire
  server_.Script("/bomb", bomb);
  Answer fits{200, std::string(1 << 20, '\0')};
  fits.gzip = true;
  server_.Script("/fits", fits);

  const Outcome outcome = Exchange("GET", server_.base_url() + "/bomb");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.status, 0);
  // What was decoded before the cap is let go, not handed on.
  EXPECT_TRUE(outcome.body.empty()) << outcome.body.size() << " bytes";
  EXPECT_TRUE(log_.Contains("GET " + server_.base_url() + "/bomb failed: reply larger than 1048576 bytes"));
  EXPECT_TRUE(Exchange("GET", server_.base_url() + "/fits").ok);
  HttpRequest::SetMaxReplyBytesForTesting(0);
}

TEST_F(HttpRequestTest, AReplyWithoutEndIsCutOffAtTheCap) {
  HttpRequest::SetMaxReplyBytesForTesting(1 << 20);
  // Only the transfer's end at the cap ends these exchanges: the server goes
  // on sending for as long as the client reads.
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    Answer endless{401, std::string(65536, 'e')};
    endless.body.replace(0, 33, "OAuth token is invalid or expired");
    endless.endless = true;
    endless.gzip = gzip;
    server_.Script("/endless", endless);
    LogCapture log;
    const Outcome outcome = Exchange("GET", server_.base_url() + "/endless", "Accept-Encoding: gzip\r\n");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.body.empty()) << outcome.body.size() << " bytes";
    EXPECT_TRUE(log.Contains("GET " + server_.base_url() + "/endless failed: reply larger than 1048576 bytes"));
  }
  HttpRequest::SetMaxReplyBytesForTesting(0);
}

TEST_F(HttpRequestTest, TheAnsweredUrlIsWhereTheReplyCameFrom) {
  TestServer other;
  other.Script("/there", {401, "refused"});
  server_.Script("/here", {200, "x"});
  server_.Script("/moved", Answer::Redirect(other.base_url() + "/there"));
  RefusingPort refusing;
  const struct {
    std::string url, answered;
  } cases[] = {
      {server_.base_url() + "/here", server_.base_url() + "/here"},
      {server_.base_url() + "/moved", other.base_url() + "/there"},
      {refusing.base_url() + "/x", ""},  // no reply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = HttpRequest::Create("GET", c.url, "agent", "", "");
    std::string body;
    request->Execute(&body, nullptr);
    EXPECT_EQ(request->answered_url(), c.answered);
  }
}

TEST_F(HttpRequestTest, AReplyBrokenOffFailsWithWhatArrived) {
  Answer answer{200, std::string(1000, 'd')};
  answer.drop = true;
  server_.Script("/drop", answer);
  const Outcome outcome = Exchange("GET", server_.base_url() + "/drop");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.body, std::string(500, 'd'));
}

// Each failure a user may meet says what it is, in libcurl's words (or the
// status with its reason) beside its number, in the log line and in what the
// request reports, without the URL's password or the bearer token.
TEST_F(HttpRequestTest, EachFailureSaysWhatFailedInWords) {
  RefusingPort refusing;
  TestServer untrusted(TestServer::Transport::kUntrustedHttps);
  untrusted.Script("/x", {200, "x"});
  TestServer elsewhere;
  server_.Script("/busy", {503, "try later"});
  server_.Script("/moved", Answer::Redirect(elsewhere.base_url() + "/new?sig=s3cr3t"));
  Answer teapot{418, ""};
  server_.Script("/teapot", teapot);
  const std::string authority = "127.0.0.1:" + std::to_string(server_.port());

  struct Case {
    std::string url;
    // Kinds a case may end in: a resolver that does not answer ends in a
    // time-out instead of a name that does not resolve.
    std::vector<HttpFailure::Kind> kinds;
    int code;
    int status;
    // In the failure's text and, but for statuses, in its log line.
    std::string words;
    std::string location;
  };
  const Case cases[] = {
      {"http://user:pa55word@" + refusing.base_url().substr(7) + "/x",
       {HttpFailure::kConnectionRefused},
       7,
       0,
       "Failed to connect to 127.0.0.1 port",
       ""},
      {"http://user:pa55word@syncer-test.invalid/x",
       {HttpFailure::kNameNotResolved, HttpFailure::kTimedOut},
       -1,
       0,
       "syncer-test.invalid",
       ""},
      {untrusted.base_url() + "/x",
       {HttpFailure::kCertificate},
       60,
       0,
       "SSL certificate problem: self-signed certificate",
       ""},
      {"http://" + authority + "/busy", {HttpFailure::kStatus}, 0, 503, "503 Service Unavailable", ""},
      // A reason the server does not give is the standard one.
      {"http://" + authority + "/teapot", {HttpFailure::kStatus}, 0, 418, "418", ""},
      {"http://user:pa55word@" + authority + "/moved?sig=s3cr3t",
       {HttpFailure::kRedirect},
       0,
       302,
       "302 Found",
       elsewhere.base_url() + "/new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    auto request = HttpRequest::Create("PUT", c.url, "agent", "Authorization: Bearer t0ken\r\n", "body");
    Outcome outcome;
    outcome.ok = request->Execute(&outcome.body, &outcome.status);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.status, c.status);
    const HttpFailure failure = request->failure();
    EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), failure.kind), c.kinds.end()) << failure.kind;
    if (c.code >= 0) EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.status, c.status);
    EXPECT_NE(failure.text.find(c.words), std::string::npos) << failure.text;
    EXPECT_EQ(failure.url, UrlForLog(c.url));
    EXPECT_EQ(failure.location, c.location);
    const std::vector<std::string> errors = ErrorLines(&log);
    ASSERT_EQ(errors.size(), 1u);
    if (c.status == 0) {
      // The number, then libcurl's words for it.
      EXPECT_TRUE(errors[0].starts_with("PUT " + UrlForLog(c.url) + " failed: " + std::to_string(failure.code) + " (" +
                                        failure.text + ")"))
          << errors[0];
      EXPECT_NE(errors[0].find(c.words), std::string::npos) << errors[0];
    } else {
      EXPECT_EQ(errors[0], "PUT " + UrlForLog(c.url) + " failed with HTTP status: " + std::to_string(c.status));
    }
    if (!c.location.empty()) EXPECT_TRUE(log.Contains(" redirects to " + c.location));
    for (const std::string& line : log.messages()) {
      EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
      EXPECT_EQ(line.find("t0ken"), std::string::npos) << line;
      EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    }
    for (const std::string& text : {failure.text, failure.url, failure.location}) {
      EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    }
  }
  // The redirect was not followed, and the server that is not trusted was
  // never sent the request.
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(untrusted.request_count(), 0u);
  // A success reports no failure.
  server_.Script("/fine", {200, "fine"});
  auto fine = HttpRequest::Create("GET", server_.base_url() + "/fine", "agent", "", "");
  std::string body;
  EXPECT_TRUE(fine->Execute(&body, nullptr));
  EXPECT_EQ(fine->failure().kind, HttpFailure::kNone);
}

TEST_F(HttpRequestTest, OnlyHttpAndHttpsUrlsAreSent) {
  const std::string authority = "127.0.0.1:" + std::to_string(server_.port());
  const std::string refused[] = {
      authority + "/no-scheme",       "ftp://" + authority + "/x",  "file:///etc/hostname",
      "gopher://" + authority + "/x", "dict://" + authority + "/x", "",
  };
  server_.Script("/x", {200, "x"});
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    LogCapture log;
    const Outcome outcome = Exchange("GET", url);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.status, 0);
    const std::vector<std::string> errors = ErrorLines(&log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("InternetCrackUrl failed (")) << errors[0];
    EXPECT_TRUE(errors[0].ends_with(") in cracking " + url)) << errors[0];
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(Exchange("GET", "HTTP://" + authority + "/x").ok);
}

TEST_F(HttpRequestTest, HostAndPathHoldAtMost255Characters) {
  const std::string base = server_.base_url();
  const std::string path255 = "/" + std::string(254, 'p');
  server_.Script(path255, {200, "long"});
  EXPECT_TRUE(Exchange("GET", base + path255).ok);
  // The query counts as part of the path.
  const std::string with_query = "/" + std::string(247, 'p') + "?q=abcd";
  server_.Script("/" + std::string(247, 'p'), {200, "long"});
  EXPECT_TRUE(Exchange("GET", base + with_query).ok);
  EXPECT_EQ(server_.request_count(), 2u);

  const std::string too_long[] = {
      base + path255 + "p",
      base + with_query + "e",
      "http://" + std::string(256, 'h') + "/x",
  };
  for (const std::string& url : too_long) {
    SCOPED_TRACE(url);
    LogCapture log;
    EXPECT_FALSE(Exchange("GET", url).ok);
    EXPECT_TRUE(log.Contains("InternetCrackUrl failed (122) in cracking "));
  }
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST(CrackHttpUrlTest, SplitsSchemeHostPortAndPath) {
  const struct {
    std::string url;
    std::string scheme, host;
    int port;
    std::string path;
  } cases[] = {
      {"http://example.com/2/partial", "http", "example.com", 80, "/2/partial"},
      {"https://Example.COM/a?b=c#d", "https", "example.com", 443, "/a?b=c#d"},
      {"https://example.com:8443", "https", "example.com", 8443, ""},
      {"HTTP://127.0.0.1:9/", "http", "127.0.0.1", 9, "/"},
      {"http://u:p@example.com/x", "http", "example.com", 80, "/x"},
      {"http://" + std::string(255, 'h') + "/" + std::string(254, 'p'), "http", std::string(255, 'h'), 80,
       "/" + std::string(254, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpUrl parts;
    int error = -1;
    ASSERT_TRUE(CrackHttpUrl(c.url, &parts, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
  }
  HttpUrl parts;
  int error = 0;
  EXPECT_FALSE(CrackHttpUrl(std::string("http://a/\0b", 11), &parts, &error));
  EXPECT_NE(error, 0);
}

TEST(UrlForLogTest, DropsWhatMayCarryCredentials) {
  const struct {
    std::string url, shown;
  } cases[] = {
      {"https://h/2/partial", "https://h/2/partial"},
      {"https://h/bulk/1?signature=s3cr3t&x=1", "https://h/bulk/1"},
      {"https://h/a#frag", "https://h/a"},
      {"https://user:pa55@h:81/a?k=v", "https://h:81/a"},
      {"https://user@h", "https://h"},
      {"h/no-scheme?token=t", "h/no-scheme"},
      {"https://h/path@with-at", "https://h/path@with-at"},
      {"", ""},
      // Without "://" the user name and password still go: whatever stands
      // before the last "@" ahead of the path.
      {"user:secret@127.0.0.1:1/x", "127.0.0.1:1/x"},
      {"user:secret@h", "h"},
      {"//user:secret@h/x?k=v", "//h/x"},
      {"http:/user:secret@h/x", "h/x"},
      {"http:user:secret@h", "h"},
      {"h/x@y", "h/x@y"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlForLog(c.url), c.shown) << c.url;
}

TEST_F(HttpRequestTest, LogLinesCarryNoQueryOrPassword) {
  server_.Script("/secret", {500, "nope"});
  const std::string url = "http://user:pa55word@127.0.0.1:" + std::to_string(server_.port()) + "/secret?sig=s3cr3t";
  EXPECT_FALSE(Exchange("PUT", url, "Authorization: Bearer t0ken\r\n", "body").ok);
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].query, "sig=s3cr3t");
  const std::vector<std::string> lines = log_.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "PUT " + server_.base_url() + "/secret (4 bytes)");
  EXPECT_EQ(lines[1], "PUT " + server_.base_url() + "/secret failed with HTTP status: 500");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(line.find("pa55word"), std::string::npos);
    EXPECT_EQ(line.find("t0ken"), std::string::npos);
  }
}

TEST_F(HttpRequestTest, AUrlThatDoesNotSplitIsLoggedWithoutItsPassword) {
  const std::string authority = "127.0.0.1:" + std::to_string(server_.port());
  const std::string urls[] = {"user:s3cr3t@" + authority + "/x", "//user:s3cr3t@" + authority + "/x"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    LogCapture log;
    EXPECT_FALSE(Exchange("GET", url).ok);
    const std::vector<std::string> errors = ErrorLines(&log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("InternetCrackUrl failed (")) << errors[0];
    EXPECT_EQ(errors[0].find("s3cr3t"), std::string::npos) << errors[0];
    EXPECT_TRUE(errors[0].ends_with(authority + "/x")) << errors[0];
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpRequestTest, CancelWhileConnectingEndsTheWaitAtOnce) {
  ManualClock clock;  // no deadline can end the wait: only the cancel
  StalledPort stalled;
  auto request = HttpRequest::Create("GET", stalled.base_url() + "/x", "agent", "", "");
  Outcome outcome;
  std::thread caller([&] { outcome.ok = request->Execute(&outcome.body, &outcome.status); });
  EXPECT_TRUE(clock.AwaitWaiters(1));  // the caller waits; its worker is connecting
  request->Cancel();
  caller.join();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.body, "");
  EXPECT_EQ(outcome.status, 0);
  // The caller may let go at once; the worker keeps what it needs.
  request.reset();
  EXPECT_TRUE(ErrorLines(&log_).empty());
}

// The body of the exit test's child: a transfer still connecting when the
// process exits. The handler registered here, before the first transfer sets
// libcurl up, runs after libcurl's own exit handlers and the engine's: the
// worker must be joined by then, else it would use what they freed.
void ExitWhileATransferConnects() {
  std::atexit([] {
    if (HttpRequest::WorkersForTesting() != 0) std::_Exit(3);
  });
  // Kept in statics, so that the exit neither waits on nor leaks them.
  static StalledPort* const stalled = new StalledPort;
  static const std::shared_ptr<HttpRequest>* const request =
      new std::shared_ptr<HttpRequest>(HttpRequest::Create("GET", stalled->base_url() + "/x", "a", "", ""));
  static std::promise<void>* const never = new std::promise<void>;
  std::thread([] {
    std::string body;
    (*request)->Execute(&body, nullptr);
    // The caller set libcurl up, so it holds OpenSSL state of its own, which
    // its thread's end would give back while the exit frees it: it never ends.
    never->get_future().wait();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (HttpRequest::WorkersForTesting() == 0) {
    if (std::chrono::steady_clock::now() > deadline) std::_Exit(4);  // the worker never started
    std::this_thread::yield();
  }
  std::exit(0);
}

TEST(HttpRequestExitTest, TheExitWaitsForTransfersStillRunning) {
  // A fresh process, so that this child sets libcurl up after its handler.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWhileATransferConnects(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpRequestTest, CancelWhileTheServerHoldsTheReply) {
  ManualClock clock;
  Answer held{200, "late"};
  held.hang = true;
  server_.Script("/held", held);
  auto request = HttpRequest::Create("PUT", server_.base_url() + "/held", "agent", "", "body");
  Outcome outcome;
  std::thread caller([&] { outcome.ok = request->Execute(&outcome.body, &outcome.status); });
  ASSERT_TRUE(server_.AwaitRequests(1));
  request->Cancel();
  caller.join();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.body, "");
  EXPECT_EQ(outcome.status, 0);
  // Not the server's failure: nothing to tell a user.
  EXPECT_EQ(request->failure().kind, HttpFailure::kNone);
  // A cancel before the wait ends it before it starts; nothing is sent.
  auto early = HttpRequest::Create("GET", server_.base_url() + "/held", "agent", "", "");
  early->Cancel();
  Outcome second;
  EXPECT_FALSE(early->Execute(&second.body, &second.status));
  EXPECT_EQ(second.status, 0);
  server_.Release();
}

TEST_F(HttpRequestTest, ACancelAfterTheResultKeepsIt) {
  server_.Script("/done", {200, "kept"});
  auto request = HttpRequest::Create("GET", server_.base_url() + "/done", "agent", "", "");
  Outcome outcome;
  outcome.ok = request->Execute(&outcome.body, &outcome.status);
  request->Cancel();
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.body, "kept");
  EXPECT_EQ(outcome.status, 200);
}

TEST_F(HttpRequestTest, TheWaitEndsAtItsDeadline) {
  ManualClock clock(1000000);
  Answer held{200, "too late"};
  held.hang = true;
  server_.Script("/slow", held);
  auto request = HttpRequest::Create("GET", server_.base_url() + "/slow", "agent", "", "");
  Outcome outcome;
  std::thread caller([&] { outcome.ok = request->Execute(&outcome.body, &outcome.status); });
  ASSERT_TRUE(server_.AwaitRequests(1));
  EXPECT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(600 * 1000000LL);
  caller.join();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.body, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(log_.Contains("GET " + server_.base_url() + "/slow failed: no reply within 600 s"));
  EXPECT_EQ(request->failure().kind, HttpFailure::kTimedOut);
  EXPECT_EQ(request->failure().text, "no reply within 600 s");
  server_.Release();
}

TEST_F(HttpRequestTest, ManyExchangesAtOnce) {
  server_.Script("/many", {200, "ok"});
  constexpr int kCallers = 16;
  std::vector<Outcome> outcomes(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back(
        [&, i] { outcomes[i] = Exchange("PUT", server_.base_url() + "/many", "", std::to_string(i)); });
  }
  for (std::thread& caller : callers) caller.join();
  for (const Outcome& outcome : outcomes) {
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.body, "ok");
  }
  EXPECT_EQ(server_.request_count(), static_cast<size_t>(kCallers));
}

}  // namespace
}  // namespace syncer
