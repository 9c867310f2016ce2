/*
 * Carries ended spans from the threads that finish them to an exporter, and renders spans as JSON
 * lines for the file exporter. OnEnd fills a queue that one worker thread drains through
 * ExportSome, with a single mutex guarding the queue, its counters and the stop flags. The running
 * totals received_ and exported_ let a flush wait for a position in the stream instead of for an
 * empty queue. Shutdown must join the worker before it closes the exporter, so that no batch
 * reaches a closed one.
 */
#include "platform/trace/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/core/file.h"
#include "platform/json/writer.h"

namespace platform::trace {

namespace {

// Integers of 64 bits travel as JSON strings, so readers that hold numbers
// as doubles do not round them.
void WriteNanos(json::Writer& w, Clock::time_point t) {
  w.String(std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()));
}

// JSON has no number for NaN or the infinities, so these go out as strings. Finite values get the
// shortest digits that read back to the same double (0.1 gives 0.1), which fit in 32 bytes.
void WriteDouble(json::Writer& w, double v) {
  if (std::isnan(v)) {
    w.String("NaN");
  } else if (std::isinf(v)) {
    w.String(v > 0 ? "Infinity" : "-Infinity");
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    w.Number(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
}

void WriteAttributes(json::Writer& w, const Attributes& attrs) {
  w.BeginArray();
  for (const Attribute& a : attrs) {
    w.BeginObject();
    w.Key("key");
    w.String(a.key);
    w.Key("value");
    w.BeginObject();
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      w.Key("stringValue");
      w.String(*s);
    } else if (const auto* n = std::get_if<int64_t>(&a.value)) {
      w.Key("intValue");
      w.String(std::to_string(*n));
    } else if (const auto* d = std::get_if<double>(&a.value)) {
      w.Key("doubleValue");
      WriteDouble(w, *d);
    } else {
      w.Key("boolValue");
      w.Bool(std::get<bool>(a.value));
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

std::string SpanJson(const SpanData& s) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("traceId");
  w.String(Hex(s.context.trace_id));
  w.Key("spanId");
  w.String(Hex(s.context.span_id));
  w.Key("traceState");
  w.String(s.context.state.ToString());
  w.Key("parentSpanId");
  // A span whose parent id is the default SpanId gets an empty string here, not a row of hex
  // zeros.
  w.String(s.parent_span_id != SpanId{} ? Hex(s.parent_span_id) : std::string());
  w.Key("flags");
  w.Uint(s.context.flags);
  w.Key("name");
  w.String(s.name);
  w.Key("kind");
  w.Int(static_cast<int>(s.kind));
  w.Key("startTimeUnixNano");
  WriteNanos(w, s.start);
  w.Key("endTimeUnixNano");
  WriteNanos(w, s.end);
  w.Key("attributes");
  WriteAttributes(w, s.attributes);
  w.Key("droppedAttributesCount");
  w.Uint(s.dropped_attributes);
  w.Key("events");
  w.BeginArray();
  for (const auto& event : s.events) {
    w.BeginObject();
    w.Key("timeUnixNano");
    WriteNanos(w, event.time);
    w.Key("name");
    w.String(event.name);
    w.Key("attributes");
    WriteAttributes(w, event.attributes);
    w.EndObject();
  }
  w.EndArray();
  w.Key("droppedEventsCount");
  w.Uint(s.dropped_events);
  w.Key("status");
  w.BeginObject();
  w.Key("code");
  w.Int(static_cast<int>(s.status));
  w.Key("message");
  w.String(s.status_description);
  w.EndObject();
  w.Key("resource");
  w.BeginObject();
  w.Key("attributes");
  WriteAttributes(w, s.resource ? s.resource->attributes : Attributes{});
  w.EndObject();
  w.EndObject();
  return out;
}

// ---- batch processor ----

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(options) {
  // With a limit of 0 every span would be dropped.
  if (options_.max_queue_size == 0) options_.max_queue_size = 1;
  // A batch size of 0 would make the drain loop in Run spin without taking a span, and one above
  // the queue limit could never be reached: a queue of 100 with batches of 512 becomes batches of
  // 100.
  if (options_.max_export_batch_size == 0 ||
      options_.max_export_batch_size > options_.max_queue_size) {
    options_.max_export_batch_size = options_.max_queue_size;
  }
  // Started last, since Run reads the adjusted options without further checks.
  worker_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { Shutdown(); }

void BatchSpanProcessor::OnEnd(std::unique_ptr<SpanData> span) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_ || queue_.size() >= options_.max_queue_size) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  ++received_;
  // Equality signals once as the queue reaches a batch: with 512, the 512th span wakes the worker
  // and the 513th does not. No wakeup is lost, as the worker tests the queue size again before it
  // sleeps.
  bool full_batch = queue_.size() == options_.max_export_batch_size;
  lock.unlock();
  if (full_batch) wake_.notify_one();
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

// The caller holds the lock on entry and again on return, but the queue may have grown in between.
void BatchSpanProcessor::ExportSome(std::unique_lock<std::mutex>& lock, size_t max) {
  SpanBatch batch;
  while (!queue_.empty() && batch.size() < max) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (batch.empty()) return;
  lock.unlock();
  Error err = exporter_->Export(batch);
  if (err) HandleError(err);
  lock.lock();
  // A failed batch counts too and is not queued again; otherwise ForceFlush would wait forever on
  // a failing exporter.
  exported_ += batch.size();
}

void BatchSpanProcessor::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  auto next = std::chrono::steady_clock::now() + options_.schedule_delay;
  while (true) {
    wake_.wait_until(lock, next, [&] {
      return stopping_ || queue_.size() >= options_.max_export_batch_size ||
             flush_upto_ > exported_;
    });
    bool timer = std::chrono::steady_clock::now() >= next;
    if (stopping_ || flush_upto_ > exported_ || timer) {
      // Everything queued goes out, a batch at a time.
      while (!queue_.empty()) ExportSome(lock, options_.max_export_batch_size);
      next = std::chrono::steady_clock::now() + options_.schedule_delay;
    } else {
      // Only a full batch leaves here and the deadline stays put: of 600 queued spans 512 go now,
      // and the other 88 wait no longer than the current timer.
      ExportSome(lock, options_.max_export_batch_size);
    }
    done_.notify_all();
    // Once stopping_ is set OnEnd refuses spans, so an empty queue is final.
    if (stopping_ && queue_.empty()) return;
  }
}

Error BatchSpanProcessor::ForceFlush() {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) return Error();
  // With 700 received and 512 exported, this asks the worker to go on until exported_ reaches 700.
  // Export failures go to HandleError, not to the caller.
  flush_upto_ = received_;
  wake_.notify_one();
  uint64_t target = received_;
  done_.wait(lock, [&] { return exported_ >= target || stopped_; });
  return Error();
}

Error BatchSpanProcessor::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return Error();
    stopping_ = true;
  }
  wake_.notify_one();
  // Joined without holding the lock, which the worker needs to drain the queue.
  if (worker_.joinable()) worker_.join();
  uint64_t dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    dropped = dropped_;
  }
  done_.notify_all();
  if (dropped > 0) {
    HandleError(Error::New(std::to_string(dropped) + " spans dropped: the export queue was full"));
  }
  return exporter_->Shutdown();
}

// ---- file exporter ----

Result<std::shared_ptr<FileExporter>> FileExporter::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error::New("file exporter endpoint error: open " + path + ": " + OsErrorText(errno));
  }
  return std::make_shared<FileExporter>(fd);
}

FileExporter::~FileExporter() {
  if (fd_ >= 0) ::close(fd_);
}

Error FileExporter::Export(const SpanBatch& spans) {
  std::string text;
  for (const auto& s : spans) {
    text += SpanJson(*s);
    text += '\n';
  }
  // The text is built before locking, so the lock covers just the descriptor and the writes.
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Error::New("file exporter: closed");
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop resumes at the first unwritten byte.
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("file exporter: write: " + OsErrorText(errno));
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error FileExporter::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0 && ::close(fd_) != 0) {
    fd_ = -1;
    return Error::New("file exporter: close: " + OsErrorText(errno));
  }
  // Forgetting the descriptor makes a repeated Shutdown and the destructor skip the close, which
  // could otherwise hit a reused number.
  fd_ = -1;
  return Error();
}

}  // namespace platform::trace
