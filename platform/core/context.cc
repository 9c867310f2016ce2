/*
 * Builds contexts as a chain of immutable nodes, where a derived context is a new node pointing at
 * its parent. Derive copies the deadline, cancellation state, span and log fields into the new
 * node, so reading them needs no walk, while metadata and typed values stay where they were set
 * and are found by walking towards the root. Cancellation is the one part that changes: a
 * CancelState is shared by the nodes below the level that made it, and a nested level registers a
 * callback on its parent's state to be cancelled with it. Deadlines are only compared with the
 * clock when Err() is asked.
 */
#include "platform/core/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

namespace platform {

namespace {

// The node type of both context errors, which differ only in their text; IsCanceled and
// IsDeadlineExceeded find this type first and then compare the text.
class ContextError final : public ErrorNode {
 public:
  explicit ContextError(const char* text) : text_(text) {}
  std::string Text() const override { return text_; }
  // The pointer is kept, not the characters, so the text must live as long as the error; both uses
  // pass a constant.
  const char* text_;
};

const Error& CanceledSingleton() {
  static const Error e = Error::Make<ContextError>(kContextCanceled);
  return e;
}
const Error& DeadlineSingleton() {
  static const Error e = Error::Make<ContextError>(kDeadlineExceeded);
  return e;
}

// Two digits per byte, high half first: 0xa7 gives 10 and 7, written "a7".
std::string Hex(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace

// Both identifiers need at least one non-zero byte; one of them alone is not enough.
bool SpanContext::IsValid() const {
  auto nonzero = [](const auto& a) {
    return std::any_of(a.begin(), a.end(), [](uint8_t b) { return b != 0; });
  };
  return nonzero(trace_id) && nonzero(span_id);
}
std::string SpanContext::TraceIdHex() const { return Hex(trace_id.data(), trace_id.size()); }
std::string SpanContext::SpanIdHex() const { return Hex(span_id.data(), span_id.size()); }

Error ContextCanceledError() { return CanceledSingleton(); }
Error DeadlineExceededError() { return DeadlineSingleton(); }
bool IsCanceled(const Error& e) {
  const ContextError* c = e.Find<ContextError>();
  return c && std::string_view(c->text_) == kContextCanceled;
}
bool IsDeadlineExceeded(const Error& e) {
  const ContextError* c = e.Find<ContextError>();
  return c && std::string_view(c->text_) == kDeadlineExceeded;
}

// Shared cancellation flag of one WithCancel level; children chain to parents
// through their own registrations.
//
// Callbacks run on the cancelling thread, outside the lock. Each callback is
// an Entry whose phase tells a registration being destroyed whether it must
// wait: a pending entry is skipped, a running one is waited for (unless it
// runs on the destroying thread itself), a done one needs nothing.
class CancelState {
 public:
  // Shared by the state's list and the Registration, since either may let go of it first.
  struct Entry {
    std::function<void()> fn;
    enum Phase : uint8_t { kPending, kRunning, kDone } phase = kPending;  // under mu_
    std::thread::id runner;                                               // under mu_
  };
  using Entries = std::list<std::shared_ptr<Entry>>;

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Valid once cancelled() is true: written before the flag is released.
  const Error& cause() const { return cause_; }

  void Cancel(const Error& cause) {
    Entries entries;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The first cancellation wins: a later one changes neither the cause nor runs anything.
      if (cancelled_.load(std::memory_order_relaxed)) return;
      cause_ = cause ? cause : CanceledSingleton();
      cancelled_.store(true, std::memory_order_release);
      // From here the list nodes belong to this call, so a Registration must no longer erase its
      // iterator; it sees the flag set and works through the phase instead.
      entries.swap(entries_);
    }
    for (auto& e : entries) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (e->phase != Entry::kPending) continue;  // unregistered meanwhile
        e->phase = Entry::kRunning;
        e->runner = std::this_thread::get_id();
      }
      // Run without the lock, so the callback may itself register, unregister or cancel on this
      // state without deadlocking.
      e->fn();
      {
        // The phase changes under the lock so that a destructor between its check and its wait
        // cannot miss the notification.
        std::lock_guard<std::mutex> lock(mu_);
        e->phase = Entry::kDone;
      }
      done_.notify_all();
    }
  }

