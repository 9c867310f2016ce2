// An OTLP gRPC collector for the exporters' tests, built from our protos: it
// keeps each request with its metadata and answers as the test says.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace platform::trace::testing {

using namespace std::chrono_literals;

// Runs a gRPC trace service inside the test process and records each export before replying. A
// test picks the outcome with Set, points its exporter at port(), blocks in WaitCalls and then
// inspects the copy from Calls. Server threads and the test share the behaviour and call list
// under one mutex, while held calls sleep on a separate Stopper that the destructor releases.
enum class Behaviour {
  kAnswer,  // success
  kFail,    // UNAVAILABLE
  kHold,    // no answer until the receiver stops
};

// Waits until stopped; the held calls wait here.
class Stopper {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate lets a Wait that begins after Stop return at once, since stopped_ is never
    // reset.
    cv_.wait(lock, [&] { return stopped_; });
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

namespace collector = opentelemetry::proto::collector::trace::v1;

struct OtlpCall {
  collector::ExportTraceServiceRequest request;
  std::multimap<std::string, std::string> metadata;
};

class OtlpGrpcReceiver final : public collector::TraceService::Service {
 public:
  OtlpGrpcReceiver() {
    grpc::ServerBuilder builder;
    // Port 0 asks the system for a free port, which BuildAndStart stores in port_.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~OtlpGrpcReceiver() override {
    // Must come before Shutdown, which waits for running handlers; one asleep in Stopper cannot
    // finish by itself.
    stop_.Stop();
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  uint16_t port() const { return static_cast<uint16_t>(port_); }
  void Set(Behaviour b) {
    std::lock_guard<std::mutex> lock(mu_);
    behaviour_ = b;
  }
  std::vector<OtlpCall> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts calls since construction, as calls_ is never cleared; false means 10 seconds passed
    // with fewer than n.
    return arrived_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }

  grpc::Status Export(grpc::ServerContext* context,
                      const collector::ExportTraceServiceRequest* request,
                      collector::ExportTraceServiceResponse*) override {
    Behaviour b;
    {
      std::lock_guard<std::mutex> lock(mu_);
      b = behaviour_;
      OtlpCall call{*request, {}};
      for (const auto& [k, v] : context->client_metadata()) {
        call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      calls_.push_back(std::move(call));
      arrived_.notify_all();
    }
    // Waits with mu_ released, so Set, Calls and other exports still proceed; once released, the
    // held call returns OK.
    if (b == Behaviour::kHold) stop_.Wait();
    if (b == Behaviour::kFail)
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the receiver fails on purpose");
    return grpc::Status::OK;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable arrived_;
  Behaviour behaviour_ = Behaviour::kAnswer;
  std::vector<OtlpCall> calls_;
  Stopper stop_;
};

}  // namespace platform::trace::testing
