// The dispatch table of syncer::Handlers::Call: one row per handler value
// that has a handler method, and nothing else.
//
// A row names the value, the enumerator's name, the method's name, the
// request and response classes and the forms the page may send them in, and
// holds the one function that parses a request of that class, runs the
// method and serialises its response. Call only finds the row and runs it; a
// value without a row has no method. Adding a handler is adding a row to
// handler_table.cc. The rows are checked where they are written: a row whose
// forms say PbLite compiles only for classes that have the PbLite methods,
// and one that says binary only for classes without them.
//
// The table is constant and built at compile time; any thread may read it.
// Internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_HANDLER_TABLE_H_
#define SYNCER_APP_HANDLERS_HANDLER_TABLE_H_

#include <span>
#include <string>

#include <google/protobuf/message_lite.h>

#include "handlers_enum.pb.h"

namespace syncer {

class Changes;
class Handlers;

namespace handler_table {

// The forms Call takes a handler's messages in.
enum class Forms {
  // Binary, or PbLite text when the caller says so.
  kBoth,
  // Binary whatever the caller says: the messages have no PbLite form.
  kBinary,
};

// How one run of a row ended.
enum class Outcome {
  // The request does not parse in the form taken; nothing was touched.
  kUnparsed,
  // The method returned false; the response is not written.
  kFailed,
  // The method succeeded, but its response cannot be written in the form
  // taken (a PbLite text holds UTF-8 strings only); it is not written.
  kUnwritten,
  kSucceeded,
};

// Parses `request`, runs the method and serialises the response into
// `*serialized_response`, which is empty and stays so unless the method
// succeeded and its response was written.
using Run = Outcome (*)(Handlers* handlers, const std::string& request, std::string* serialized_response,
                        Changes* changes, bool pblite);

struct Row {
  proto::handlers::Handler handler;
  // The enumerator, as the page's logs and ours name it.
  const char* name;
  // The member function of syncer::Handlers that serves it.
  const char* method;
  Forms forms;
  // The default instances of the request and response classes.
  const google::protobuf::MessageLite& (*request)();
  const google::protobuf::MessageLite& (*response)();
  Run run;
  // Whether the line that reports a request that does not parse quotes its
  // bytes; false for requests that carry what the user typed into a search,
  // whose line gives only the length.
  bool quote_request;
};

// Every row, in increasing order of value.
std::span<const Row> Rows();

// The row of `handler`; null for a value without a handler method.
const Row* Find(int handler);

}  // namespace handler_table
}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_HANDLER_TABLE_H_
