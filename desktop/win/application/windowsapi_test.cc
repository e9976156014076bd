/*
 * Runs a WindowsAPI against two local servers, one standing for the API and one for the CDN, and
 * judges it from outside: by the requests they recorded, the lines it logged, the sign-outs it
 * asked for and the files it left. A test scripts the answer for a path, makes the call and then
 * reads the records back, so the script has to be in place first. The fixture gives each test its
 * own servers, delegate, client and folder. Where a call has to be cut, its answer hangs, the call
 * runs on a second thread, and the test waits until the server has the request before it stops the
 * client.
 */
#include "desktop/win/application/windowsapi.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/win/application/deviceversion.h"
#include "syncer/app/api/api_windows_http.h"
#include "syncer/app/delegate.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/test_server.h"

namespace syncer {
namespace {

using syncer::testing::Answer;
using syncer::testing::LogCapture;
using syncer::testing::ManualClock;
using syncer::testing::RecordedRequest;
using syncer::testing::TestServer;

// Compared with the Authorization headers, and also searched for in the captured log, where it
// must not turn up.
constexpr char kToken[] = "s3ss10n-t0ken";
constexpr char kUser[] = "user-1";

// Describes the device once for the whole process. GoogleTest runs SetUp before the first test, so
// the tests here may count on kDescription without setting anything themselves.
class DescribedDevice : public ::testing::Environment {
 public:
  void SetUp() override {
    // POSIX writes the offset as what is added to local time to reach UTC, so 3:30 means three and
    // a half hours behind it: -(3 * 60 + 30) = -210, the utc_offset in kDescription.
    setenv("TZ", "<-0330>3:30", 1);
    setenv("LC_ALL", "fr_CA.UTF-8", 1);
    DeviceVersion::Init("3.7.1", 4711, "Linux 6.1", "Box 9 Pro");
  }
};
// Registered during static initialisation, which comes before the tests run. GoogleTest takes
// ownership of the environment, so it must not be deleted here.
const auto* const kDevice = ::testing::AddGlobalTestEnvironment(new DescribedDevice);

// What ShortDebugString gives for the device set up above; changing a value there means changing
// it here. The region is dropped from the locale: fr_CA gives "fr".
constexpr char kDescription[] =
    R"(device_type: WINDOWS version: "3.7.1" system_version: "Linux 6.1" device_hardware: "Box 9 Pro" )"
    R"(build_autoincrement: 4711 locale: "fr" utc_offset: -210)";

// Keeps the sign-outs it is asked for, in order, with the reason and the user. The lock is there
// because some tests make their calls on a second thread while the test's own thread reads the
// list.
class RecordingDelegate : public Delegate {
 public:
  void ApplyChanges(Changes*) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason, const std::string& user_id) override {
    std::lock_guard<std::mutex> hold(mutex_);
    sign_outs_.emplace_back(reason, user_id);
  }
  // Returns a copy made under the lock, so the caller can compare it while further sign-outs come
  // in.
  std::vector<std::pair<proto::api::SignOutReason_Code, std::string>> sign_outs() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sign_outs_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<proto::api::SignOutReason_Code, std::string>> sign_outs_;
};

std::string Serialized(const google::protobuf::Message& message) { return message.SerializeAsString(); }

// The order of the members matters: api_ is built from the base URLs of server_ and cdn_ and the
// address of delegate_, so these three have to be declared before it, and they are destroyed after
// it.
class WindowsAPITest : public ::testing::Test {
 protected:
  WindowsAPITest() {
    // The test's name keeps the folders of different tests apart. It is emptied before use, since
    // a run that was broken off never reached the destructor and may have left files.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("windowsapi_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~WindowsAPITest() override { std::filesystem::remove_all(dir_); }

  // The iterator promises no order, so compare the result as it stands just where at most one
  // entry is expected, as the tests below do.
  std::vector<std::string> DirectoryEntries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    return names;
  }

