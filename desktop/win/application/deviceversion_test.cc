/*
 * Tests the device description from its parts up to the filled message. The zone and locale
 * functions run in this process, with variables swapped by ScopedEnvironment and, for the zone, a
 * clock set by ManualClock. DeviceVersion::Init sets a global for good, so it is called only in
 * death-test children, whose outcome is read from stderr. The last test relies on that: it needs a
 * process where Instance() is still null.
 */
#include "desktop/win/application/deviceversion.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/win/application/windowsapi.h"
#include "syncer/core/runtime/base64.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace {

using syncer::testing::LogCapture;
using syncer::testing::ManualClock;

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      // getenv points into the environment itself, and a later setenv or unsetenv may invalidate
      // that pointer, so the old value is copied before Set runs.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      Set(name, value);
    }
    tzset();
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) Set(name, value);
    // Putting TZ back does not change the zone the C library has already loaded; without this call
    // later code could go on using the scope's zone.
    tzset();
  }

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // Values from before the scope. nullopt records a variable that was not set, so that the
  // destructor removes it instead of leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// 2024-07-01 and 2024-01-15, 12:00 UTC, in microseconds.
constexpr int64_t kSummer = 1719835200LL * 1000000;
constexpr int64_t kWinter = 1705320000LL * 1000000;

// A POSIX TZ string gives what is added to local time to reach UTC, so its sign is the opposite of
// the expected offset: <+0545>-5:45 is 5 * 60 + 45 = 345 minutes, and 3:30 is -210. The last two
// rows share one zone and differ only in the date.
TEST(UtcOffsetTest, MinutesOfTheZoneInForceNow) {
  const struct {
    const char* tz;
    int64_t now;
    int offset;
  } cases[] = {
      {"<+0545>-5:45", kSummer, 345},
      {"<-0330>3:30", kSummer, -210},
      {"<-0530>5:30", kWinter, -330},
      {"UTC0", kSummer, 0},
      {"<+14>-14", kSummer, 840},
      // Daylight saving applies at the moment of the fill.
      {"EST5EDT,M3.2.0,M11.1.0", kSummer, -240},
      {"EST5EDT,M3.2.0,M11.1.0", kWinter, -300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ManualClock clock(c.now);
    ScopedEnvironment environment({{"TZ", std::string(c.tz)}});
    EXPECT_EQ(syncer::win::GetUtcOffset(), c.offset);
  }
}

// An empty LC_ALL is passed over like an unset one. Letters are read up to the first other
// character and lowered, so EN_us gives en. Two or three letters count as a language: fil passes,
// while C.UTF-8 yields one letter and POSIX five, and both become iv.
TEST(LocaleTest, TheLanguageOfTheLocaleEnvironment) {
  using Env = std::map<std::string, std::optional<std::string>>;
  const struct {
    Env env;
    std::string locale;
  } cases[] = {
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "es_ES"}}, "de"},
      {{{"LC_ALL", std::nullopt}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "es_ES"}}, "fr"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", std::nullopt}, {"LANG", "pt_BR.UTF-8"}}, "pt"},
      {{{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "sr_RS@latin"}}, "sr"},
      {{{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "fil_PH"}}, "fil"},
      {{{"LC_ALL", "EN_us"}, {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}}, "en"},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}}, "iv"},
      {{{"LC_ALL", "C.UTF-8"}, {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}}, "iv"},
      {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}}, "iv"},
      {{{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}}, "iv"},
  };
  for (const auto& c : cases) {
    // Each row names all three variables, so nothing from the environment the tests run in can
    // decide a result.
    ScopedEnvironment environment(c.env);
    EXPECT_EQ(syncer::win::GetLocale(), c.locale) << (c.env.begin()->second ? *c.env.begin()->second : "unset");
  }
}

