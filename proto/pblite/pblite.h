// What generated message headers need to declare their PbLite methods: the
// reader and writer types, whose definitions only the generated sources
// include (proto/pblite/reader.h, proto/pblite/writer.h).
//
// Every message class that has the PbLite form carries
//   bool ParsePartialFromPbLiteArray(const void* data, int size);
//   bool ParsePartialFromPbLiteString(const std::string& text);
//   bool MergePartialFromPbLiteStream(bool numeric_bools, ZeroCopyInputStream* in);
//   bool SerializePartialToPbLiteString(std::string* out) const;
//   bool SerializePartialToPbLiteStream(bool numeric_bools, ZeroCopyOutputStream* out) const;
// and its namespace the two bodies they share with the classes that embed it,
//   bool PbLiteMerge(syncer::pblite::Reader* reader, X* message);
//   bool PbLiteWrite(syncer::pblite::Writer* writer, const X& message);
// found by argument-dependent lookup. The parse methods merge into the message
// and never test required fields; the entry points write and read booleans as
// 1 and 0. A message with the schema option (js_gen.omit_message), or nested
// in one, has none of them.
//
// Every lite message class also carries DiscardUnknownFields(), which drops
// the unknown fields of the message and of every lite message inside it.
#ifndef PROTO_PBLITE_PBLITE_H_
#define PROTO_PBLITE_PBLITE_H_

namespace syncer::pblite {

class Reader;
class Writer;

}  // namespace syncer::pblite

#endif  // PROTO_PBLITE_PBLITE_H_
