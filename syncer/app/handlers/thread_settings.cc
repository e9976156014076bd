// Thread and document settings: the signed-in user's notification choices
// for a thread, the thread's sharing links, title, avatar, integration
// updates, template mode and CRM record layouts; the document's title, theme,
// mini-app mode and page settings; and which thread a document belongs to.
//
// The changes are local, with dirty marks for the upload; none of these
// handlers reaches the server. UPDATE_THREAD always writes the thread, also
// when nothing in it changed, and records one link metric per call; a
// request it cannot apply whole (a missing membership, an editor link asked
// for what only the reader link has, a workgroup link without its workgroup)
// fails before anything is written. Ids from the page are checked for their
// form first (page_ids.h).
#include <string>
#include <utility>

#include "access.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"
#include "threads_common.pb.h"
#include "users_common.pb.h"

namespace syncer {

namespace {

using LinkSettings = proto::access::LinkSettings;

const char* Bit(bool value) { return value ? "1" : "0"; }

}  // namespace

void Handlers::RecordThreadLinkMetric(const proto::handlers::UpdateThread_Request& request, const std::string& name,
                                      const std::string& thread_id) {
  std::map<std::string, std::string> arguments;
  if (request.has_view_settings()) {
    const LinkSettings::ViewSettings& view = request.view_settings();
    if (view.has_show_conversation()) arguments["show_conversation"] = Bit(view.show_conversation());
    if (view.has_show_diffs()) arguments["show_diff"] = Bit(view.show_diffs());
    if (view.has_allow_messages()) arguments["allow_messages"] = Bit(view.allow_messages());
    if (view.has_allow_comments()) arguments["allow_comments"] = Bit(view.allow_comments());
  }
  if (request.has_enable_request_access()) arguments["enable_request_access"] = Bit(request.enable_request_access());
  if (request.has_mode()) arguments["link_sharing_mode"] = std::to_string(request.mode());
  if (request.has_allow_guests()) arguments["allow_access_outside_domain"] = Bit(request.allow_guests());
  arguments["thread_id"] = thread_id;
  metrics_->Record(name, arguments);
}

bool Handlers::UpdateThread(const proto::handlers::UpdateThread_Request& request,
                            proto::handlers::UpdateThread_Response* response, Changes* changes) {
  static constexpr char kName[] = "UPDATE_THREAD";
  if (!CheckPageId(kName, "thread", request.thread_id(), proto::id::THREAD)) return false;
  if (request.has_workgroup_id() && !CheckPageId(kName, "workgroup", request.workgroup_id(), proto::id::WORKGROUP)) {
    return false;
  }
  Storage::EditScope scope(database_->storage());
  const int64_t now = timestamp();
  Thread thread;
  if (!database_->storage()->Read(request.thread_id(), &thread, true)) return false;

  // The user's membership, found once for the notification level and the
  // notification settings.
  ThreadMember member;
  bool member_found = false;
  if (request.has_notification_level() || request.has_notification_settings()) {
    member_found = FindThreadMember(thread.id(), user_id_, &member);
    if (!member_found) return false;
  }
  if (request.has_notification_level()) {
    member.set_notification_level(request.notification_level());
    member.add_dirty(ThreadMember::kNotificationLevelFieldNumber);
    thread.set_notification_level(request.notification_level());
    thread.add_dirty(Thread::kNotificationLevelFieldNumber);
  }

  const LinkSettings::LinkType link_type = request.has_link_type() ? request.link_type() : LinkSettings::DEFAULT;
  const bool editor_link = link_type == LinkSettings::EDITOR_LINK;
  // The editor link has no view settings and no access requests of its own.
  if (editor_link && (request.has_view_settings() || request.has_enable_request_access())) return false;
  const LinkSettings old = editor_link ? thread.edit_link_settings() : thread.link_settings();

  if (request.has_mode()) {
    // Only a call that changes the link makes it present, with its dirty
    // mark: a link made present here and never uploaded would stay in the
    // replica, clean, as content the server never had.
    LinkSettings* link = editor_link ? thread.mutable_edit_link_settings() : thread.mutable_link_settings();
    const proto::access::Mode mode = request.mode();
    if (mode == proto::access::NONE) {
      link->clear_allow_guests();
      link->clear_guest_mode();
      link->clear_workgroup_mode();
      link->clear_workgroup_id();
    } else if (request.allow_guests()) {
      link->set_allow_guests(true);
      link->set_guest_mode(mode);
      link->clear_workgroup_mode();
      link->clear_workgroup_id();
    } else {
      if (!request.has_workgroup_id()) return false;
      link->set_guest_mode(proto::access::NONE);
      link->set_allow_guests(false);
      link->set_workgroup_mode(mode);
      link->set_workgroup_id(request.workgroup_id());
    }
    if (mode == proto::access::VIEW && !request.has_view_settings() && !old.has_view_settings()) {
      if (editor_link) return false;
      LinkSettings::ViewSettings* view = link->mutable_view_settings();
      view->set_show_conversation(false);
      view->set_show_diffs(true);
      view->set_allow_messages(true);
      view->set_allow_comments(true);
    }
    if (thread.personal() && mode != proto::access::NONE) {
      thread.set_personal(false);
      thread.add_dirty(Thread::kPersonalFieldNumber);
    }
    thread.add_dirty(editor_link ? Thread::kEditLinkSettingsFieldNumber : Thread::kLinkSettingsFieldNumber);
  }
  if (request.has_view_settings()) {
    *thread.mutable_link_settings()->mutable_view_settings() = request.view_settings();
    thread.add_dirty(Thread::kLinkSettingsFieldNumber);
  }
  if (request.has_enable_request_access()) {
    thread.mutable_link_settings()->set_enable_request_access(request.enable_request_access());
    thread.add_dirty(Thread::kLinkSettingsFieldNumber);
  }

  const bool mode_on = request.mode() != proto::access::NONE;
  const bool was_on = old.workgroup_mode() != proto::access::NONE;
  const char* link_metric = !mode_on && was_on ? "disable_link" : (mode_on && !was_on ? "enable_link" : "edit_link");
  RecordThreadLinkMetric(request, link_metric, thread.id());

  if (request.has_title()) {
    Thread_InboxRecord* inbox = thread.mutable_inbox_record();
    if (!request.title().empty()) {
      thread.set_title(request.title());
      inbox->set_effective_title(request.title());
    } else {
      // Untitled again: the inbox shows the other people's names.
      thread.clear_title();
      inbox->set_effective_title(inbox->title_from_other_user_names());
    }
    thread.add_dirty(Thread::kTitleFieldNumber);
  }
  if (request.has_avatar()) {
    proto::threads::ChatThreadAvatar* avatar = thread.mutable_avatar();
    if (!request.avatar().icon().empty()) {
      avatar->set_icon(request.avatar().icon());
      avatar->set_color(request.avatar().color());
    } else {
      avatar->clear_icon();
      avatar->clear_color();
    }
    thread.add_dirty(Thread::kAvatarFieldNumber);
  }
  if (request.has_notification_settings()) {
    const proto::users::NotificationSettings& asked = request.notification_settings();
    proto::users::NotificationSettings* settings = member.mutable_notification_settings();
    if (asked.has_mobile_settings()) settings->set_mobile_settings(asked.mobile_settings());
    if (asked.has_desktop_settings()) settings->set_desktop_settings(asked.desktop_settings());
    if (asked.has_mobile_chat_settings()) settings->set_mobile_chat_settings(asked.mobile_chat_settings());
    if (asked.has_desktop_chat_settings()) settings->set_desktop_chat_settings(asked.desktop_chat_settings());
    if (asked.has_show_in_inbox()) settings->set_show_in_inbox(asked.show_in_inbox());
    if (asked.has_mute_broadcast()) settings->set_mute_broadcast(asked.mute_broadcast());
    member.add_dirty(ThreadMember::kNotificationSettingsFieldNumber);
    *thread.mutable_notification_settings() = *settings;
    thread.add_dirty(Thread::kNotificationSettingsFieldNumber);
  }
  if (request.thread_updates_size() > 0) {
    *thread.mutable_thread_updates() = request.thread_updates();
    thread.add_dirty(Thread::kThreadUpdatesFieldNumber);
  }
  // The thread's updates go to the server as one list, which replaces the
  // server's whole, and an update has no id but its bytes: one this copy
  // does not hold has nothing to remove here, and the list as held here
  // would put back what another device added to it.
  if (request.has_removed_thread_update()) {
    const std::string removed = request.removed_thread_update().SerializeAsString();
    auto* updates = thread.mutable_thread_updates();
    for (int i = 0; i < updates->size(); ++i) {
      if (updates->Get(i).SerializeAsString() != removed) continue;
      updates->DeleteSubrange(i, 1);
      thread.add_dirty(Thread::kThreadUpdatesFieldNumber);
      break;
    }
  }
  // A mode equal to the one here is no edit: sent, it would put back another
  // device's newer change that this copy has not had yet.
  if (request.has_template_mode() && request.template_mode() != thread.template_mode()) {
    if (request.template_mode() == proto::threads::DRAFT) {
      thread.set_draft_template_creator_id(user_id_);
      thread.add_dirty(Thread::kDraftTemplateCreatorIdFieldNumber);
      if (!thread.has_template_marked_usec()) {
        thread.set_template_marked_usec(now);
        thread.add_dirty(Thread::kTemplateMarkedUsecFieldNumber);
      }
    }
    thread.set_template_mode(request.template_mode());
    thread.add_dirty(Thread::kTemplateModeFieldNumber);
  }
  if (request.ktrn_record_layouts_size() > 0) {
    *thread.mutable_ktrn_record_layouts() = request.ktrn_record_layouts();
    thread.add_dirty(Thread::kKtrnRecordLayoutsFieldNumber);
  }

  std::vector<const google::protobuf::Message*> objects = {&thread};
  if (member_found) objects.push_back(&member);
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::UpdateDocument(const proto::handlers::UpdateDocument_Request& request,
                              proto::handlers::UpdateDocument_Response* response, Changes* changes) {
  if (!CheckPageId("UPDATE_DOCUMENT", "document", request.document_id(), proto::id::DOCUMENT)) return false;
  Storage::EditScope scope(database_->storage());
  Document document;
  Thread thread;
  if (!database_->storage()->Read(request.document_id(), &document, true) ||
      !HasIdForm(document.thread_id(), proto::id::THREAD) ||
      !database_->storage()->Read(document.thread_id(), &thread, true)) {
    return false;
  }

  // The thread carries the title and mode the inbox shows, without dirty
  // marks: the server derives them from the document.
  bool thread_changed = false;
  if (request.has_miniapp_mode()) {
    *document.mutable_miniapp_mode() = request.miniapp_mode();
    document.add_dirty(Document::kMiniappModeFieldNumber);
    thread.mutable_inbox_record()->set_miniapp_mode_type(request.miniapp_mode().type());
    thread_changed = true;
  }
  if (request.has_theme()) {
    *document.mutable_theme() = request.theme();
    document.add_dirty(Document::kThemeFieldNumber);
  }
  if (request.has_title()) {
    document.set_title(request.title());
    document.add_dirty(Document::kTitleFieldNumber);
    thread.mutable_inbox_record()->set_effective_title(request.title());
    thread_changed = true;
  }
  if (request.has_local_time_offset()) {
    document.set_local_time_offset(request.local_time_offset());
    document.add_dirty(Document::kLocalTimeOffsetFieldNumber);
  }
  if (request.has_saving_enabled()) {
    document.set_saving_enabled(request.saving_enabled());
    document.add_dirty(Document::kSavingEnabledFieldNumber);
  }
  if (request.has_show_outline()) {
    document.set_show_outline(request.show_outline());
    document.add_dirty(Document::kShowOutlineFieldNumber);
  }
  if (request.has_show_page_dividers()) {
    document.set_show_page_dividers(request.show_page_dividers());
    document.add_dirty(Document::kShowPageDividersFieldNumber);
  }
  if (request.has_print_options()) {
    *document.mutable_print_options() = request.print_options();
    document.add_dirty(Document::kPrintOptionsFieldNumber);
  }
  // The document's import ranges go to the server as one list, which
  // replaces the server's whole. A range this copy does not hold gets
  // nothing: the request carries only what it changes of the range, and the
  // list as held here would put back what another device changed in the
  // others.
  if (request.has_import_range_metadata()) {
    const proto::threads::ImportRangeMetadata& asked = request.import_range_metadata();
    auto* metadatas = document.mutable_import_range_metadatas();
    for (int i = 0; i < metadatas->size(); ++i) {
      if (metadatas->Get(i).id() != asked.id()) continue;
      metadatas->Mutable(i)->MergeFrom(asked);
      // The range last touched comes first.
      if (i != 0) metadatas->SwapElements(0, i);
      document.add_dirty(Document::kImportRangeMetadatasFieldNumber);
      break;
    }
  }
  if (request.has_local_time_offset_updated_sec()) {
    document.set_local_time_offset_updated_sec(request.local_time_offset_updated_sec());
    document.add_dirty(Document::kLocalTimeOffsetUpdatedSecFieldNumber);
  }
  if (request.has_disable_edits_state()) {
    *document.mutable_disable_edits_state() = request.disable_edits_state();
    document.add_dirty(Document::kDisableEditsStateFieldNumber);
  }
  // As in UPDATE_THREAD, a value equal to the one here is no edit.
  if (request.has_country_code() && request.country_code() != document.country_code()) {
    document.set_country_code(request.country_code());
    document.add_dirty(Document::kCountryCodeFieldNumber);
  }
  if (request.has_country_code_ever_changed() &&
      request.country_code_ever_changed() != document.country_code_ever_changed()) {
    document.set_country_code_ever_changed(request.country_code_ever_changed());
    document.add_dirty(Document::kCountryCodeEverChangedFieldNumber);
  }
  if (request.has_copy_cells_status() && request.copy_cells_status() != document.copy_cells_status()) {
    document.set_copy_cells_status(request.copy_cells_status());
    document.add_dirty(Document::kCopyCellsStatusFieldNumber);
  }
  if (request.has_document_style_options()) {
    *document.mutable_document_style_options() = request.document_style_options();
    document.add_dirty(Document::kDocumentStyleOptionsFieldNumber);
  }

  std::vector<const google::protobuf::Message*> objects = {&document};
  if (thread_changed) objects.push_back(&thread);
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::GetThreadIdForDocId(const proto::handlers::GetThreadIdForDocId_Request& request,
                                   proto::handlers::GetThreadIdForDocId_Response* response, Changes* changes) {
  std::string thread_id;
  if (!database_->local_indexes()->GetThreadIdForDocument(request.document_id(), &thread_id)) return false;
  response->set_thread_id(thread_id);
  return true;
}

}  // namespace syncer
