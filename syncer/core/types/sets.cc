/*
 * Defines the constant sets and the one lookup on them. They are filled during static
 * initialisation, so another file's static initialiser must not rely on them.
 */
#include "syncer/core/types/sets.h"

namespace syncer {

using namespace proto::id;
// Not a using-declaration of the name: syncer has a Section class of its own.
using SectionProto = proto::section::Section;

const std::set<proto::id::Type> INITIAL_PAYLOAD_TYPES_ = {
    THREAD,    DOCUMENT,     USER,    CONTACT,        FOLDER, FOLDER_MEMBER,          FOLDER_OBJECT,
    WORKGROUP, USER_REQUEST, COMPANY, COMPANY_MEMBER, SIGNAL, INVITED_COMPANY_MEMBER, ELEMENT_CONFIG};

const std::set<proto::id::Type> THREAD_AND_SIGNAL_TYPES_ = {SIGNAL, THREAD};

const std::set<proto::section::Section_Type> CONTAINER_SECTION_TYPES_ = {
    SectionProto::LIST_TYPE,      SectionProto::TABLE_BODY_TYPE,   SectionProto::TABLE_COL_TYPE,
    SectionProto::TABLE_ROW_TYPE, SectionProto::ELEMENT_BODY_TYPE, SectionProto::PRESENTATION_TYPE};

// These are field numbers, not names: renumbering a field in the proto changes what the merge
// skips without a compile error.
const std::set<int> MERGE_SKIPPED_SECTION_FIELDS_ = {1, 2, 20};

const std::set<std::string> DEFAULT_FRAGMENT_COLLECTIONS_ = {"Thread/all", "Workgroup/thread/all", "Company/thread/all",
                                                             "KestraneRecord/all"};

// A type outside the set, including an unknown value, answers false.
bool IsContainerSectionType(proto::section::Section_Type type) { return CONTAINER_SECTION_TYPES_.count(type) > 0; }

}  // namespace syncer
