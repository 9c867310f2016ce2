/*
 * Describes the Log section to the binder as a table that ties each LogConf member to its key and
 * json tag. The tag holds the default, the accepted words or the optional mark, so a new setting
 * needs both a member and a row here.
 */
#include "platform/log/log_conf.h"

#include "platform/binding/record.h"

namespace platform::log {

// These defaults reach a LogConf only through the binder. One built directly has Stat false and
// StackCooldownMillis 0, where the tags give true and 100.
const binding::RecordInfo& LogConf::Describe() {
  using binding::Field;
  // Built once, on the first call, even with concurrent callers; the returned reference stays
  // valid until static objects are destroyed at exit.
  static const binding::RecordInfo info{
      "logx.LogConf",
      {
          Field<&LogConf::ServiceName>("ServiceName", {{"json", "ServiceName,optional"}}),
          Field<&LogConf::Mode>("Mode",
                                {{"json", "Mode,default=console,options=[console,file,volume]"}}),
          Field<&LogConf::Encoding>("Encoding",
                                    {{"json", "Encoding,default=json,options=[json,plain]"}}),
          Field<&LogConf::TimeFormat>("TimeFormat", {{"json", "TimeFormat,optional"}}),
          Field<&LogConf::Path>("Path", {{"json", "Path,default=logs"}}),
          Field<&LogConf::Level>(
              "Level", {{"json", "Level,default=info,options=[debug,info,error,severe]"}}),
          Field<&LogConf::MaxContentLength>("MaxContentLength",
                                            {{"json", "MaxContentLength,optional"}}),
          Field<&LogConf::Compress>("Compress", {{"json", "Compress,optional"}}),
          Field<&LogConf::Stat>("Stat", {{"json", "Stat,default=true"}}),
          Field<&LogConf::KeepDays>("KeepDays", {{"json", "KeepDays,optional"}}),
          Field<&LogConf::StackCooldownMillis>("StackCooldownMillis",
                                               {{"json", "StackCooldownMillis,default=100"}}),
          Field<&LogConf::MaxBackups>("MaxBackups", {{"json", "MaxBackups,default=0"}}),
          Field<&LogConf::MaxSize>("MaxSize", {{"json", "MaxSize,default=0"}}),
          Field<&LogConf::Rotation>("Rotation",
                                    {{"json", "Rotation,default=daily,options=[daily,size]"}}),
      }};
  return info;
}

}  // namespace platform::log
