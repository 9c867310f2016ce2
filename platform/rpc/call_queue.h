// The completion queue that the process's gRPC client work runs on: every
// unary call of platform::rpc::Client and every connectivity watch of the
// connections, served by one thread of ours. For this folder's call and
// connection code; other callers go through Client and Dial.
//
// One thread calling Next is also the only thread of the process that polls
// grpc's sockets for this work (grpc polls on the threads that wait on a
// queue), so an answer is read, completed and handed on by the thread that
// saw it arrive: no second poller to hand over to and no kick between
// threads. What runs on the thread must be short and must not block: a
// completion only hands its result on (asio::post, a lock held briefly).
//
// Lifetime: the queue starts with its first holder and stops when the last
// holder lets it go (Shutdown, then Next drained until it reports the end,
// then the thread is joined). Every operation started on the queue holds
// it until its tag has come back, so a holder may go while operations of
// its own are still in flight; the last reference may then be dropped on
// the queue's own thread, which is let to end by itself.
#pragma once

#include <grpcpp/completion_queue.h>

#include <memory>
#include <thread>

namespace platform::rpc {

// What comes back from the queue: each operation started on it carries one
// as its tag. The queue's thread calls Complete once; the tag then owns
// itself (deletes itself or hands itself on).
class QueueTag {
 public:
  virtual void Complete(bool ok) = 0;

 protected:
  ~QueueTag() = default;
};

class CallQueue {
 public:
  // The process's queue, started when it has no holder.
  static std::shared_ptr<CallQueue> Acquire();
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  grpc::CompletionQueue* cq() const { return cq_.get(); }

 private:
  CallQueue();

  // Shared with the thread, which may outlive this object (see above).
  std::shared_ptr<grpc::CompletionQueue> cq_;
  std::thread thread_;
};

}  // namespace platform::rpc