  TestServer server_;
  TestServer cdn_;
  RecordingDelegate delegate_;
  WindowsAPI api_{&delegate_, server_.base_url(), kToken, cdn_.base_url(), "engine/1.0", kUser};
  LogCapture log_;
  std::filesystem::path dir_;
};

// Makes one call with a plain reply and one with a gzip reply, then checks what went out and that
// both replies were read.
TEST_F(WindowsAPITest, ACallPutsTheRequestWithTokenAndTheCurrentDeviceDescription) {
  proto::api::SyncerResponse reply;
  reply.set_more_data(true);
  server_.Script("/2/partial", {200, Serialized(reply)});
  proto::api::ObjectResponse object_reply;
  object_reply.set_id("A9Bcdefghij");
  Answer gzipped{200, Serialized(object_reply)};
  gzipped.gzip = true;
  server_.Script("/2/load-object", gzipped);

  proto::api::PartialRequest partial;
  partial.set_min_updated_usec(5);
  // Neither ios_device nor this version occurs in kDescription, so the exact match further down
  // shows that the caller's description is replaced as a whole and not merged with.
  partial.mutable_device_version()->mutable_ios_device();
  partial.mutable_device_version()->set_version("the caller's");
  proto::api::SyncerResponse partial_response;
  ASSERT_TRUE(api_.Partial(partial, &partial_response));
  EXPECT_TRUE(partial_response.more_data());
  proto::api::ObjectRequest load;
  load.set_id("A9Bcdefghij");
  proto::api::ObjectResponse load_response;
  ASSERT_TRUE(api_.LoadObject(load, &load_response));
  EXPECT_EQ(load_response.id(), "A9Bcdefghij");

  const std::vector<RecordedRequest> sent = server_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/2/partial");
  EXPECT_EQ(sent[1].path, "/2/load-object");
  for (const RecordedRequest& request : sent) {
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    // The user it signed in as goes with the token.
    EXPECT_EQ(request.header("X-Syncer-User"), kUser);
    EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(request.header("User-Agent"), "engine/1.0");
    EXPECT_FALSE(request.has_header("Content-Encoding"));
    EXPECT_FALSE(request.has_header("Content-Type"));
  }
  proto::api::PartialRequest partial_sent;
  ASSERT_TRUE(partial_sent.ParseFromString(sent[0].body));
  EXPECT_EQ(partial_sent.min_updated_usec(), 5);
  EXPECT_EQ(partial_sent.device_version().ShortDebugString(), kDescription);
  proto::api::ObjectRequest load_sent;
  ASSERT_TRUE(load_sent.ParseFromString(sent[1].body));
  EXPECT_EQ(load_sent.device_version().ShortDebugString(), kDescription);
  // The caller's request is untouched.
  EXPECT_EQ(partial.device_version().version(), "the caller's");
  // Covers the whole test, as log_ has been capturing since the fixture was built.
  EXPECT_FALSE(log_.Contains(kToken));
}

// Tries the sizes on both sides of the limit: 1,024 bytes still go plain and 1,025 are compressed.
// A request that leaves the compress field unset counts as not asking.
TEST_F(WindowsAPITest, BodiesAreGzippedOnlyAbove1024BytesAndOnlyWhenAsked) {
  server_.Script("/2/save-payloads", {200, ""});
  const struct {
    size_t size;
    std::optional<bool> compress;
    bool gzipped;
  } cases[] = {
      {1024, true, false}, {1025, true, true}, {12000, true, true}, {1025, false, false}, {12000, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " " << c.compress.value_or(false));
    proto::api::SavePayloadsRequest request;
    // With nullopt the field stays absent, which is a different request from one that says false.
    if (c.compress) request.set_compress_request(*c.compress);
    request.set_client_sequence_id("");
    // Measured after the compress field is set and through Serialize itself, so that everything
    // but the filler is already counted.
    const size_t base = api_.Serialize(request).size();
    // The base holds the field empty, with a one-byte length; a string of
    // 128 bytes or more takes a second length byte.
    request.set_client_sequence_id(std::string(c.size - base - 1, 's'));
    const std::string body = api_.Serialize(request);
    // Guards the filler arithmetic. With a base of 60, say, 1,024 bytes take 1024 - 60 - 1 = 963
    // letters. Two length bytes reach up to 16,383, which covers the 12,000 case; a much larger
    // case would need a third and come out one byte too long.
    ASSERT_EQ(body.size(), c.size);

    // The server's records add up over the cases, so the count is compared with the one before the
    // call and the newest record is the one looked at.
    const size_t before = server_.request_count();
    proto::api::SyncerResponse response;
    // No status a server sends, so the 200 checked below must have been written by the call.
    int status = -1;
    EXPECT_TRUE(api_.SavePayloads(request, &response, &status));
    EXPECT_EQ(status, 200);
    ASSERT_EQ(server_.request_count(), before + 1);
    const RecordedRequest sent = server_.requests().back();
    EXPECT_EQ(sent.has_header("Content-Encoding"), c.gzipped);
    if (c.gzipped) {
      EXPECT_EQ(sent.header("Content-Encoding"), "gzip");
      // The filler is one repeated letter and shrinks to far less than a quarter; a body sent
      // plain under a gzip header would fail here.
      EXPECT_LT(sent.wire_size, c.size / 4);
    } else {
      EXPECT_EQ(sent.wire_size, c.size);
    }
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kToken);
    // What the server decoded is the serialised request, whatever went over
    // the wire.
    proto::api::SavePayloadsRequest decoded;
    ASSERT_TRUE(decoded.ParseFromString(sent.body));
    EXPECT_EQ(decoded.client_sequence_id(), request.client_sequence_id());
  }
}

