// OTLP protobuf over HTTP.
#include "platform/http/client.h"
#include "platform/trace/exporters.h"
#include "platform/trace/internal/otlp.h"

namespace platform::trace {

namespace {

// Sends a whole batch as one POST, whatever the number of resources, since OtlpRequest groups them
// inside the request. Nothing changes after construction, so Export takes no lock.
class OtlpHttpExporter final : public SpanExporter {
 public:
  OtlpHttpExporter(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                   std::chrono::milliseconds timeout)
      : url_(std::move(url)), headers_(std::move(headers)), timeout_(timeout) {}

  Error Export(const SpanBatch& spans) override {
    if (spans.empty()) return Error();
    http::PostRequest request;
    request.url = url_;
    request.content_type = "application/x-protobuf";
    request.headers = headers_;
    // Serialises straight into the body. Protobuf refuses a message over 2 GiB, and the batch is
    // then reported as not sent.
    if (!OtlpRequest(spans).SerializeToString(&request.body)) {
      return Error::New(NotSent("otlphttp", spans.size()) + "the request does not serialise");
    }
    request.timeout = timeout_;
    request.max_answer_bytes = 64 << 10;
    auto answer = http::Post(request);
    if (!answer.ok()) {
      return Error::Wrap(answer.error(), NotSent("otlphttp", spans.size()) + answer.error().Text());
    }
    if (answer->status < 200 || answer->status > 299) {
      return Error::New(NotSent("otlphttp", spans.size()) + "the collector answered " +
                        std::to_string(answer->status) + " " + answer->reason);
    }
    collector::ExportTraceServiceResponse response;
    // An empty or unreadable body is taken as full success: the status said so.
    if (!answer->body.empty() && response.ParseFromString(answer->body)) {
      // A 2xx answer can still be an error here, when the collector took a part of the spans.
      return OtlpPartialSuccess("otlphttp", response);
    }
    return Error();
  }
  Error Shutdown() override { return Error(); }

 private:
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

// Everything that can be checked without a connection is checked here, in this order: the URL, its
// scheme ("https" is refused), the headers and the final path.
Result<std::shared_ptr<SpanExporter>> NewOtlpHttpExporter(const ExporterSettings& settings) {
  auto url = http::ParseAbsoluteUrl(settings.endpoint);
  if (!url.ok()) {
    return Error::Wrap(url.error(),
                       "otlphttp exporter: the endpoint is not a URL: " + url.error().Text());
  }
  if (url->scheme != "http") {
    return Error::New("otlphttp exporter: the endpoint is not an http URL");
  }
  auto headers = CheckHeaders(settings.headers, false);
  if (!headers.ok()) {
    return Error::Wrap(headers.error(), "otlphttp exporter: " + headers.error().Text());
  }
  // The endpoint names the collector; the path is the setting's.
  url->target = settings.http_path.empty() ? "/v1/traces" : settings.http_path;
  if (url->target.front() != '/') url->target.insert(0, "/");
  std::string post_url = http::FormatUrl(*url);
  // http_path was put in as configured, so the finished URL is parsed once more; a path that
  // breaks it is refused at start and not at each export.
  if (!http::ParseAbsoluteUrl(post_url).ok()) {
    return Error::New("otlphttp exporter: the path cannot be used in a URL");
  }
  return std::shared_ptr<SpanExporter>(std::make_shared<OtlpHttpExporter>(
      std::move(post_url), std::move(*headers), settings.timeout));
}

}  // namespace platform::trace
