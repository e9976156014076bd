#include "syncer/app/handlers/request_choices.h"

#include <cstdint>

#include "handlers.pb.h"
#include "syncer/core/runtime/enum_values.h"
#include "syncer/core/runtime/log.h"

namespace syncer::handler_table {

namespace {

namespace h = proto::handlers;

// One singular enum field of a lite request. In binary the value the enum
// does not declare is found only in the bytes (an earlier declared value may
// even stand in the field); in PbLite it stands in the field.
template <typename Request, typename Enum>
bool KnownField(const char* handler, const char* field, const Request& request, const RequestForm& form, int number,
                bool (Request::*has)() const, Enum (Request::*get)() const, bool (*is_valid)(int)) {
  int64_t value = 0;
  bool unknown = false;
  if (form.pblite) {
    value = (request.*get)();
    unknown = (request.*has)() && !is_valid(static_cast<int>(value));
  } else {
    unknown = WireHoldsUnknownEnumValue(form.bytes, number, is_valid, &value);
  }
  if (!unknown) return true;
  LOG(ERROR) << handler << " refused: its " << field << " holds a value this build does not know (" << value << ")";
  return false;
}

// The access levels of a list of updates: full-runtime messages, which keep
// what binary parsing did not take.
bool KnownLevels(const char* handler, const char* list,
                 const google::protobuf::RepeatedPtrField<proto::access::AccessUpdate>& updates) {
  for (int i = 0; i < updates.size(); ++i) {
    if (!HoldsUnknownEnumValue(updates[i], proto::access::AccessUpdate::kThreadAccessLevelFieldNumber)) continue;
    LOG(ERROR) << handler << " refused: the thread_access_level of " << list << " entry " << i
               << " holds a value this build does not know";
    return false;
  }
  return true;
}

}  // namespace

// An absent class makes a chat, and one named person's chat takes the message.
template <>
bool NamesKnownChoices(const h::StartThread_Request& r, const RequestForm& form) {
  return KnownField("START_THREAD", "thread_class", r, form, h::StartThread_Request::kThreadClassFieldNumber,
                    &h::StartThread_Request::has_thread_class, &h::StartThread_Request::thread_class,
                    proto::threads::ThreadEnum_Class_IsValid);
}

// The level defaults to OWN, for invited contacts and for each update.
template <>
bool NamesKnownChoices(const h::UpdateThreadMembers_Request& r, const RequestForm& form) {
  static constexpr char kName[] = "UPDATE_THREAD_MEMBERS";
  return KnownField(kName, "thread_access_level", r, form,
                    h::UpdateThreadMembers_Request::kThreadAccessLevelFieldNumber,
                    &h::UpdateThreadMembers_Request::has_thread_access_level,
                    &h::UpdateThreadMembers_Request::thread_access_level, proto::access::ThreadAccess_Level_IsValid) &&
         KnownLevels(kName, "access_updates_10", r.access_updates_10()) &&
         KnownLevels(kName, "member_updates", r.member_updates()) &&
         KnownLevels(kName, "access_updates_12", r.access_updates_12()) &&
         KnownLevels(kName, "folder_updates", r.folder_updates()) &&
         KnownLevels(kName, "invited_member_updates", r.invited_member_updates());
}

// An absent link type names the default link, whose settings would change.
template <>
bool NamesKnownChoices(const h::UpdateThread_Request& r, const RequestForm& form) {
  return KnownField("UPDATE_THREAD", "link_type", r, form, h::UpdateThread_Request::kLinkTypeFieldNumber,
                    &h::UpdateThread_Request::has_link_type, &h::UpdateThread_Request::link_type,
                    proto::access::LinkSettings_LinkType_IsValid);
}

// An absent answer hides every request named.
template <>
bool NamesKnownChoices(const h::RespondToAccessRequests_Request& r, const RequestForm& form) {
  return KnownField("RESPOND_TO_ACCESS_REQUESTS", "user_response", r, form,
                    h::RespondToAccessRequests_Request::kUserResponseFieldNumber,
                    &h::RespondToAccessRequests_Request::has_user_response,
                    &h::RespondToAccessRequests_Request::user_response, proto::user_requests::Button_Type_IsValid);
}

// An absent level makes the member a plain member.
template <>
bool NamesKnownChoices(const h::UpdateWorkgroupMember_Request& r, const RequestForm& form) {
  return KnownField("UPDATE_WORKGROUP_MEMBER", "level", r, form, h::UpdateWorkgroupMember_Request::kLevelFieldNumber,
                    &h::UpdateWorkgroupMember_Request::has_level, &h::UpdateWorkgroupMember_Request::level,
                    proto::teams::WorkgroupMemberEnum_Level_IsValid);
}

// An absent frame type builds a controller frame.
template <>
bool NamesKnownChoices(const h::GetElementFrame_Request& r, const RequestForm& form) {
  return KnownField("GET_ELEMENT_FRAME", "frame_type", r, form, h::GetElementFrame_Request::kFrameTypeFieldNumber,
                    &h::GetElementFrame_Request::has_frame_type, &h::GetElementFrame_Request::frame_type,
                    h::GetElementFrame_Request_FrameType_IsValid);
}

// The forwarding handlers below send the field to the server whether or not
// the page gave it: an absent value goes out as the default's choice.

template <>
bool NamesKnownChoices(const h::ImportServiceAddressBook_Request& r, const RequestForm& form) {
  return KnownField("IMPORT_SERVICE_ADDRESS_BOOK", "service", r, form,
                    h::ImportServiceAddressBook_Request::kServiceFieldNumber,
                    &h::ImportServiceAddressBook_Request::has_service, &h::ImportServiceAddressBook_Request::service,
                    proto::users::ServiceImportEnum_Service_IsValid);
}

template <>
bool NamesKnownChoices(const h::PerformZoomAction_Request& r, const RequestForm& form) {
  return KnownField("PERFORM_ZOOM_ACTION", "action_type", r, form, h::PerformZoomAction_Request::kActionTypeFieldNumber,
                    &h::PerformZoomAction_Request::has_action_type, &h::PerformZoomAction_Request::action_type,
                    proto::teams::Zoom_ActionType_IsValid);
}

template <>
bool NamesKnownChoices(const h::GetKestraneRecordsRaw_Request& r, const RequestForm& form) {
  static constexpr char kName[] = "GET_KESTRANE_RECORDS_RAW";
  using R = h::GetKestraneRecordsRaw_Request;
  return KnownField(kName, "request_type", r, form, R::kRequestTypeFieldNumber, &R::has_request_type, &R::request_type,
                    proto::kestrane::GetKestraneRecordsRequest_Type_IsValid) &&
         KnownField(kName, "request_mode", r, form, R::kRequestModeFieldNumber, &R::has_request_mode, &R::request_mode,
                    proto::kestrane::GetKestraneRecordsRequest_Mode_IsValid);
}

template <>
bool NamesKnownChoices(const h::CreateKestraneRecordSubscription_Request& r, const RequestForm& form) {
  using R = h::CreateKestraneRecordSubscription_Request;
  return KnownField("CREATE_KESTRANE_RECORD_SUBSCRIPTION", "creation_reason", r, form, R::kCreationReasonFieldNumber,
                    &R::has_creation_reason, &R::creation_reason, proto::kestrane::SubscriptionCreationReason_IsValid);
}

template <>
bool NamesKnownChoices(const h::GenerateKestraneRecordSubscriptionTemplate_Request& r, const RequestForm& form) {
  using R = h::GenerateKestraneRecordSubscriptionTemplate_Request;
  return KnownField("GENERATE_KESTRANE_RECORD_SUBSCRIPTION_TEMPLATE", "creation_reason", r, form,
                    R::kCreationReasonFieldNumber, &R::has_creation_reason, &R::creation_reason,
                    proto::kestrane::SubscriptionCreationReason_IsValid);
}

template <>
bool NamesKnownChoices(const h::SaveKestraneReportSubscription_Request& r, const RequestForm& form) {
  using R = h::SaveKestraneReportSubscription_Request;
  return KnownField("SAVE_KESTRANE_REPORT_SUBSCRIPTION", "type", r, form, R::kTypeFieldNumber, &R::has_type, &R::type,
                    proto::kestrane::KestraneReportSubscription_Type_IsValid);
}

template <>
bool NamesKnownChoices(const h::SubmitKestraneAction_Request& r, const RequestForm& form) {
  using R = h::SubmitKestraneAction_Request;
  return KnownField("SUBMIT_KESTRANE_ACTION", "action_type", r, form, R::kActionTypeFieldNumber, &R::has_action_type,
                    &R::action_type, proto::kestrane::KestraneActionType_IsValid);
}

}  // namespace syncer::handler_table