// Both the wording and the status are tried. The refusal is also recognised behind a prefix and
// with a 403, while the 500 carries a part of the expiry wording alone and asks for nothing.
TEST_F(WindowsAPITest, ARefusedTokenAsksForASignOut) {
  using Code = proto::api::SignOutReason;
  const std::string invalid = "OAuth token is invalid or expired";
  const struct {
    const char* name;
    Answer answer;
    std::vector<proto::api::SignOutReason_Code> reasons;
  } cases[] = {
      {"expired", Answer::ExpiredToken(), {Code::EXPIRED_TOKEN}},
      {"invalid", Answer::InvalidToken(), {Code::INVALID_TOKEN}},
      {"forbidden", {403, "error: " + invalid}, {Code::INVALID_TOKEN}},
      {"other error", {500, "(simple expiration)"}, {}},
      {"success", {200, invalid + " (simple expiration)"}, {}},  // not tested: parsing fails instead
      {"empty error", {502, ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh delegate and client for each case, so that sign-outs from earlier cases do not show
    // up in the comparison.
    RecordingDelegate delegate;
    WindowsAPI api(&delegate, server_.base_url(), kToken, cdn_.base_url(), "engine/1.0", kUser);
    server_.Script("/2/update", c.answer);
    proto::api::SyncerResponse response;
    EXPECT_FALSE(api.Update(proto::api::UpdateRequest(), &response));
    std::vector<std::pair<proto::api::SignOutReason_Code, std::string>> expected;
    // The sign-out must name the user the client was made with, so that the delegate can tell
    // whose token was refused.
    for (auto reason : c.reasons) expected.emplace_back(reason, kUser);
    EXPECT_EQ(delegate.sign_outs(), expected);
  }
  // Comes from the "success" case. The message gives the reply's length, not its text: 33
  // characters of invalid plus the 20 of " (simple expiration)", counting the space, make 53.
  EXPECT_TRUE(log_.Contains("Parsing response failed: " + std::to_string(invalid.size() + 20)));
}

TEST_F(WindowsAPITest, StopEndsBlockedCallsAndRefusesNewOnesUntilResumed) {
  ManualClock clock;  // the wait's own deadline cannot end the call
  Answer held = Answer::InvalidToken();
  held.hang = true;
  server_.Script("/2/partial", held);

  // Starts as true, so the false expected below has to come from the call itself.
  bool blocked_result = true;
  proto::api::SyncerResponse blocked_response;
  std::thread caller([&] { blocked_result = api_.Partial(proto::api::PartialRequest(), &blocked_response); });
  // Without this wait the stop could come before the call had started, and the call would then be
  // refused instead of cut.
  ASSERT_TRUE(server_.AwaitRequests(1));
  EXPECT_TRUE(api_.AcceptingRequests());
  api_.StopAcceptingRequests();
  EXPECT_FALSE(api_.AcceptingRequests());
  // The join also makes it sound to read blocked_result, which the other thread writes without a
  // lock.
  caller.join();
  EXPECT_FALSE(blocked_result);
  // The reply the server was holding would have asked for one.
  EXPECT_TRUE(delegate_.sign_outs().empty());

  // Refused without a word or a packet; the status is not touched.
  LogCapture quiet;
  int status = -7;
  proto::api::SyncerResponse response;
  EXPECT_FALSE(api_.SavePayloads(proto::api::SavePayloadsRequest(), &response, &status));
  EXPECT_EQ(status, -7);
  syncer::Payload payload;
  EXPECT_FALSE(api_.DownloadBulkPayload(server_.base_url() + "/bulk", &payload));
  EXPECT_FALSE(api_.CdnDownloadHashToPath("abc", (dir_ / "x-abc").string()));
  // This capture began after the cut call had returned, so whatever that call logged does not
  // count here.
  EXPECT_TRUE(quiet.messages().empty());
  // The one request is the call that was cut; the three refused ones sent nothing to either
  // server.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(cdn_.request_count(), 0u);

  api_.ResumeAcceptingRequests();
  EXPECT_TRUE(api_.AcceptingRequests());
  server_.Script("/2/update", {200, ""});
  EXPECT_TRUE(api_.Update(proto::api::UpdateRequest(), &response));
  // Nothing cancelled was sent again.
  const std::vector<RecordedRequest> sent = server_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].path, "/2/update");
  server_.Release();
}

