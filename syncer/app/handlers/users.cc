// User profile updates: the signed-in user's own record, changed field by
// field from the page's UPDATE_USER and UPDATE_USER_LIMITED requests, with a
// dirty mark for every field changed, so that the upload sends those fields.
//
// Local only: neither handler calls the server. They never write a record
// other than the signed-in user's, never touch a field their request does
// not carry, and never let a list that the page grows a pick at a time
// outgrow its bound (request_limits.h). The read of the user and its save run
// under one edit scope of the store, so that two updates at once (or an
// update beside a server write or a claim) both land.
#include "syncer/app/handlers/users.h"

#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/app/handlers/request_limits.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/storage.h"
#include "users_common.pb.h"

namespace syncer {

namespace {

using google::protobuf::RepeatedPtrField;

// The dirty marks: the numbers of the user's fields.
constexpr int kPictures = 13;
constexpr int kEmails = 23;
constexpr int kUsageMilestones = 24;
constexpr int kSeenSignalsUsec = 30;
constexpr int kDigestEmailsEnabled = 37;
constexpr int kSignalEmailsEnabled = 38;
constexpr int kNotificationSettings = 39;
constexpr int kUnverifiedEmails = 40;
constexpr int kLanguage = 51;
constexpr int kUserPreferences = 55;
constexpr int kIncentives = 56;
constexpr int kControlFlowStates = 57;
constexpr int kUserProgress = 58;
constexpr int kLocalDocumentSnapshotsRequest = 68;
constexpr int kElementPreferences = 74;
constexpr int kCountry = 76;
constexpr int kSurveysProgress = 78;
constexpr int kElementsExplorerSeenConfigIds = 80;
constexpr int kRecentTaskSearches = 81;
constexpr int kTermsUpdateStatus = 83;
constexpr int kRecentlyPickedColors = 84;
constexpr int kRecentlyPickedStickers = 86;
constexpr int kRecentlyPickedEmojis = 87;
constexpr int kPersonalTaskThreadIds = 90;
constexpr int kTasksHideUsec = 91;
constexpr int kFeatureUsage = 96;
constexpr int kSnakeHighScore = 97;
constexpr int kRecentlyPickedImages = 98;
constexpr int kReadSignalsUsec = 106;
constexpr int kSelectedSlideLayoutPickerTabId = 108;
constexpr int kBannerDismissedSequence = 109;
constexpr int kKestraneIntegrationData = 113;
constexpr int kDoNotDisturb = 122;
constexpr int kTemplateAdoption = 123;
// The feature-usage record's own mark for its seen locations.
constexpr int kFeatureUsageSeenLocations = 2;

// Drops the oldest entries, at the front, past `bound`.
template <typename List>
void KeepNewest(List* list, int bound) {
  if (list->size() > bound) list->erase(list->begin(), list->begin() + (list->size() - bound));
}

// The key an entry of a recently picked list is picked again by.
const std::string& PickedKey(const proto::users::RecentlyPickedColor& entry) { return entry.color(); }
const std::string& PickedKey(const proto::users::RecentlyPickedSticker& entry) { return entry.sticker().id(); }
const std::string& PickedKey(const proto::users::RecentlyPickedEmoji& entry) { return entry.emoji_name(); }
const std::string& PickedKey(const proto::users::RecentlyPickedImage& entry) { return entry.original().hash(); }

// The picked entries move to the end, in the order picked, and replace the
// entries of the same keys (a deleted image too: it is kept as deleted).
template <typename Entry>
void MergeRecentlyPicked(const RepeatedPtrField<Entry>& picked, RepeatedPtrField<Entry>* list) {
  std::set<std::string> keys;
  for (const Entry& entry : picked) keys.insert(PickedKey(entry));
  RepeatedPtrField<Entry> old;
  old.Swap(list);
  for (Entry& entry : old) {
    if (!keys.count(PickedKey(entry))) list->Add()->Swap(&entry);
  }
  for (const Entry& entry : picked) *list->Add() = entry;
  KeepNewest(list, limits::kMaxRecentlyPicked);
}

// Sets each named bool field of the milestones; a name that is no such field
// is passed over.
void SetUsageMilestones(const RepeatedPtrField<std::string>& names, proto::users::UsageMilestones* milestones) {
  const google::protobuf::Descriptor* descriptor = milestones->GetDescriptor();
  const google::protobuf::Reflection* reflection = milestones->GetReflection();
  for (const std::string& name : names) {
    const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByName(name);
    if (!field || field->is_extension() || field->is_repeated() ||
        field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_BOOL) {
      continue;
    }
    reflection->SetBool(milestones, field, true);
  }
}

// The ids of the request that become stored ids: an element's config id.
template <typename Request>
bool CheckSharedIds(const char* handler, const Request& request) {
  return !request.has_element_preferences() ||
         CheckPageId(handler, request.element_preferences().element_config_id(), proto::id::ELEMENT_CONFIG);
}

}  // namespace

void UpdateElementPreferences(const proto::elements::ElementPreferences& update,
                              RepeatedPtrField<proto::elements::ElementPreferences>* preferences,
                              RepeatedPtrField<proto::elements::DirtyElementPreference>* dirty_preferences) {
  proto::elements::ElementPreferences* entry = nullptr;
  for (proto::elements::ElementPreferences& preference : *preferences) {
    if (preference.element_config_id() == update.element_config_id()) {
      entry = &preference;
      break;
    }
  }
  RepeatedPtrField<proto::elements::ElementPreferences_Pref> old;
  if (entry) {
    old.Swap(entry->mutable_prefs());
  } else {
    entry = preferences->Add();
    entry->set_element_config_id(update.element_config_id());
  }

  proto::elements::DirtyElementPreference* dirty = dirty_preferences->Add();
  dirty->set_element_config_id(update.element_config_id());
  std::set<std::string> sent;
  for (const proto::elements::ElementPreferences_Pref& pref : update.prefs()) {
    if (!pref.value().empty()) *entry->add_prefs() = pref;
    sent.insert(pref.key());
    dirty->add_keys(pref.key());
  }
  for (proto::elements::ElementPreferences_Pref& pref : old) {
    if (!sent.count(pref.key())) entry->add_prefs()->Swap(&pref);
  }
}

template <typename Request>
void ApplyUserUpdate(const Request& request, User* user) {
  if (request.has_seen_signals_usec()) {
    user->set_seen_signals_usec(request.seen_signals_usec());
    user->add_dirty(kSeenSignalsUsec);
  }
  if (request.has_read_signals_usec()) {
    user->set_read_signals_usec(request.read_signals_usec());
    user->add_dirty(kReadSignalsUsec);
  }
  if (request.usage_milestone_names_size() > 0) {
    SetUsageMilestones(request.usage_milestone_names(), user->mutable_usage_milestones());
    user->add_dirty(kUsageMilestones);
  }
  if (request.has_element_preferences()) {
    UpdateElementPreferences(request.element_preferences(), user->mutable_element_preferences(),
                             user->mutable_dirty_element_preferences());
    user->add_dirty(kElementPreferences);
  }
  if (request.scoped_search_nux_seen_locations_size() > 0) {
    User_FeatureUsage* usage = user->mutable_feature_usage();
    for (int location : request.scoped_search_nux_seen_locations()) {
      usage->add_scoped_search_nux_seen_locations(static_cast<proto::navigation::NavigationLocation>(location));
    }
    KeepNewest(usage->mutable_scoped_search_nux_seen_locations(), limits::kMaxSeenNuxLocations);
    usage->add_dirty(kFeatureUsageSeenLocations);
    user->add_dirty(kFeatureUsage);
  }
  if (request.recent_task_searches_size() > 0) {
    for (const proto::users::RecentTaskSearch& search : request.recent_task_searches()) {
      *user->add_recent_task_searches() = search;
    }
    KeepNewest(user->mutable_recent_task_searches(), limits::kMaxRecentTaskSearches);
    user->add_dirty(kRecentTaskSearches);
  }
  if (request.recently_picked_colors_size() > 0) {
    MergeRecentlyPicked(request.recently_picked_colors(), user->mutable_recently_picked_colors());
    user->add_dirty(kRecentlyPickedColors);
  }
  if (request.recently_picked_stickers_size() > 0) {
    MergeRecentlyPicked(request.recently_picked_stickers(), user->mutable_recently_picked_stickers());
    user->add_dirty(kRecentlyPickedStickers);
  }
  if (request.recently_picked_emojis_size() > 0) {
    MergeRecentlyPicked(request.recently_picked_emojis(), user->mutable_recently_picked_emojis());
    user->add_dirty(kRecentlyPickedEmojis);
  }
  if (request.recently_picked_images_size() > 0) {
    MergeRecentlyPicked(request.recently_picked_images(), user->mutable_recently_picked_images());
    user->add_dirty(kRecentlyPickedImages);
  }
}

template void ApplyUserUpdate(const proto::handlers::UpdateUser_Request& request, User* user);
template void ApplyUserUpdate(const proto::handlers::UpdateUserLimited_Request& request, User* user);

bool Handlers::UpdateUser(const proto::handlers::UpdateUser_Request& request,
                          proto::handlers::UpdateUser_Response* response, Changes* changes) {
  if (!CheckSharedIds("UPDATE_USER", request)) return false;
  for (const std::string& id : request.personal_task_thread_ids()) {
    if (!id.empty() && !CheckPageId("UPDATE_USER", id, proto::id::THREAD)) return false;
  }

  Storage::EditScope scope(database_->storage());
  User user;
  if (!database_->storage()->Read(user_id_, &user, true)) {
    LOG(ERROR) << "UPDATE_USER: the signed-in user is not stored";
    return false;
  }
  ApplyUserUpdate(request, &user);

  if (request.has_notification_settings()) {
    // Only the delivery settings are the page's to change here; whether the
    // inbox shows a thread and broadcasts are muted are set elsewhere.
    const proto::users::NotificationSettings& sent = request.notification_settings();
    proto::users::NotificationSettings* settings = user.mutable_notification_settings();
    if (sent.has_mobile_settings()) settings->set_mobile_settings(sent.mobile_settings());
    if (sent.has_desktop_settings()) settings->set_desktop_settings(sent.desktop_settings());
    if (sent.has_mobile_chat_settings()) settings->set_mobile_chat_settings(sent.mobile_chat_settings());
    if (sent.has_desktop_chat_settings()) settings->set_desktop_chat_settings(sent.desktop_chat_settings());
    if (sent.has_mobile_notify_thread_opens()) {
      settings->set_mobile_notify_thread_opens(sent.mobile_notify_thread_opens());
    }
    if (sent.has_desktop_notify_thread_opens()) {
      settings->set_desktop_notify_thread_opens(sent.desktop_notify_thread_opens());
    }
    user.add_dirty(kNotificationSettings);
  }
  if (request.has_local_document_snapshots_request()) {
    *user.mutable_local_document_snapshots_request() = request.local_document_snapshots_request();
    user.add_dirty(kLocalDocumentSnapshotsRequest);
  }
  if (request.has_country()) {
    user.set_country(request.country());
    user.add_dirty(kCountry);
  }
  if (request.has_language()) {
    user.set_language(request.language());
    user.add_dirty(kLanguage);
  }
  if (request.has_digest_emails_enabled()) {
    user.set_digest_emails_enabled(request.digest_emails_enabled());
    user.add_dirty(kDigestEmailsEnabled);
  }
  if (request.has_signal_emails_enabled()) {
    user.set_signal_emails_enabled(request.signal_emails_enabled());
    user.add_dirty(kSignalEmailsEnabled);
  }
  if (request.has_email()) {
    for (proto::users::Email& email : *user.mutable_emails()) {
      if (email.address() != request.email().address()) continue;
      // The addresses go to the server as one list, which replaces the
      // server's whole: a setting equal to the one here is no edit, and
      // sending the list for it would put back another device's newer
      // setting of another address. An address this copy does not hold gets
      // nothing for the same reason, and no entry of its own: it may be one
      // the user no longer has.
      if (email.send_notifications() != request.email().send_notifications()) {
        email.set_send_notifications(request.email().send_notifications());
        user.add_dirty(kEmails);
      }
      break;
    }
  }
  if (request.has_unverified_email()) {
    RepeatedPtrField<proto::users::Email>* emails = user.mutable_unverified_emails();
    for (int i = 0; i < emails->size(); ++i) {
      if (emails->Get(i).address() != request.unverified_email().address()) continue;
      emails->DeleteSubrange(i, 1);
      user.add_dirty(kUnverifiedEmails);
      break;
    }
  }
  if (request.pictures_size() > 0) {
    *user.mutable_pictures() = request.pictures();
    user.add_dirty(kPictures);
  }
  if (request.has_user_preferences()) {
    *user.mutable_user_preferences() = request.user_preferences();
    user.add_dirty(kUserPreferences);
  }
  if (request.has_incentives()) {
    *user.mutable_incentives() = request.incentives();
    user.add_dirty(kIncentives);
  }
  if (request.has_control_flow_states()) {
    *user.mutable_control_flow_states() = request.control_flow_states();
    user.add_dirty(kControlFlowStates);
  }
  if (request.has_user_progress()) {
    *user.mutable_user_progress() = request.user_progress();
    user.add_dirty(kUserProgress);
  }
  if (request.has_surveys_progress()) {
    *user.mutable_surveys_progress() = request.surveys_progress();
    user.add_dirty(kSurveysProgress);
  }
  if (request.has_terms_update_status()) {
    *user.mutable_terms_update_status() = request.terms_update_status();
    user.add_dirty(kTermsUpdateStatus);
  }
  if (request.has_elements_explorer_seen_config_ids()) {
    *user.mutable_elements_explorer_seen_config_ids() = request.elements_explorer_seen_config_ids();
    user.add_dirty(kElementsExplorerSeenConfigIds);
  }
  if (request.has_tasks_hide_usec()) {
    user.set_tasks_hide_usec(request.tasks_hide_usec());
    user.add_dirty(kTasksHideUsec);
  }
  if (request.personal_task_thread_ids_size() > 0) {
    user.clear_personal_task_thread_ids();
    for (const std::string& id : request.personal_task_thread_ids()) {
      if (!id.empty()) user.add_personal_task_thread_ids(id);
    }
    user.add_dirty(kPersonalTaskThreadIds);
  }
  if (request.has_snake_high_score()) {
    user.set_snake_high_score(request.snake_high_score());
    user.add_dirty(kSnakeHighScore);
  }
  if (request.has_banner_dismissed_sequence()) {
    user.set_banner_dismissed_sequence(request.banner_dismissed_sequence());
    user.add_dirty(kBannerDismissedSequence);
  }
  if (request.has_default_organization_id()) {
    // One default at most: the named organization's entries, every other
    // entry not.
    for (User_KestraneAuthData& data : *user.mutable_kestrane_integration_data()) {
      if (data.is_default()) data.set_is_default(false);
      if (data.organization_id() == request.default_organization_id()) data.set_is_default(true);
    }
    user.add_dirty(kKestraneIntegrationData);
  }
  if (request.kestrane_integration_data_size() > 0) {
    *user.mutable_kestrane_integration_data() = request.kestrane_integration_data();
    user.add_dirty(kKestraneIntegrationData);
  }
  if (request.has_do_not_disturb()) {
    *user.mutable_do_not_disturb() = request.do_not_disturb();
    user.add_dirty(kDoNotDisturb);
  }
  return database_->SaveObject(&user, changes);
}

bool Handlers::UpdateUserLimited(const proto::handlers::UpdateUserLimited_Request& request,
                                 proto::handlers::UpdateUserLimited_Response* response, Changes* changes) {
  if (!CheckSharedIds("UPDATE_USER_LIMITED", request)) return false;

  Storage::EditScope scope(database_->storage());
  User user;
  if (!database_->storage()->Read(user_id_, &user, true)) {
    LOG(ERROR) << "UPDATE_USER_LIMITED: the signed-in user is not stored";
    return false;
  }
  ApplyUserUpdate(request, &user);
  if (request.has_selected_slide_layout_picker_tab_id()) {
    user.set_selected_slide_layout_picker_tab_id(request.selected_slide_layout_picker_tab_id());
    user.add_dirty(kSelectedSlideLayoutPickerTabId);
  }
  if (request.has_template_adoption()) {
    user.mutable_template_adoption()->MergeFrom(request.template_adoption());
    user.add_dirty(kTemplateAdoption);
  }
  return database_->SaveObject(&user, changes);
}

}  // namespace syncer
