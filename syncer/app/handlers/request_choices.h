// The handler requests whose enum fields choose what their handler does.
//
// A page of a newer build may send such a field a value this build does not
// know. Binary parsing leaves it out of the request, so the field reads as
// its default, which here is itself a choice: an access level of OWN, a
// workgroup member made plain, an access request hidden, a chat for a new
// kind of thread, the default link's settings, a controller frame, a
// meeting started, an address book of one service, a CRM query, reason or
// action of the default kind. The PbLite reader keeps the number in the field
// instead, and the handler would store or forward it. Either way the handler
// would do what nobody asked, so such a request is refused before its method
// runs, with a log line that names the field.
//
// Only the fields whose default is acted on are checked. A field the
// handlers apply only when it is present reads as absent in binary and is
// left as it was; the number PbLite keeps there is the page's own choice,
// stored or sent as it came.
//
// The dispatch table calls NamesKnownChoices between the parse and the
// method: binary parsing discards the evidence, the request's unknown bytes,
// before the method could look, so the check reads the request's bytes as
// the page sent them. Stateless; any thread. Internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_REQUEST_CHOICES_H_
#define SYNCER_APP_HANDLERS_REQUEST_CHOICES_H_

#include <string_view>

namespace proto::handlers {
class CreateKestraneRecordSubscription_Request;
class GenerateKestraneRecordSubscriptionTemplate_Request;
class GetElementFrame_Request;
class GetKestraneRecordsRaw_Request;
class ImportServiceAddressBook_Request;
class PerformZoomAction_Request;
class RespondToAccessRequests_Request;
class SaveKestraneReportSubscription_Request;
class StartThread_Request;
class SubmitKestraneAction_Request;
class UpdateThreadMembers_Request;
class UpdateThread_Request;
class UpdateWorkgroupMember_Request;
}  // namespace proto::handlers

namespace syncer::handler_table {

// The request as the caller gave it: its bytes, and the form they are in.
struct RequestForm {
  std::string_view bytes;
  bool pblite;
};

// Whether `request`, parsed from `form`, holds only values this build knows
// in the fields whose default its handler would act on. Logs the first field
// that does not. True for every request class not declared below.
template <typename Request>
bool NamesKnownChoices(const Request&, const RequestForm&) {
  return true;
}

template <>
bool NamesKnownChoices(const proto::handlers::StartThread_Request& request, const RequestForm& form);
template <>
bool NamesKnownChoices(const proto::handlers::UpdateThreadMembers_Request& request, const RequestForm& form);
template <>
bool NamesKnownChoices(const proto::handlers::UpdateThread_Request& request, const RequestForm& form);
template <>
bool NamesKnownChoices(const proto::handlers::RespondToAccessRequests_Request& request, const RequestForm& form);
template <>
bool NamesKnownChoices(const proto::handlers::UpdateWorkgroupMember_Request& request, const RequestForm& form);
template <>
bool NamesKnownChoices(const proto::handlers::GetElementFrame_Request& request, const RequestForm& form);
template <>
bool NamesKnownChoices(const proto::handlers::ImportServiceAddressBook_Request& request, const RequestForm& form);
template <>
bool NamesKnownChoices(const proto::handlers::PerformZoomAction_Request& request, const RequestForm& form);
template <>
bool NamesKnownChoices(const proto::handlers::GetKestraneRecordsRaw_Request& request, const RequestForm& form);
template <>
bool NamesKnownChoices(const proto::handlers::CreateKestraneRecordSubscription_Request& request,
                       const RequestForm& form);
template <>
bool NamesKnownChoices(const proto::handlers::GenerateKestraneRecordSubscriptionTemplate_Request& request,
                       const RequestForm& form);
template <>
bool NamesKnownChoices(const proto::handlers::SaveKestraneReportSubscription_Request& request, const RequestForm& form);
template <>
bool NamesKnownChoices(const proto::handlers::SubmitKestraneAction_Request& request, const RequestForm& form);

}  // namespace syncer::handler_table

#endif  // SYNCER_APP_HANDLERS_REQUEST_CHOICES_H_
