#include "tools/syncer/handler_json.h"

#include <string>

#include <gtest/gtest.h>

#include "autocomplete.pb.h"
#include "handlers.pb.h"
#include "syncer/core/runtime/utf8.h"

namespace syncer::cli {
namespace {

// An answer's strings come from the store, the server and the page, and
// need not be UTF-8; the JSON printed is, and shows each such part as U+FFFD
// instead of dropping it (and more of the text with it) without a word.
TEST(HandlerJsonTest, StringsThatAreNoUtf8ArePrintedWithReplacementCharacters) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string text;     // the match's text
    std::string term;     // one of its terms
    std::string printed;  // the text as the JSON gives it
    int replaced;
  };
  const Case cases[] = {
      {"plain text", "Quarterly plans", "plans", "Quarterly plans", 0},
      {"well-formed non-ASCII", "Caf\xC3\xA9", "caf\xC3\xA9", "Caf\xC3\xA9", 0},
      {"a stray byte",
       "a\xFF"
       "b",
       "plans", "a" + kFffd + "b", 1},
      {"a sequence cut by a letter",
       "\xC3"
       "A and more",
       "plans", kFffd + "A and more", 1},
      {"a surrogate", "x\xED\xA0\x80y", "plans", "x" + kFffd + kFffd + kFffd + "y", 1},
      {"the text and a term", "\x80", "\xF8\x80", kFffd, 2},
  };
  HandlerJson json;
  ASSERT_TRUE(json.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::handlers::SearchAutocomplete_Response response;
    proto::autocomplete::Match* match = response.mutable_results()->add_results()->add_entries()->add_matches();
    match->set_text(c.text);
    match->add_terms("first");
    match->add_terms(c.term);
    std::string printed;
    std::string error;
    int replaced = -1;
    ASSERT_TRUE(json.ResponseToJson(proto::handlers::SEARCH_AUTOCOMPLETE, response.SerializePartialAsString(), &printed,
                                    &error, &replaced))
        << error;
    EXPECT_TRUE(IsValidUtf8(printed));
    EXPECT_NE(printed.find("\"text\":\"" + c.printed + "\""), std::string::npos) << printed;
    EXPECT_NE(printed.find("\"terms\":[\"first\",\"" + ReplaceInvalidUtf8(c.term) + "\"]"), std::string::npos)
        << printed;
    EXPECT_EQ(replaced, c.replaced);
  }
}

// A request that is not JSON of its message is refused with the parser's
// reason, which reaches the terminal: it stays UTF-8 even when the parser
// quotes a part of the text that is not.
TEST(HandlerJsonTest, ARefusedRequestsReasonIsUtf8) {
  struct Case {
    std::string name;
    std::string json;
    std::string reason;  // a part of the reason
  };
  const Case cases[] = {
      {"a stray byte after the object", "{}\n\x83", "non UTF-8"},
      {"a stray byte in a string",
       "{\"query\": \"te\xFF"
       "am\"}",
       "non UTF-8"},
      {"a surrogate's bytes", "{\"query\": \"\xED\xA0\x80\"}", "non UTF-8"},
      {"no such field", "{\"no_such_field\": 1}", "no_such_field"},
      {"cut short", "{\"query\": ", ""},
  };
  HandlerJson json;
  ASSERT_TRUE(json.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string binary;
    std::string error;
    EXPECT_FALSE(json.RequestToBinary(proto::handlers::SEARCH_AUTOCOMPLETE, c.json, &binary, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(IsValidUtf8(error)) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace syncer::cli
