// Objects fetched from the server for the page: DOWNLOAD_OBJECT (one object
// by id, its reply written and the object read back into the call's change
// record), LOAD_OBJECT (the object loader's staged load, waited for) and
// UPDATE_INBOX (the engine's inbox update, waited for).
//
// A reply is outside data: its id and type are the server's, so an object
// type this build does not know is a logged false, never a crash.
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "api.pb.h"
#include "handlers.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/handlers/application_interface.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/log_text.h"
#include "syncer/app/handlers/object_loader.h"
#include "syncer/app/handlers/server_calls.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/type.h"

namespace syncer {

namespace {

// How long LOAD_OBJECT waits for its stage.
constexpr double kLoadObjectTimeoutSeconds = 60.0;

// Reads the object `id` of `type` back from the store into `changes`, lists
// included, when it is stored. False when the type has no class of stored
// objects, so that nothing can be read back.
bool AddStoredObject(Database* database, proto::id::Type type, const std::string& id, Changes* changes) {
  const std::unique_ptr<Type> behaviour = Type::Get(type);
  const std::unique_ptr<google::protobuf::Message> object = behaviour->New();
  if (!object) return false;
  if (database->LoadObject(id, object.get(), true)) changes->AddObject(*behaviour, *object, true);
  return true;
}

}  // namespace

bool Handlers::DownloadObject(const proto::handlers::DownloadObject_Request& request,
                              proto::handlers::DownloadObject_Response* response, Changes* changes) {
  proto::api::ObjectRequest server;
  if (request.has_id()) server.set_id(request.id());
  server.set_user_initiated(request.user_initiated());
  if (request.has_secret_path()) server.set_secret_path(request.secret_path());
  if (request.has_user_action_id()) server.set_user_action_id(request.user_action_id());
  proto::api::ObjectResponse reply;
  if (!CallServer(application_, &API::GetObject, server, &reply)) return false;

  {
    // The page hears of everything the reply carries as a network update.
    Changes update(Changes::NETWORK);
    update.set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
    application_->UpdateFromNetwork(reply.syncer_response(), Source::GET_OBJECT, reply.id(), &update);
  }
  if (reply.has_error()) {
    response->set_error_message(reply.error().message());
    return true;
  }
  if (reply.has_request_access()) {
    if (reply.has_id()) response->set_id(reply.id());
    response->set_request_access(reply.request_access());
    return true;
  }
  response->set_id(reply.id());
  // The object the server answered with, and the one asked for when that
  // differs, go back with the answer.
  if (!AddStoredObject(database_, reply.id_type(), reply.id(), changes)) {
    LOG(ERROR) << "DOWNLOAD_OBJECT: the server answered with '" << BytesForLog(reply.id()) << "' of type "
               << static_cast<int>(reply.id_type()) << ", which has no stored objects";
    return false;
  }
  // An id the page sent of no known type names nothing that could be stored.
  if (request.id() != reply.id()) AddStoredObject(database_, ID::Type(request.id()), request.id(), changes);
  return true;
}

bool Handlers::LoadObject(const proto::handlers::LoadObject_Request& request,
                          proto::handlers::LoadObject_Response* response, Changes* changes) {
  // Without an engine there is no server to load from.
  if (!application_) return false;
  return object_loader_->Await(request.user_action_id(), request.id(), request.secret_path(), request.stage(), response,
                               changes, kLoadObjectTimeoutSeconds, 0);
}

bool Handlers::UpdateInbox(const proto::handlers::UpdateInbox_Request& request, proto::handlers::UpdateInbox_Response*,
                           Changes*) {
  return application_ && application_->UpdateInbox(request.user_initiated());
}

void Handlers::StartObjectLoader() { object_loader_->Start(); }

void Handlers::StopObjectLoader() { object_loader_->Stop(); }

}  // namespace syncer
