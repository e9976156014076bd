/*
 * Turns failed HTTP exchanges and trouble with the local replica into words for the user. Describe
 * maps a failure's kind to a brief form and a fuller one, while the replica functions each build a
 * single sentence or two around the folder. Fail prints a finished message and hands back the exit
 * code. No state is kept between calls.
 */
#include "tools/syncer/problems.h"

#include <ostream>

namespace syncer::cli {

Problem Describe(const HttpFailure& failure, const std::string& server) {
  Problem problem;
  problem.detail = failure.text;
  // With the text "no route", "cannot connect" gives the words "cannot connect (no route)";
  // without a text there are no empty brackets.
  auto with_text = [&](const std::string& brief) {
    problem.brief = brief;
    problem.words = failure.text.empty() ? brief : brief + " (" + failure.text + ")";
  };
  switch (failure.kind) {
    case HttpFailure::kConnectionRefused:
      with_text("connection refused");
      break;
    case HttpFailure::kCannotConnect:
      with_text("cannot connect");
      break;
    case HttpFailure::kNameNotResolved:
      with_text("name not resolved");
      break;
    case HttpFailure::kTimedOut:
      with_text("timed out");
      break;
    case HttpFailure::kCertificate:
      with_text("certificate not trusted");
      break;
    case HttpFailure::kRedirect: {
      // The URL the server names for the call, less the call's own path
      // when it keeps it: the server URL to use instead.
      problem.redirect = failure.location;
      // With server S, a call to S/call redirected to T/call leaves T. A redirect to T/login does
      // not end in "/call" and stays whole. The strict size comparison keeps the result from
      // becoming empty.
      if (failure.url.compare(0, server.size(), server) == 0) {
        const std::string call = failure.url.substr(server.size());
        if (!call.empty() && problem.redirect.size() > call.size() &&
            problem.redirect.compare(problem.redirect.size() - call.size(), call.size(), call) == 0) {
          problem.redirect.resize(problem.redirect.size() - call.size());
        }
      }
      problem.brief = "redirected to " + problem.redirect;
      problem.words = "the server redirects to " + problem.redirect + ": use that URL";
      break;
    }
    case HttpFailure::kStatus:
      problem.brief = "HTTP " + failure.text;
      problem.words = "the server answers HTTP " + failure.text;
      break;
    case HttpFailure::kBadReply:
      problem.brief = "a reply that does not parse";
      problem.words = "the server sent " + failure.text;
      break;
    case HttpFailure::kNone:
    case HttpFailure::kOther:
      with_text("the exchange failed");
      break;
  }
  return problem;
}

std::string Origin(const std::string& url) {
  HttpUrl parts;
  int error = 0;
  // An empty result means the URL could not be taken apart, so callers must not treat two empty
  // origins as the same server.
  if (!CrackHttpUrl(url, &parts, &error)) return "";
  return parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port);
}

std::string CannotWrite(const std::string& folder, const std::string& status) {
  return "the local replica in " + folder + " cannot be written" + (status.empty() ? "" : ": " + status);
}

std::string CannotRead(const std::string& folder, const std::string& status) {
  // rfind from position 0 tests the start only: "Corruption: bad block" counts as damage, a status
  // that mentions the word later does not.
  const bool damaged = status.rfind("Corruption", 0) == 0;
  return "the local replica in " + folder + (damaged ? " is damaged: " : " cannot be read: ") + status +
         (damaged ? "; the next syncer call or sync reads it whole and keeps the edits it can read" : "");
}

std::string RepairWords(const std::string& folder, const StoreRepair& repair) {
  std::string words = repair.Describe("the local replica in " + folder);
  std::string next;
  if (repair.outcome == StoreRepair::Outcome::kRebuilt) {
    next = "run syncer sync: it fetches the rest from the server and uploads the kept edits";
  }
  if (!repair.lost.empty()) {
    // A rebuilt replica that also lost edits gets both pieces of advice, joined by "; ". With
    // neither, the description stands without a "Next".
    next += std::string(next.empty() ? "" : "; ") + "what was lost did not reach the server: make those edits again";
  }
  if (!next.empty()) words += ". Next: " + next;
  return words;
}

// Returns `code` unchanged, so a caller can report and leave in one return statement.
int Fail(const Io& io, int code, const std::string& error) {
  *io.err << "syncer: " << error << "\n";
  return code;
}

}  // namespace syncer::cli
