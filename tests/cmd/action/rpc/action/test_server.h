// A real grpc++ server on loopback with a generic service: it sees every
// call's raw request bytes, metadata and deadline, and answers as the test
// says (status, bytes, a delay, or holding the call until it is cancelled).
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace actionclient::testing {

struct Seen {
  std::string method;
  std::string bytes;
  // A multimap, because gRPC metadata may carry the same key more than once.
  std::multimap<std::string, std::string> metadata;
  std::chrono::system_clock::time_point deadline;
};

struct Reply {
  grpc::Status status;
  std::string answer;  // sent when status is OK
  std::chrono::milliseconds delay{0};
  bool hold = false;  // answer nothing until the client cancels
};

// Joins the buffer's slices into one string. An invalid buffer or a failed dump gives the empty
// string, which a caller cannot tell from an empty request.
inline std::string Bytes(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!b.Valid() || !b.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

class TestServer : public grpc::CallbackGenericService {
 public:
  using Behaviour = std::function<Reply(const Seen&)>;

  // Port 0 makes the system pick a free port, and BuildAndStart writes it to port_, so Address()
  // is usable once the constructor ends. behaviour_ is set before the server starts because calls
  // may arrive at once.
  explicit TestServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  ~TestServer() override {
    // Calls still open after two seconds are cancelled. That ends a held call through OnCancel, so
    // it cannot block the shutdown for good.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void SetBehaviour(Behaviour b) {
    std::lock_guard<std::mutex> lock(mu_);
    behaviour_ = std::move(b);
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(seen_.size());
  }
  int cancelled() const { return cancelled_.load(); }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // The reactor owns itself: OnDone, the last callback gRPC makes on it, deletes it.
    return new Reactor(ctx, this);
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(grpc::GenericCallbackServerContext* ctx, TestServer* s) : ctx_(ctx), s_(s) {
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      Seen seen;
      seen.method = ctx_->method();
      seen.bytes = Bytes(in_);
      for (const auto& [k, v] : ctx_->client_metadata()) {
        seen.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      seen.deadline = ctx_->deadline();
      Behaviour b;
      {
        // The call is recorded before its behaviour runs. The behaviour is copied out and run
        // without the lock, so it may itself call seen() or SetBehaviour() without a deadlock.
        std::lock_guard<std::mutex> lock(s_->mu_);
        s_->seen_.push_back(seen);
        b = s_->behaviour_;
      }
      reply_ = b(seen);
      if (reply_.hold) {
        // The cancel can come before or after this point. Under mu_ either this branch sees
        // cancelled_ or OnCancel sees held_, so a held call is finished exactly once.
        std::lock_guard<std::mutex> lock(mu_);
        if (cancelled_) {
          Finish(grpc::Status::CANCELLED);
        } else {
          held_ = true;
        }
        return;
      }
      if (reply_.delay.count() > 0) {
        // The reactor is still there when the alarm fires, because OnDone cannot come before the
        // call is finished in Send().
        alarm_.Set(std::chrono::system_clock::now() + reply_.delay, [this](bool) { Send(); });
        return;
      }
      Send();
    }
    void OnWriteDone(bool) override {}
    void OnCancel() override {
      // Counts each cancelled call, held or not.
      s_->cancelled_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
      if (held_) {
        held_ = false;
        Finish(grpc::Status::CANCELLED);
      }
    }
    void OnDone() override { delete this; }

   private:
    void Send() {
      if (reply_.status.ok()) {
        grpc::Slice slice(reply_.answer.data(), reply_.answer.size());
        // The write is asynchronous, so the buffer is a member and not a local: it must live until
        // the write is done.
        out_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      } else {
        Finish(reply_.status);
      }
    }

    grpc::GenericCallbackServerContext* ctx_;
    TestServer* s_;
    grpc::ByteBuffer in_, out_;
    Reply reply_;
    grpc::Alarm alarm_;
    std::mutex mu_;
    bool held_ = false;
    bool cancelled_ = false;
  };

  mutable std::mutex mu_;
  Behaviour behaviour_;
  std::vector<Seen> seen_;
  std::atomic<int> cancelled_{0};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace actionclient::testing
