// The diagnostics of protobuf and grpc go into the service log, not to
// standard error in their own formats.
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <mutex>

#include "platform/log/log.h"
#include "platform/rpc/call.h"

namespace platform::rpc {
namespace {

void ProtobufLog(google::protobuf::LogLevel level, const char* file, int line,
                 const std::string& message) {
  if (level < google::protobuf::LOGLEVEL_ERROR) return;
  log::Err(message, log::Caller{file, line});
}

void GrpcLog(gpr_log_func_args* args) {
  if (args == nullptr || args->severity != GPR_LOG_SEVERITY_ERROR) return;
  log::Err(args->message != nullptr ? args->message : "",
           log::Caller{args->file != nullptr ? args->file : "", args->line});
}

}  // namespace

void InstallLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler(&ProtobufLog);
    gpr_set_log_function(&GrpcLog);
  });
}

}  // namespace platform::rpc