  struct Registration {
    std::weak_ptr<CancelState> state;
    std::shared_ptr<Entry> entry;
    Entries::iterator it;
    ~Registration() {
      // Once the state is gone no callback can start, so there is nothing to undo. The pointer is
      // declared before the lock so that the mutex is released before the state can be freed.
      auto s = state.lock();
      if (!s) return;
      std::unique_lock<std::mutex> lock(s->mu_);
      if (!s->cancelled_.load(std::memory_order_relaxed)) {
        s->entries_.erase(it);
        return;
      }
      if (entry->phase == Entry::kPending) {
        entry->phase = Entry::kDone;  // the running Cancel skips it
        return;
      }
      // A callback that destroys its own registration would wait for itself forever, hence the
      // thread check.
      if (entry->phase == Entry::kRunning && entry->runner != std::this_thread::get_id()) {
        s->done_.wait(lock, [&] { return entry->phase == Entry::kDone; });
      }
    }
  };

  // Returns nullptr after running fn at once when already cancelled.
  static std::shared_ptr<void> Register(const std::shared_ptr<CancelState>& self,
                                        std::function<void()> fn) {
    std::shared_ptr<Registration> reg;
    std::function<void()> first_wait;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (!self->cancelled_.load(std::memory_order_relaxed)) {
        reg = std::make_shared<Registration>();
        reg->state = self;
        reg->entry = std::make_shared<Entry>();
        reg->entry->fn = std::move(fn);
        reg->it = self->entries_.insert(self->entries_.end(), reg->entry);
        // Taken out under the lock, so only one registration ever gets the hook; later ones find
        // it empty.
        first_wait.swap(self->on_first_wait_);
      }
    }
    if (reg) {
      // The entry is already listed, so if the hook cancels this state, the new callback still
      // runs.
      if (first_wait) first_wait();
      return reg;
    }
    // Already cancelled: fn was not moved from, because the move happens only in the branch that
    // registers.
    fn();
    return nullptr;
  }

  // Runs once, outside the lock, at the first registration.
  void SetOnFirstWait(std::function<void()> fn) { on_first_wait_ = std::move(fn); }

 private:
  std::atomic<bool> cancelled_{false};
  Error cause_;
  std::mutex mu_;
  std::condition_variable done_;
  Entries entries_;
  std::function<void()> on_first_wait_;  // under mu_ once shared
};

// One link of the chain. It is filled in before a Context wraps it as const and is not changed
// afterwards, which lets threads read it without a lock.
struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<Clock::time_point> deadline;     // tightest along the chain
  std::shared_ptr<CancelState> cancel;           // nearest cancel level along the chain
  std::shared_ptr<void> parent_registration;     // keeps the link parent -> this level
  SpanContext span;                              // current span along the chain
  std::pair<std::string, std::string> metadata;  // set when has_metadata
  bool has_metadata = false;
  const ContextKey* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<const std::vector<LogField>> fields;  // all along the chain, or null
};

Context Context::Background() {
  static const std::shared_ptr<const Node> root = std::make_shared<Node>();
  return Context(root);
}

Context::Context() : node_(Background().node_) {}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  // Cancellation is checked before the clock, so a context cancelled with its own cause keeps
  // reporting that cause after its deadline passes.
  if (node_->cancel && node_->cancel->cancelled()) return node_->cancel->cause();
  if (node_->deadline && Clock::now() >= *node_->deadline) return DeadlineSingleton();
  return Error();
}

const SpanContext& Context::Span() const { return node_->span; }

const std::vector<LogField>& Context::Fields() const {
  static const std::vector<LogField> kNone;
  return node_->fields ? *node_->fields : kNone;
}

// Walks from the nearest node to the root, keeps the first value met for a key, then reverses.
// With a=1, b=2, a=3 set in that order, the walk keeps a=3 and b=2, and the result is b=2, a=3: an
// overridden key takes its newest place.
std::vector<std::pair<std::string, std::string>> Context::Metadata() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (!n->has_metadata) continue;
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const auto& kv) { return kv.first == n->metadata.first; });
    if (!seen) out.push_back(n->metadata);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::shared_ptr<void> Context::OnCancel(std::function<void()> fn) const {
  if (!node_->cancel) return nullptr;  // can never be cancelled
  return CancelState::Register(node_->cancel, std::move(fn));
}

namespace {
// Metadata, key, value and the parent registration are not copied: they belong to the node that
// set them.
std::shared_ptr<Context::Node> Derive(const std::shared_ptr<const Context::Node>& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent;
  n->deadline = parent->deadline;
  n->cancel = parent->cancel;
  n->span = parent->span;
  n->fields = parent->fields;
  return n;
}
}  // namespace

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = Derive(node_);
  // A later deadline is ignored: under a parent with 5 seconds left, asking for 10 leaves 5.
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  return Context(std::move(n));
}

