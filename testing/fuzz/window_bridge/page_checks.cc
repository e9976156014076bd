/*
 * Judges the host calls of a fuzz input against the requests its messages made. Expect builds the
 * tally, one message at a time; CheckCalls then counts the answers among the recorded calls by
 * request id and compares them with it. AllAnswered asks only whether the required answers are in.
 * Both recount from the full list of calls each time and leave the tally unchanged.
 */
#include "testing/fuzz/window_bridge/page_checks.h"

#include <memory>

#include <google/protobuf/message_lite.h>

#include "syncer.pb.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/core/runtime/utf8.h"

namespace syncer::fuzz {

using proto::bridge::FromJs;

// Loads and handler calls go by the host code, exports and prints by the message's own op. A
// SIGN_OUT message handed in as LOAD_DATA thus requires an answer, while a LOAD_DATA message
// handed in as SIGN_OUT adds nothing.
void Expect(const FromJs& message, int32_t code, Expected* expected) {
  expected->any_parsed = true;
  const int32_t id = message.request_id();
  if (code == FromJs::LOAD_DATA || code == FromJs::CALL_HANDLER) {
    ++expected->required[id];
    ++expected->allowed[id];
    // A multimap, because messages may repeat a request id: two calls under id 5 keep both
    // handlers, and a response of either one will do.
    if (code == FromJs::CALL_HANDLER) expected->handlers.emplace(id, message.call_handler().handler());
  } else if (message.op() == FromJs::EXPORT_TO_FILE || message.op() == FromJs::PRINT_DOCUMENT) {
    ++expected->allowed[id];
  }
}

namespace {

// A handler call's success carries the response of one of the handlers
// called under its request id.
bool HoldsHandlerResponse(const testing::PageMessage& page, const Expected& expected) {
  auto [begin, end] = expected.handlers.equal_range(page.request_id);
  for (auto it = begin; it != end; ++it) {
    const handler_table::Row* row = handler_table::Find(it->second);
    // A handler number without a row has no response type to parse with, so it can't vouch for the
    // answer.
    if (row == nullptr) continue;
    std::unique_ptr<google::protobuf::MessageLite> response(row->response().New());
    if (response->ParsePartialFromString(page.response.call_handler().response_binary())) return true;
  }
  return false;
}

// The answers among the calls, by request id; "" or what is wrong.
std::string CountAnswers(const std::vector<testing::HostCall>& calls, const Expected& expected,
                         std::map<int32_t, int>* answers, std::vector<testing::PageMessage>* read) {
  for (const testing::HostCall& call : calls) {
    // The websocket's payload is a serialised Session, not a text.
    if (call.name == "WebSocketMessage") {
      Session session;
      if (!session.ParsePartialFromString(call.args.at(0))) return "the websocket payload is no Session";
      continue;
    }
    for (const std::string& arg : call.args) {
      if (!IsValidUtf8(arg)) return call.name + " received a text that is not UTF-8";
    }
    if (call.name != "ToJsMessage" && call.name != "UpdateWithHandlerChanges" && call.name != "UpdateLinkedAccount") {
      continue;
    }
    testing::PageMessage page;
    std::string error;
    if (!testing::ReadCallText(call.args.at(0), &page, &error)) return call.name + ": " + error;
    if (!page.answer) continue;
    // Only ToJsMessage may answer a request; the other two calls carry pushes.
    if (call.name != "ToJsMessage") return call.name + " carried an answer";
    ++(*answers)[page.request_id];
    if (page.response.call_handler().success() && !HoldsHandlerResponse(page, expected)) {
      return "a handler call succeeded with a response of no handler it called: request " +
             std::to_string(page.request_id);
    }
    if (read) read->push_back(std::move(page));
  }
  return "";
}

}  // namespace

std::string CheckCalls(const std::vector<testing::HostCall>& calls, const Expected& expected, bool complete,
                       std::vector<testing::PageMessage>* read) {
  if (!expected.any_parsed && !calls.empty()) {
    return "messages that do not parse reached the host as " + calls[0].name;
  }
  std::map<int32_t, int> answers;
  std::string wrong = CountAnswers(calls, expected, &answers, read);
  if (!wrong.empty()) return wrong;
  // Surplus answers are wrong at any time, so this check comes before the test of complete;
  // missing ones count only once no work is left.
  for (const auto& [id, count] : answers) {
    auto allowed = expected.allowed.find(id);
    if (allowed == expected.allowed.end()) return "an answer to a request no message made: " + std::to_string(id);
    if (count > allowed->second) return "request " + std::to_string(id) + " answered more often than asked";
  }
  if (!complete) return "";
  for (const auto& [id, count] : expected.required) {
    auto answered = answers.find(id);
    // With two loads under id 7, required[7] is 2, so a single answer is reported here.
    if (answered == answers.end() || answered->second < count) {
      return "a load or handler call left unanswered: request " + std::to_string(id);
    }
  }
  return "";
}

// Texts that don't read are passed over here without a report; CheckCalls is the one that names
// them.
bool AllAnswered(const std::vector<testing::HostCall>& calls, const Expected& expected) {
  std::map<int32_t, int> answers;
  for (const testing::HostCall& call : calls) {
    if (call.name != "ToJsMessage") continue;
    testing::PageMessage page;
    std::string error;
    if (testing::ReadCallText(call.args.at(0), &page, &error) && page.answer) ++answers[page.request_id];
  }
  for (const auto& [id, count] : expected.required) {
    auto answered = answers.find(id);
    if (answered == answers.end() || answered->second < count) return false;
  }
  return true;
}

}  // namespace syncer::fuzz
