// A second writer of the PbLite text form, over reflection, for tests of the
// generated writer: it builds every element of the array first and then joins
// them, formats numbers with printf and escapes strings from the table of the
// text form, so that it shares no code with proto/pblite/writer.
#ifndef PROTO_PBLITE_TESTDATA_REFLECTION_WRITER_H_
#define PROTO_PBLITE_TESTDATA_REFLECTION_WRITER_H_

#include <string>

#include <google/protobuf/message.h>

namespace pblite_test {

// Appends the text of `message` (booleans as 1 and 0); false where a string
// cannot be written.
bool ReflectionWrite(const google::protobuf::Message& message, std::string* out);

}  // namespace pblite_test

#endif  // PROTO_PBLITE_TESTDATA_REFLECTION_WRITER_H_