// Stops and resumes the two clients in turn, so that at each point one accepts and the other
// refuses.
TEST_F(WindowsAPITest, ACopyIsIndependentOfItsOriginal) {
  server_.Script("/2/metrics", {200, ""});
  api_.StopAcceptingRequests();
  // Copied while the original is stopped, which shows that the switch is not carried over.
  std::unique_ptr<API> copy = api_.Copy();
  EXPECT_TRUE(copy->AcceptingRequests());
  proto::api::GenericResponse response;
  EXPECT_TRUE(copy->Metrics(proto::api::RecordMetricsRequest(), &response));
  EXPECT_FALSE(api_.Metrics(proto::api::RecordMetricsRequest(), &response));
  copy->StopAcceptingRequests();
  api_.ResumeAcceptingRequests();
  EXPECT_TRUE(api_.Metrics(proto::api::RecordMetricsRequest(), &response));
  EXPECT_FALSE(copy->Metrics(proto::api::RecordMetricsRequest(), &response));
  const std::vector<RecordedRequest> sent = server_.requests();
  // Four calls but two requests: each client got one through and was refused once.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), sent[1].header("Authorization"));
  EXPECT_EQ(sent[0].header("User-Agent"), "engine/1.0");

  server_.Script("/2/partial", Answer::InvalidToken());
  // The copy was stopped above. Still stopped, it would refuse the call itself, and no refusal of
  // the token could arrive from the server.
  copy->ResumeAcceptingRequests();
  proto::api::SyncerResponse syncer_response;
  EXPECT_FALSE(copy->Partial(proto::api::PartialRequest(), &syncer_response));
  // A copy reports to the same delegate as its original.
  EXPECT_EQ(delegate_.sign_outs().size(), 1u);
}