// A zero or negative timeout gives a context that is already done.
Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

namespace {
// The new level of a WithCancel or WithCancelCause child: its node and its state.
std::pair<std::shared_ptr<Context::Node>, std::shared_ptr<CancelState>> NewCancelLevel(
    const std::shared_ptr<const Context::Node>& parent_node) {
  auto n = Derive(parent_node);
  auto state = std::make_shared<CancelState>();
  if (parent_node->cancel) {
    // The parent's state outlives its own Cancel(), the only caller of this.
    std::weak_ptr<CancelState> weak = state;
    CancelState* parent = parent_node->cancel.get();
    // The callback holds the child weakly, so the parent's list does not keep finished children
    // alive, and the parent as a plain pointer, since a shared one stored in its own list would
    // keep it alive through itself. If the parent is already cancelled, Register runs this at once
    // and the child starts out cancelled.
    n->parent_registration = CancelState::Register(parent_node->cancel, [weak, parent] {
      if (auto s = weak.lock()) s->Cancel(parent->cause());
    });
  }
  n->cancel = state;
  return {std::move(n), std::move(state)};
}
}  // namespace

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  return WithCancelOnFirstWait(nullptr);
}

std::pair<Context, Context::CancelFunc> Context::WithCancelOnFirstWait(
    std::function<void()> on_first_wait) const {
  auto [n, state] = NewCancelLevel(node_);
  if (on_first_wait) state->SetOnFirstWait(std::move(on_first_wait));  // nobody else holds it yet
  // The state itself in the function, not a cause function wrapped in
  // another: one allocation fewer per cancellable context.
  return {Context(std::move(n)),
          [state = std::move(state)] { state->Cancel(CanceledSingleton()); }};
}

std::pair<Context, Context::CancelCauseFunc> Context::WithCancelCause() const {
  auto [n, state] = NewCancelLevel(node_);
  // The function owns the state, so it may be called after the context is gone. An empty cause is
  // replaced in Cancel().
  return {Context(std::move(n)),
          [state = std::move(state)](const Error& cause) { state->Cancel(cause); }};
}

std::pair<Context, Context::Canceller> Context::WithDeadlineOwnCancel(
    Clock::time_point deadline) const {
  auto n = Derive(node_);
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  auto state = std::make_shared<CancelState>();
  // Replaces the inherited state without registering on it, so the child starts uncancelled even
  // under a cancelled parent; the caller's OnCancel on the parent then runs at once and can pass
  // that on.
  n->cancel = state;
  return {Context(std::move(n)), Canceller(std::move(state))};
}

void Context::Canceller::operator()(const Error& cause) const {
  if (state_) state_->Cancel(cause);
}

Context Context::WithSpan(const SpanContext& span) const {
  auto n = Derive(node_);
  n->span = span;
  return Context(std::move(n));
}

Context Context::WithMetadata(std::string key, std::string value) const {
  auto n = Derive(node_);
  n->metadata = {std::move(key), std::move(value)};
  n->has_metadata = true;
  return Context(std::move(n));
}

Context Context::WithFields(std::vector<LogField> fields) const {
  auto n = Derive(node_);
  // Works on a copy, because the parent's list is shared with its other children. Attaching b=3,
  // c=4 to a=1, b=2 gives a=1, b=3, c=4; a key repeated within the new fields also ends as one
  // entry with the last value.
  auto all = node_->fields ? std::make_shared<std::vector<LogField>>(*node_->fields)
                           : std::make_shared<std::vector<LogField>>();
  for (LogField& f : fields) {
    auto same =
        std::find_if(all->begin(), all->end(), [&](const LogField& g) { return g.key == f.key; });
    if (same != all->end()) {
      same->value = std::move(f.value);
    } else {
      all->push_back(std::move(f));
    }
  }
  n->fields = std::move(all);
  return Context(std::move(n));
}

Context Context::WithValue(const ContextKey* key, std::shared_ptr<const void> value) const {
  auto n = Derive(node_);
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

const void* Context::RawValue(const ContextKey* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    // Keys match by address, not by name. The nearest match ends the walk even when its value is
    // null, so storing null hides an ancestor's value.
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

}  // namespace platform