// Init can run once per process, so each case runs in a child of its own,
// which prints the description it filled.
void InitAndPrint(const std::string& make_and_model, const std::string& prefill) {
  // Nothing is restored, because the process ends in this function. This zone has no daylight
  // saving, so the offset is 345 on whatever date the test runs.
  setenv("TZ", "<+0545>-5:45", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  DeviceVersion::Init("3.7.1", 4711, "Linux 6.1", make_and_model);
  proto::api::DeviceVersion filled;
  filled.ParseFromString(prefill);
  DeviceVersion::Instance()->GetDeviceVersion(&filled);
  // The text form decodes to the same description.
  const std::string text = DeviceVersion::Instance()->GetDeviceVersion();
  std::string bytes(text.size(), '\0');
  const size_t size = Base64Decode(bytes.data(), bytes.size(), text.data(), text.size());
  proto::api::DeviceVersion decoded;
  // The error check comes first, so that the error value is never used as a length by substr.
  const bool same = size != kBase64DecodeError && decoded.ParseFromString(bytes.substr(0, size)) &&
                    decoded.SerializeAsString() == filled.SerializeAsString();
  std::cerr << "[" << filled.ShortDebugString() << "] text form " << (same ? "matches" : "differs") << std::endl;
  std::exit(0);
}

TEST(DeviceVersionDeathTest, AFillIsTheHostsDescriptionWithTheZoneAndLanguage) {
  proto::api::DeviceVersion stale;
  stale.set_version("old");
  stale.set_device_hardware("old box");
  stale.mutable_ios_device();
  stale.set_running_in_background(true);
  stale.set_locale("xx");
  stale.set_utc_offset(-1);
  const struct {
    std::string make_and_model;
    std::string prefill;
    std::string expected;
  } cases[] = {
      {"Box 9 Pro", "",
       R"(device_type: WINDOWS version: "3.7.1" system_version: "Linux 6.1" device_hardware: "Box 9 Pro" )"
       R"(build_autoincrement: 4711 locale: "de" utc_offset: 345)"},
      // An empty make and model leaves the field out, not empty; nothing of
      // what the message held before survives.
      {"", stale.SerializeAsString(),
       R"(device_type: WINDOWS version: "3.7.1" system_version: "Linux 6.1" build_autoincrement: 4711 )"
       R"(locale: "de" utc_offset: 345)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.make_and_model);
    // The expected text becomes a regular expression, so 3.7.1 has to turn into 3\.7\.1. The
    // pattern may match anywhere in stderr; the brackets around the fields make an extra field at
    // either end fail the match too.
    std::string pattern;
    for (char ch : "[" + c.expected + "] text form matches") {
      if (std::string("[]().\\").find(ch) != std::string::npos) pattern += '\\';
      pattern += ch;
    }
    EXPECT_EXIT(InitAndPrint(c.make_and_model, c.prefill), ::testing::ExitedWithCode(0), pattern);
  }
}

TEST(DeviceVersionDeathTest, ASecondInitStopsTheProcess) {
  EXPECT_DEATH(
      {
        syncer::testing::LogToStderr();
        DeviceVersion::Init("1", 1, "os", "box");
        DeviceVersion::Init("2", 2, "os", "box");
      },
      "deviceversion.cc:[0-9]+\\] CHECK failed: !DeviceVersion::sInstance");
}

// The parent process never calls Init.
TEST(DeviceVersionTest, ACallBeforeInitSendsNoDescription) {
  EXPECT_EQ(DeviceVersion::Instance(), nullptr);
  LogCapture log;
  syncer::WindowsAPI api(nullptr, "http://127.0.0.1:1", "token", "http://127.0.0.1:1", "agent", "user");
  proto::api::DeviceVersion device_version;
  device_version.set_version("the caller's");
  api.FillDeviceVersion(&device_version);
  EXPECT_EQ(device_version.ByteSizeLong(), 0u);
  api.FillDeviceVersion(&device_version);
  // Two fills but one expected message: the second must not log again.
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Server call before DeviceVersion::Init: no device description sent"});
}

}  // namespace