// The test for "http" looks anywhere in the URL, not just at its start. The ftp case contains it
// in its path, so it gets no https prefix and fails as it stands.
TEST_F(WindowsAPITest, BulkPayloadUrlsWithoutHttpAreTakenAsHttps) {
  syncer::Payload payload;
  payload.add_threads()->set_id("A9Bcdefghij");
  server_.ServeBulkPayload("/bulk/1", Serialized(payload), kToken);
  const std::string authority = "127.0.0.1:" + std::to_string(server_.port());
  const struct {
    std::string url;
    bool ok;
    std::string logged;  // the first line the exchange logs
  } cases[] = {
      {"http://" + authority + "/bulk/1", true, "GET http://" + authority + "/bulk/1"},
      // No "http" at all: https, which this plain server does not speak.
      {authority + "/bulk/1", false, "GET https://" + authority + "/bulk/1"},
      // "http" further on leaves the URL as it is, and without a scheme it
      // is not sent.
      {authority + "/bulk/1?via=http", false, "InternetCrackUrl failed ("},
      {"ftp://" + authority + "/http", false, "InternetCrackUrl failed ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A capture for each case, so that messages()[0] is the first line of this download and not of
    // an earlier one.
    LogCapture log;
    syncer::Payload received;
    EXPECT_EQ(api_.DownloadBulkPayload(c.url, &received), c.ok);
    ASSERT_FALSE(log.messages().empty());
    EXPECT_TRUE(log.messages()[0].starts_with(c.logged)) << log.messages()[0];
    if (c.ok) EXPECT_EQ(Serialized(received), Serialized(payload));
  }
  // The first case alone arrives as a request. The https attempt never gets as far as one, and the
  // last two are not sent.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(delegate_.sign_outs().empty());
}

// Follows the token over a direct download, a redirect and a refusal, first with a client made
// from base URLs and then with one made from a Host record.
TEST_F(WindowsAPITest, TheTokenGoesOnlyToTheServersOwnOrigins) {
  TestServer elsewhere;
  syncer::Payload payload;
  payload.add_threads()->set_id("A9Bcdefghij");
  Answer anonymous{200, Serialized(payload)};
  // Makes the server check for itself that no Authorization header arrives, beside the test's own
  // look at the records.
  anonymous.forbid_authorization = true;
  elsewhere.Script("/bulk", anonymous);
  elsewhere.Script("/refuses", Answer::InvalidToken());
  server_.Script("/moved", {302, "", {{"Location", elsewhere.base_url() + "/bulk"}}});

  syncer::Payload received;
  EXPECT_TRUE(api_.DownloadBulkPayload(elsewhere.base_url() + "/bulk", &received));
  EXPECT_EQ(Serialized(received), Serialized(payload));
  // A redirect from the server's own origin does not carry it along either.
  EXPECT_TRUE(api_.DownloadBulkPayload(server_.base_url() + "/moved", &received));
  // The download before this went to the other server, so the first record here is /moved: the
  // token is sent on the first hop and dropped on the second.
  EXPECT_EQ(server_.requests()[0].header("Authorization"), std::string("Bearer ") + kToken);
  // A host that was never shown the token cannot have it revoked.
  EXPECT_FALSE(api_.DownloadBulkPayload(elsewhere.base_url() + "/refuses", &received));
  EXPECT_TRUE(delegate_.sign_outs().empty());
  for (const RecordedRequest& request : elsewhere.requests()) EXPECT_FALSE(request.has_header("Authorization"));
  // The direct download, the one reached through /moved, and /refuses.
  EXPECT_EQ(elsewhere.request_count(), 3u);

  // A client made from the host's record also trusts the record's web bases.
  Host host;
  host.set_api_base_url(server_.base_url());
  host.set_web_base_url(elsewhere.base_url());
  host.set_cdn_base_url(cdn_.base_url());
  WindowsAPI from_record(&delegate_, host, kToken, "engine/1.0", kUser);
  elsewhere.ServeBulkPayload("/bulk", Serialized(payload), kToken);
  EXPECT_TRUE(from_record.DownloadBulkPayload(elsewhere.base_url() + "/bulk", &received));
  EXPECT_EQ(elsewhere.requests().back().header("Authorization"), std::string("Bearer ") + kToken);
  // ... and keeps doing so in a copy, but not on another port of that host.
  std::unique_ptr<API> copy = from_record.Copy();
  EXPECT_TRUE(copy->DownloadBulkPayload(elsewhere.base_url() + "/bulk", &received));
  server_.Script("/2/partial", {200, ""});
  proto::api::SyncerResponse response;
  EXPECT_TRUE(copy->Partial(proto::api::PartialRequest(), &response));
  EXPECT_EQ(server_.requests().back().header("Authorization"), std::string("Bearer ") + kToken);
  // The record names this origin too, as its CDN base, but that does not earn it the token.
  EXPECT_FALSE(from_record.DownloadBulkPayload(cdn_.base_url() + "/bulk", &received));
  EXPECT_FALSE(cdn_.requests().back().has_header("Authorization"));
}

// A refusal counts when the token was sent to the origin that answers, so both ends of a redirect
// matter. Each download fails; what differs is whether a sign-out follows.
TEST_F(WindowsAPITest, OnlyTheOriginThatWasShownTheTokenCanRefuseIt) {
  using Code = proto::api::SignOutReason;
  TestServer elsewhere;  // another port, so another origin
  server_.Script("/refuses", Answer::ExpiredToken());
  elsewhere.Script("/refuses", Answer::ExpiredToken());
  server_.Script("/to-elsewhere", Answer::Redirect(elsewhere.base_url() + "/refuses"));
  server_.Script("/to-here", Answer::Redirect(server_.base_url() + "/refuses"));
  elsewhere.Script("/to-server", Answer::Redirect(server_.base_url() + "/refuses"));
  const struct {
    std::string url;
    std::vector<proto::api::SignOutReason_Code> reasons;
  } cases[] = {
      {server_.base_url() + "/refuses", {Code::EXPIRED_TOKEN}},
      // A redirect inside the origin keeps the token, and its refusal counts.
      {server_.base_url() + "/to-here", {Code::EXPIRED_TOKEN}},
      // The other origin never saw the token that it calls expired.
      {server_.base_url() + "/to-elsewhere", {}},
      // Nor did the server's origin, reached from one without the token.
      {elsewhere.base_url() + "/to-server", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingDelegate delegate;
    WindowsAPI api(&delegate, server_.base_url(), kToken, cdn_.base_url(), "engine/1.0", kUser);
    syncer::Payload payload;
    EXPECT_FALSE(api.DownloadBulkPayload(c.url, &payload));
    std::vector<std::pair<proto::api::SignOutReason_Code, std::string>> expected;
    for (auto reason : c.reasons) expected.emplace_back(reason, kUser);
    EXPECT_EQ(delegate.sign_outs(), expected);
  }
  for (const RecordedRequest& request : elsewhere.requests()) EXPECT_FALSE(request.has_header("Authorization"));
  // One is /refuses, reached from /to-elsewhere, and the other is /to-server; the two remaining
  // cases stay on the server's own origin.
  EXPECT_EQ(elsewhere.request_count(), 2u);
}

TEST_F(WindowsAPITest, AReplyOverTheCapIsNeitherParsedNorSearched) {
  // Lowers the cap to 1,048,576 bytes, so that a small test body can exceed it. It is set through
  // a static method and is not tied to this client.
  HttpRequest::SetMaxReplyBytesForTesting(1 << 20);
  Answer refusal = Answer::ExpiredToken();
  // Pads the refusal with spaces to 1,048,577 bytes, one over the cap. The telling words stay at
  // the front, so searching even the start of the body would bring a sign-out.
  refusal.body.resize((1 << 20) + 1, ' ');
  // The spaces shrink to very little on the wire, so the cap has to be measured on the unpacked
  // reply.
  refusal.gzip = true;
  server_.Script("/2/update", refusal);
  proto::api::SyncerResponse response;
  EXPECT_FALSE(api_.Update(proto::api::UpdateRequest(), &response));
  EXPECT_TRUE(delegate_.sign_outs().empty());
  EXPECT_TRUE(log_.Contains("PUT " + server_.base_url() + "/2/update failed: reply larger than 1048576 bytes"));
  // Must be reached whatever happens above. The checks are EXPECTs, which carry on after a
  // failure; an ASSERT would return and leave the low cap in force.
  HttpRequest::SetMaxReplyBytesForTesting(0);
}

TEST_F(WindowsAPITest, AnUnparsableReplyFails) {
  // In protobuf's encoding the high bit says that another byte follows. All three bytes have it
  // set, so the first field's tag never ends and the message cannot be parsed.
  server_.Script("/2/search", {200, "\xff\xff\xff"});
  proto::api::SearchResponse response;
  EXPECT_FALSE(api_.Search(proto::api::SearchRequest(), &response));
  EXPECT_TRUE(log_.Contains("Parsing response failed: 3"));
}

// The client keeps its last failed exchange for the host, and counts them;
// what it refused or cut while stopping is not the server's failure.
TEST_F(WindowsAPITest, TheLastFailureIsKeptAndCountedButNotACutOrRefusedCall) {
  HttpFailure failure;
  EXPECT_EQ(api_.LastFailure(&failure), 0u);
  EXPECT_EQ(failure.kind, HttpFailure::kNone);

  server_.Script("/2/partial", {503, ""});
  server_.Script("/2/search", {200, "\xff\xff\xff"});
  server_.Script("/2/update", {200, ""});
  proto::api::SyncerResponse response;
  EXPECT_FALSE(api_.Partial(proto::api::PartialRequest(), &response));
  ASSERT_EQ(api_.LastFailure(&failure), 1u);
  EXPECT_EQ(failure.kind, HttpFailure::kStatus);
  EXPECT_EQ(failure.text, "503 Service Unavailable");
  EXPECT_EQ(failure.url, server_.base_url() + "/2/partial");
  // A success leaves the count and the last failure as they were.
  EXPECT_TRUE(api_.Update(proto::api::UpdateRequest(), &response));
  EXPECT_EQ(api_.LastFailure(&failure), 1u);
  EXPECT_EQ(failure.kind, HttpFailure::kStatus);
  // A reply that does not parse is a failure too.
  proto::api::SearchResponse search;
  EXPECT_FALSE(api_.Search(proto::api::SearchRequest(), &search));
  ASSERT_EQ(api_.LastFailure(&failure), 2u);
  EXPECT_EQ(failure.kind, HttpFailure::kBadReply);
  // The status alone would look like a success, so a host has to go by the kind.
  EXPECT_EQ(failure.status, 200);
  EXPECT_EQ(failure.url, server_.base_url() + "/2/search");
  // A copy keeps its own.
  std::unique_ptr<WindowsAPI> copy(static_cast<WindowsAPI*>(api_.Copy().release()));
  // The original has two failures by now, and the copy still starts from none. The cast above is
  // needed because Copy returns the API interface, while LastFailure belongs to WindowsAPI.
  EXPECT_EQ(copy->LastFailure(&failure), 0u);

  // Cut while the server holds the reply, then refused while stopped.
  ManualClock clock;
  Answer held{200, ""};
  held.hang = true;
  server_.Script("/2/backlog", held);
  std::thread caller([&] {
    proto::api::SyncerResponse cut;
    EXPECT_FALSE(api_.Backlog(proto::api::BacklogRequest(), &cut));
  });
  // Counts from the start of the test: partial, update and search, then the backlog call that is
  // now held.
  ASSERT_TRUE(server_.AwaitRequests(4));
  api_.StopAcceptingRequests();
  caller.join();
  EXPECT_FALSE(api_.Partial(proto::api::PartialRequest(), &response));
  // Still the two from before. The call fills failure again, and it is the search reply's, so
  // neither the cut nor the refused call has replaced it.
  EXPECT_EQ(api_.LastFailure(&failure), 2u);
  EXPECT_EQ(failure.kind, HttpFailure::kBadReply);
  server_.Release();
}

// The answer is gzipped, so the comparison also shows that the file holds the unpacked contents.
TEST_F(WindowsAPITest, AResourceIsFetchedWithoutCredentialsAndMovedIntoPlace) {
  const std::string contents(70000, 'j');
  Answer answer{200, contents};
  answer.gzip = true;
  answer.forbid_authorization = true;
  cdn_.Script("/0f3a9c", answer);
  const std::string path = (dir_ / "config-0f3a9c").string();
  EXPECT_TRUE(api_.CdnDownloadHashToPath("0f3a9c", path));
  std::ifstream file(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), contents);
  // A single entry means that the temporary file became the final one and left nothing beside it.
  EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"config-0f3a9c"});
  ASSERT_EQ(cdn_.request_count(), 1u);
  const RecordedRequest sent = cdn_.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(sent.has_header("Authorization"));
}

