#include "platform/trace/agent.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/log/log.h"
#include "platform/process/hooks.h"
#include "platform/trace/exporters.h"

namespace platform::trace {

namespace {

struct AgentState {
  std::mutex mu;
  std::set<std::string> endpoints;  // those that have a provider
  std::map<std::string, ExporterFactory> factories;
};

AgentState& State() {
  static auto* state = new AgentState();  // never destroyed: hooks may run at exit
  return *state;
}

Result<std::shared_ptr<SpanExporter>> BuildExporter(
    const AgentConfig& c, const std::map<std::string, ExporterFactory>& f) {
  if (c.batcher == "file") {
    auto file = FileExporter::Open(c.endpoint);
    if (!file.ok()) return file.error();
    return std::shared_ptr<SpanExporter>(*file);
  }
  auto it = f.find(c.batcher);
  if (it != f.end()) return it->second(c);
  ExporterSettings settings{c.endpoint, c.otlp_headers, c.otlp_http_path};
  if (c.batcher == "zipkin") return NewZipkinExporter(settings);
  if (c.batcher == "otlphttp") return NewOtlpHttpExporter(settings);
  if (c.batcher == "otlpgrpc") return NewOtlpGrpcExporter(settings);
  if (c.batcher == "jaeger") return NewJaegerExporter(settings);
  return Error::New("unknown exporter: " + c.batcher);
}

}  // namespace

void FlushBeforeExit(std::chrono::milliseconds limit) {
  TracerProvider* provider = GlobalProvider();
  if (provider == nullptr) return;
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  try {
    // Its own thread, so that the wait can end before a slow export does;
    // the process then ends with that thread.
    std::thread([provider, done] {
      if (Error err = provider->ForceFlush()) HandleError(err);
      std::lock_guard<std::mutex> lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    log::Errorf("trace flush not started: {}", e.what());
    return;
  }
  std::unique_lock<std::mutex> lock(done->mu);
  done->cv.wait_for(lock, limit, [&] { return done->done; });
}

void RegisterExporter(const std::string& batcher, ExporterFactory factory) {
  std::lock_guard<std::mutex> lock(State().mu);
  State().factories[batcher] = std::move(factory);
}

void StartAgent(const AgentConfig& c) {
  if (c.disabled) return;
  AgentState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  if (state.endpoints.count(c.endpoint) > 0) return;

  SetErrorHandler([](const Error& err) { log::Errorf("[otel] error: {}", err.Text()); });
  ResourceResult resource =
      BuildResource(c.name, [](const char* name) { return std::getenv(name); });
  if (resource.error) HandleError(resource.error);

  std::shared_ptr<SpanProcessor> processor;
  if (!c.endpoint.empty()) {
    auto exporter = BuildExporter(c, state.factories);
    if (!exporter.ok()) {
      // Decided here: without its exporter tracing stays off for the process,
      // exactly as if it were disabled. No provider is installed, so spans
      // only carry a context that arrived with a request. The endpoint is not
      // remembered, so a later start with it tries again.
      log::Err(exporter.error().Text());
      return;
    }
    processor = std::make_shared<BatchSpanProcessor>(std::move(*exporter));
  }
  auto provider = std::make_shared<TracerProvider>(
      ProviderOptions{c.sampler, std::move(resource.resource), std::move(processor)});
  TracerProvider* raw = provider.get();
  SetGlobalProvider(std::move(provider));  // kept for the life of the process
  process::AddShutdownHook([raw] {
    if (Error err = raw->Shutdown()) HandleError(err);
  });
  state.endpoints.insert(c.endpoint);
}

void ResetAgentsForTest() {
  std::lock_guard<std::mutex> lock(State().mu);
  State().endpoints.clear();
  SetGlobalProvider(nullptr);
}

}  // namespace platform::trace
