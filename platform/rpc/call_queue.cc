#include "platform/rpc/call_queue.h"

#include <pthread.h>

#include <mutex>

namespace platform::rpc {

std::shared_ptr<CallQueue> CallQueue::Acquire() {
  // Never destroyed: a holder may let its queue go during static
  // destruction, after function-local statics would already be gone.
  static auto* mu = new std::mutex;
  static auto* current = new std::weak_ptr<CallQueue>;
  std::lock_guard lock(*mu);
  std::shared_ptr<CallQueue> queue = current->lock();
  if (!queue) {
    queue.reset(new CallQueue());
    *current = queue;
  }
  return queue;
}

CallQueue::CallQueue() : cq_(std::make_shared<grpc::CompletionQueue>()) {
  thread_ = std::thread([cq = cq_] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) static_cast<QueueTag*>(tag)->Complete(ok);
  });
  // Named from here, so that it carries its name once Acquire returns.
  pthread_setname_np(thread_.native_handle(), "rpc-queue");
}

CallQueue::~CallQueue() {
  // Next reports the end once every operation started on the queue is done.
  cq_->Shutdown();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last holder was a tag completing on this very thread: the loop
    // ends by itself after it returns, keeping the queue it holds.
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace platform::rpc
