// The Log section of the configuration, apart from the logger itself: the
// configuration loaders read it through its record description without
// taking the logger's interface, and the logger without the binder's.
#pragma once

#include <cstdint>
#include <string>

namespace platform::binding {
struct RecordInfo;
}

namespace platform::log {

// The Log section of the configuration. Defaults are applied by the binder
// from the tags, never by member initialisers.
//
// TimeFormat: empty gives "2024-03-05T14:07:09.123+08:00" (local time, "Z"
// for UTC). Otherwise a strftime(3) pattern with two additions: %L for the
// milliseconds (three digits) and %:z for the zone as "Z" or +hh:mm; the
// default is the same as "%Y-%m-%dT%H:%M:%S.%L%:z".
struct LogConf {
  std::string ServiceName;
  std::string Mode;
  std::string Encoding;
  std::string TimeFormat;
  std::string Path;
  std::string Level;
  uint32_t MaxContentLength = 0;
  bool Compress = false;
  bool Stat = false;
  int64_t KeepDays = 0;
  int64_t StackCooldownMillis = 0;
  int64_t MaxBackups = 0;
  int64_t MaxSize = 0;
  std::string Rotation;

  static const binding::RecordInfo& Describe();
  bool operator==(const LogConf&) const = default;
};

}  // namespace platform::log
