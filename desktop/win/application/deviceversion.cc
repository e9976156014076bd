#include "desktop/win/application/deviceversion.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "syncer/core/runtime/base64.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/time.h"

std::atomic<DeviceVersion*> DeviceVersion::sInstance{nullptr};

void DeviceVersion::Init(const std::string& version, int build, const std::string& system_version,
                         const std::string& make_and_model) {
  CHECK(!DeviceVersion::sInstance);
  DeviceVersion* instance = new DeviceVersion();  // lives until the process ends
  instance->device_template_ = std::make_unique<proto::api::DeviceVersion>();
  proto::api::DeviceVersion* device = instance->device_template_.get();
  device->set_device_type(proto::http::Device::WINDOWS);
  device->set_version(version);
  device->set_build_autoincrement(build);
  device->set_system_version(system_version);
  if (!make_and_model.empty()) device->set_device_hardware(make_and_model);
  sInstance.store(instance, std::memory_order_release);
}

DeviceVersion* DeviceVersion::Instance() { return sInstance.load(std::memory_order_acquire); }

void DeviceVersion::GetDeviceVersion(proto::api::DeviceVersion* device_version) {
  CHECK(device_version);
  device_version->CopyFrom(*device_template_);
  device_version->set_utc_offset(syncer::win::GetUtcOffset());
  device_version->set_locale(syncer::win::GetLocale());
}

std::string DeviceVersion::GetDeviceVersion() {
  proto::api::DeviceVersion device_version;
  GetDeviceVersion(&device_version);
  std::string text = device_version.SerializeAsString();
  modp_b64_encode(&text);
  return text;
}

namespace syncer::win {

int GetUtcOffset() {
  // The C library's zone state is the process's: calls from several threads
  // (every API call fills the description) take turns, so that one's tzset
  // never frees what another's is reading.
  static Mutex zone_mutex;
  Lock lock(&zone_mutex);
  // Reads TZ again, so that a change of zone shows in the next fill.
  tzset();
  const time_t now = static_cast<time_t>(timestamp() / 1000000);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

std::string GetLocale() {
  const char* name = nullptr;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  // A locale name is language[_territory][.codeset][@modifier].
  std::string language;
  for (const char* c = name; c != nullptr && std::isalpha(static_cast<unsigned char>(*c)); ++c) {
    language.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
  }
  // "C" and "POSIX" name no language.
  if (language.size() < 2 || language.size() > 3) return "iv";
  return language;
}

}  // namespace syncer::win
