// Constant sets that decide which object types, section types, section fields
// and fragment collections get special treatment. Built during static
// initialisation, never changed: any thread may read them without a lock.
#ifndef SYNCER_CORE_TYPES_SETS_H_
#define SYNCER_CORE_TYPES_SETS_H_

#include <set>
#include <string>

#include "id.pb.h"
#include "section.pb.h"

namespace syncer {

// The types loaded whole into the start-up payload, and copied into a change
// record's payload whatever its policy.
extern const std::set<proto::id::Type> INITIAL_PAYLOAD_TYPES_;
extern const std::set<proto::id::Type> THREAD_AND_SIGNAL_TYPES_;
// Section types whose sections hold other sections.
extern const std::set<proto::section::Section_Type> CONTAINER_SECTION_TYPES_;
// syncer.Section field numbers that merging an editor's section passes over:
// id, sequence, local_sequence.
extern const std::set<int> MERGE_SKIPPED_SECTION_FIELDS_;
// The collections a reader always sees, stored or not.
extern const std::set<std::string> DEFAULT_FRAGMENT_COLLECTIONS_;

bool IsContainerSectionType(proto::section::Section_Type type);

}  // namespace syncer

#endif  // SYNCER_CORE_TYPES_SETS_H_
