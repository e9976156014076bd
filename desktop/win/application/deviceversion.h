// The description of this client device that goes with every server request.
//
// The host gives the fixed parts once, with DeviceVersion::Init, before the
// first server call: client version, build number, operating-system version,
// make and model. Every fill adds what can change while the process runs: the
// local time zone's offset from UTC at that moment and the language of the
// user's locale. Fills may run on any thread at once: after Init they only
// read the fixed parts.
#ifndef DESKTOP_WIN_APPLICATION_DEVICEVERSION_H_
#define DESKTOP_WIN_APPLICATION_DEVICEVERSION_H_

#include <atomic>
#include <memory>
#include <string>

#include "api.pb.h"

class DeviceVersion {
 public:
  // Once per process; a second call is a fatal check.
  static void Init(const std::string& version, int build, const std::string& system_version,
                   const std::string& make_and_model);
  // Null before Init.
  static DeviceVersion* Instance();

  // Replaces everything `device_version` held with the current description.
  void GetDeviceVersion(proto::api::DeviceVersion* device_version);
  // The current description, serialised and Base64-encoded, for the host.
  std::string GetDeviceVersion();

 private:
  DeviceVersion() = default;

  static std::atomic<DeviceVersion*> sInstance;

  // Made by Init and never changed afterwards.
  std::unique_ptr<proto::api::DeviceVersion> device_template_;
};

namespace syncer::win {

// The local time zone's offset from UTC, in minutes, at the engine clock's
// present moment (daylight saving included as it applies then). Both hours and
// minutes carry the sign: five and a half hours west of UTC is -330.
int GetUtcOffset();

// The language of the user's locale as its ISO 639 code ("en", "de"), from
// the locale environment (LC_ALL, LC_MESSAGES, LANG, the first one set);
// "iv", the invariant culture's, when none names a language.
std::string GetLocale();

}  // namespace syncer::win

#endif  // DESKTOP_WIN_APPLICATION_DEVICEVERSION_H_