TEST_F(WindowsAPITest, AResourceNeverReplacesAnExistingFile) {
  cdn_.ServeCdnFile("abc123", "new");
  const std::string path = (dir_ / "config-abc123").string();
  // The stream is a temporary and closes at the end of this statement, so "old" is on disk before
  // the download starts.
  std::ofstream(path) << "old";
  EXPECT_FALSE(api_.CdnDownloadHashToPath("abc123", path));
  std::ifstream file(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "old");
  // The temporary file has to go when the move fails, or each further attempt could leave another.
  EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"config-abc123"});
  const std::vector<std::string> lines = log_.messages();
  ASSERT_FALSE(lines.empty());
  // The temporary name is the path, a dot, a part that is left open here, and ".tmp".
  EXPECT_TRUE(lines.back().starts_with("Couldn't rename '" + path + ".")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(".tmp' to '" + path + "'.")) << lines.back();
}

TEST_F(WindowsAPITest, AFailedResourceDownloadLeavesNoFile) {
  cdn_.Script("/abc", {404, "gone"});
  EXPECT_FALSE(api_.CdnDownloadHashToPath("abc", (dir_ / "config-abc").string()));
  EXPECT_TRUE(DirectoryEntries().empty());
  EXPECT_TRUE(delegate_.sign_outs().empty());

  cdn_.ServeCdnFile("def", "data");
  // The folder is not created for the caller. The temporary file goes beside the path, so opening
  // it is what fails, and the message names the path followed by a dot.
  const std::string in_missing_folder = (dir_ / "missing" / "config-def").string();
  EXPECT_FALSE(api_.CdnDownloadHashToPath("def", in_missing_folder));
  EXPECT_TRUE(log_.messages().back().starts_with("Failed to open file: " + in_missing_folder + "."));
  EXPECT_TRUE(DirectoryEntries().empty());
}

