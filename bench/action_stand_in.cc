// A stand-in for the action service that answers at once, for measuring
// what a caller of the service spends on its side of the call.
//
//   action_stand_in
//
// Listens on a free port of 127.0.0.1 and prints "listening on PORT" once it
// serves. AddActionLog answers success, GetActionLogByIp ten fixed rows,
// whatever the request; any other method answers Unimplemented. The
// answers are encoded once at start and the requests are not decoded, so a
// call costs this process grpc's own work only. One completion queue served
// by one thread (grpc's asynchronous API, methods registered generically).
// Runs until SIGTERM or SIGINT.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "api/proto/action.pb.h"

namespace {

grpc::ByteBuffer Buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string AddAnswer() {
  action::AddActionLogResponse out;
  out.set_success(true);
  return out.SerializeAsString();
}

std::string ByIpAnswer() {
  action::GetActionLogByIpResponse out;
  out.set_total(10);
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    action::ActionModel* row = out.add_data();
    row->set_id("stand-in-" + n);
    row->set_subjectid("subject-" + n);
    row->set_subjectname("name " + n);
    row->set_subjectdescription("a subject description");
    row->set_subjecttype("user");
    row->set_ip("10.0.0.1");
    row->set_subjectaction("login");
    row->set_objectid("object-" + n);
    row->set_objectname("object " + n);
    row->set_objectdescription("an object description");
    row->set_requesturl("/path/" + n);
    row->set_executedate("2024-01-01 00:00:00");
  }
  return out.SerializeAsString();
}

class StandIn {
 public:
  int Start() {
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterAsyncGenericService(&service_);
    cq_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    if (!server_) return 0;
    thread_ = std::thread([this] { Serve(); });
    return port;
  }

  void Stop() {
    server_->Shutdown();
    cq_->Shutdown();
    thread_.join();
  }

 private:
  // One call; its tag comes back once per step.
  struct Call {
    enum class Step { kArrived, kRead, kAnswered };
    grpc::GenericServerContext ctx;
    grpc::GenericServerAsyncReaderWriter stream{&ctx};
    grpc::ByteBuffer request;
    Step step = Step::kArrived;
  };

  void Request() {
    auto* c = new Call;
    service_.RequestCall(&c->ctx, &c->stream, cq_.get(), cq_.get(), c);
  }

  void Serve() {
    // Nothing is requested once the queue is shutting down: RequestCall on
    // it would be refused.
    bool accepting = true;
    Request();
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
      auto* c = static_cast<Call*>(tag);
      switch (c->step) {
        case Call::Step::kArrived:
          if (!ok) {
            accepting = false;  // the server is shutting down
            delete c;
            break;
          }
          if (accepting) Request();
          c->step = Call::Step::kRead;
          c->stream.Read(&c->request, c);
          break;
        case Call::Step::kRead: {
          c->step = Call::Step::kAnswered;
          const std::string& method = c->ctx.method();
          if (ok && method == "/action.Action/AddActionLog") {
            c->stream.WriteAndFinish(add_, grpc::WriteOptions(), grpc::Status::OK, c);
          } else if (ok && method == "/action.Action/GetActionLogByIp") {
            c->stream.WriteAndFinish(by_ip_, grpc::WriteOptions(), grpc::Status::OK, c);
          } else {
            c->stream.Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, method), c);
          }
          break;
        }
        case Call::Step::kAnswered:
          delete c;
          break;
      }
    }
  }

  const grpc::ByteBuffer add_ = Buffer(AddAnswer());
  const grpc::ByteBuffer by_ip_ = Buffer(ByIpAnswer());
  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::thread thread_;
};

}  // namespace

int main() {
  // Blocked before grpc starts its threads, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  StandIn stand_in;
  const int port = stand_in.Start();
  if (port == 0) {
    std::fprintf(stderr, "action_stand_in: could not listen\n");
    return 1;
  }
  std::printf("listening on %d\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  stand_in.Stop();
  return 0;
}
