/*
 * Runs an in-process gRPC server whose generic handler takes calls under whatever method name they
 * use, and adds a blocking client call and a port finder. Each incoming call gets its own reactor,
 * which records the peer in the owning server, reads one message and finishes as the server's mode
 * says. Calls are handled on gRPC's threads, so the call count is atomic and the peer set sits
 * behind a mutex. The server has to be gone before its service is, which Stop, also run by the
 * destructor, brings about.
 */
#include "tests/platform/rpc/test_server.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace platform::rpc::testing {

class TestServer::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(TestServer* owner) : owner_(owner) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      Reactor(TestServer* owner, grpc::GenericCallbackServerContext* ctx) : owner_(owner) {
        owner_->Record(ctx->peer());
        StartRead(&request_);
      }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        } else if (owner_->mode_ == Mode::kUnavailable) {
          Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "always unavailable"));
        } else {
          StartWriteAndFinish(&request_, grpc::WriteOptions(), grpc::Status::OK);
        }
      }
      // gRPC calls this last, once the call is finished; nothing else owns the reactor, so it
      // frees itself here.
      void OnDone() override { delete this; }

     private:
      TestServer* owner_;
      grpc::ByteBuffer request_;
    };
    return new Reactor(owner_, ctx);
  }

 private:
  TestServer* owner_;
};

TestServer::TestServer(Mode mode, int port)
    : mode_(mode), service_(std::make_unique<Service>(this)) {
  grpc::ServerBuilder builder;
  // BuildAndStart stores the bound port in port_; with port 0 that is the one the system picked.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("test server did not start");
}

TestServer::~TestServer() { Stop(); }

void TestServer::Stop() {
  // After a first Stop server_ is empty, so a test may stop early and the destructor's call does
  // nothing.
  if (!server_) return;
  // The deadline has already passed, so open calls are cancelled instead of waited for.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

void TestServer::Record(const std::string& peer) {
  // Counted before the lock is taken, so calls() can briefly run ahead of peers().
  calls_.fetch_add(1);
  std::lock_guard lock(mu_);
  peers_.insert(peer);
}

std::set<std::string> TestServer::peers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

grpc::Status CallOnce(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice slice(std::string("ping"));
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  // The call works on these locals until the callback fires, so the function has to block; the
  // deadline bounds the wait.
  stub.UnaryCall(&ctx, "/test.Echo/Call", grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  return done.get_future().get();
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace platform::rpc::testing