// A bad hash or path has to be caught before anything is sent or written, so both the CDN's
// records and the folder must be empty afterwards.
TEST_F(WindowsAPITest, OnlyHashCharactersAndPathsInsideTheirFolderAreFetched) {
  const std::string folder = dir_.string();
  // "/sub/../../" steps into a folder and then out past its parent. The last path hides its climb
  // behind a NUL, where a C string would end. The count of 20 keeps that part: 11 characters, the
  // NUL and 8 more.
  const struct {
    std::string hash, path;
  } refused[] = {
      {"", folder + "/config-"},
      {"../../etc/passwd", folder + "/config-x"},
      {"a/b", folder + "/config-a/b"},
      {"a.b", folder + "/config-a.b"},
      {"a b", folder + "/config-a b"},
      {"a?b", folder + "/config-a?b"},
      {"a%2Fb", folder + "/config-a%2Fb"},
      {"abc", folder + "/../config-abc"},
      {"abc", folder + "/sub/../../config-abc"},
      {"abc", folder + "/"},
      {"abc", ""},
      {"abc", folder + std::string("/config-abc\0/../../x", 20)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.hash + " " + c.path);
    LogCapture log;
    EXPECT_FALSE(api_.CdnDownloadHashToPath(c.hash, c.path));
    // One line for each refusal, so a download that was attempted and failed in some other way
    // would not pass for one.
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].starts_with("Refusing element resource download to ")) << log.messages()[0];
  }
  EXPECT_EQ(cdn_.request_count(), 0u);
  EXPECT_TRUE(DirectoryEntries().empty());

  cdn_.ServeCdnFile("Ab-9_z", "ok");
  // The counterpart to the refusals: a "." step stays inside the folder and is accepted, and the
  // hash uses both cases, a digit, '-' and '_'.
  EXPECT_TRUE(api_.CdnDownloadHashToPath("Ab-9_z", folder + "/./config-Ab-9_z"));
}

}  // namespace
}  // namespace syncer
