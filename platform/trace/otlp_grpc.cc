// OTLP over gRPC, on a channel of its own and straight through grpc++: the
// service's traced call chain would trace the exporter's own calls.
#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "platform/trace/exporters.h"
#include "platform/trace/internal/otlp.h"

namespace platform::trace {

namespace {

class OtlpGrpcExporter final : public SpanExporter {
 public:
  OtlpGrpcExporter(const std::string& target,
                   std::vector<std::pair<std::string, std::string>> metadata,
                   std::chrono::milliseconds timeout)
      : metadata_(std::move(metadata)), timeout_(timeout) {
    grpc::ChannelArguments args;
    // The exporter's own channel: not shared with the service's calls, so
    // its subchannels and state are its own.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    stub_ = collector::TraceService::NewStub(channel_);
  }

  Error Export(const SpanBatch& spans) override {
    if (spans.empty()) return Error();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout_);
    for (const auto& [k, v] : metadata_) context.AddMetadata(k, v);
    collector::ExportTraceServiceResponse response;
    grpc::Status status = stub_->Export(&context, OtlpRequest(spans), &response);
    if (!status.ok()) {
      return Error::New(NotSent("otlpgrpc", spans.size()) + "rpc error: code = " +
                        StatusCodeName(status.error_code()) + " desc = " + status.error_message());
    }
    return OtlpPartialSuccess("otlpgrpc", response);
  }
  Error Shutdown() override { return Error(); }

 private:
  std::vector<std::pair<std::string, std::string>> metadata_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<collector::TraceService::Stub> stub_;
};

}  // namespace

Result<std::shared_ptr<SpanExporter>> NewOtlpGrpcExporter(const ExporterSettings& settings) {
  auto target = OtlpGrpcTarget(settings.endpoint);
  if (!target.ok()) return target.error();
  auto metadata = CheckHeaders(settings.headers, true);
  if (!metadata.ok()) {
    return Error::Wrap(metadata.error(), "otlpgrpc exporter: " + metadata.error().Text());
  }
  return std::shared_ptr<SpanExporter>(
      std::make_shared<OtlpGrpcExporter>(*target, std::move(*metadata), settings.timeout));
}

}  // namespace platform::trace
