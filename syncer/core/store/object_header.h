// The common header of every stored object message, and the reflection that
// reads and edits it in a message of any class.
//
// Every stored object message declares the header fields under these numbers,
// with one exception: syncer.Section keeps its temporary id in field 17 and its
// merged state in field 18. Fields numbered 200 and above are the engine's and
// the page's own and never go to the server. An object is dirty while its
// dirty (4) or pending (5) list of field numbers is not empty.
//
// The reads serve messages of any class, including classes that lack a header
// field or declare it with another type; such a field reads as its default.
// The functions are stateless; any thread may call them on a message it owns.
#ifndef SYNCER_CORE_OBJECT_HEADER_H_
#define SYNCER_CORE_OBJECT_HEADER_H_

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

namespace syncer {

namespace header {

inline constexpr int kId = 1;
inline constexpr int kSequence = 2;
inline constexpr int kDeleted = 3;
inline constexpr int kDirty = 4;
inline constexpr int kPending = 5;
inline constexpr int kTempId = 100;
inline constexpr int kMergedState = 101;
inline constexpr int kRootId = 102;
inline constexpr int kPartChecksum = 103;
inline constexpr int kModality = 104;
inline constexpr int kIsGuest = 105;
inline constexpr int kOverlaySequence = 115;
inline constexpr int kSectionTempId = 17;
inline constexpr int kSectionMergedState = 18;
inline constexpr int kFirstLocalField = 200;
inline constexpr int kSource = 300;

// The singular field of that number, read as a string, int64, uint64 or bool.
std::string ReadString(const google::protobuf::Message& message, int number);
int64_t ReadInt64(const google::protobuf::Message& message, int number);
uint64_t ReadUInt64(const google::protobuf::Message& message, int number);
bool ReadBool(const google::protobuf::Message& message, int number);
// The element count of the repeated field of that number.
int ListSize(const google::protobuf::Message& message, int number);
// Sets the singular uint64 field of that number; a message without one is
// left alone.
void SetUInt64(google::protobuf::Message* message, int number, uint64_t value);

}  // namespace header

// The fields a dirty mark stands for: the mark's own field, but for a
// message, whose text edit is marked with the number of its edit history
// (48): that mark stands for the text (13) and the mentions (23) the edit
// carries as well as for the history, which the client never fills. What
// the store keeps of an edit, and what it compares to tell a later edit from
// a sent one, is every field of the mark.
std::vector<int> FieldsOfDirtyMark(const google::protobuf::Descriptor* descriptor, int mark);

// Clears every field numbered 200 or more: the client's own fields.
void ClearLocalFields(google::protobuf::Message* message);
// pending := sorted union of dirty and pending; dirty emptied.
void MoveDirtyToPending(google::protobuf::Message* message);
// dirty := sorted union of dirty and pending; pending emptied. False, with no
// change, when nothing was pending.
bool MovePendingToDirty(google::protobuf::Message* message);

}  // namespace syncer

#endif  // SYNCER_CORE_OBJECT_HEADER_H_
