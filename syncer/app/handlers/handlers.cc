#include "syncer/app/handlers/handlers.h"

#include <memory>
#include <string>

#include "syncer/app/handlers/application_interface.h"
#include "syncer/app/handlers/handler_table.h"
#include "syncer/app/handlers/log_text.h"
#include "syncer/app/handlers/object_loader.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/storage.h"

namespace syncer {

Handlers::Handlers(Database* database, ApplicationInterface* application)
    : database_(database),
      application_(application),
      user_id_((CHECK(database != nullptr), database->user_id())),
      metrics_(application ? application->metrics() : new Metrics),
      owned_metrics_(application ? nullptr : metrics_),
      object_loader_(std::make_unique<ObjectLoader>(database, application, metrics_)) {
  CHECK(metrics_ != nullptr);
}

Handlers::~Handlers() = default;

bool Handlers::Call(proto::handlers::Handler handler, const std::string& request, std::string* serialized_response,
                    Changes* changes, bool pblite) {
  // A value that is no enumerator is no handler: refused without a word, as
  // the page may probe with values of a newer build.
  if (!proto::handlers::Handler_IsValid(handler)) return false;
  const handler_table::Row* row = handler_table::Find(handler);
  if (!row) {
    LOG(ERROR) << "Handler not implemented: " << proto::handlers::Handler_Name(handler);
    return false;
  }

  // Our own callers' contract, not the page's.
  CHECK(serialized_response);
  CHECK(serialized_response->empty());
  CHECK(changes);
  const handler_table::Outcome outcome = row->run(this, request, serialized_response, changes, pblite);
  // The page hears that an edit is done only once it is on disk: a call that
  // wrote waits for its writes to be durable, outside every lock, so that
  // calls ending at the same time share one sync. A failed call's writes stay
  // too, and the page is shown them, so they are made durable as well.
  if (changes->committed() && !database_->storage()->MakeDurable(changes)) {
    LOG(ERROR) << "The " << row->name << " call fails: what it wrote could not be made durable";
    serialized_response->clear();
    return false;
  }
  switch (outcome) {
    case handler_table::Outcome::kUnparsed:
      LOG(ERROR) << "Could not parse " << row->name << " handler request: "
                 << (row->quote_request ? BytesForLog(request) : "(" + std::to_string(request.size()) + " bytes)");
      return false;
    case handler_table::Outcome::kFailed:
      return false;
    case handler_table::Outcome::kUnwritten:
      // What the method wrote stays in the store and in `changes`; the
      // caller hears a failed call, as for a method that failed after
      // writing.
      LOG(ERROR) << "Could not write the " << row->name << " response"
                 << (pblite && row->forms == handler_table::Forms::kBoth
                         ? " as PbLite text: a string in it is not UTF-8"
                         : "");
      return false;
    case handler_table::Outcome::kSucceeded:
      return true;
  }
  return false;
}

}  // namespace syncer
