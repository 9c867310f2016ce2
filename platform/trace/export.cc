#include "platform/trace/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json/escape.h"

namespace platform::trace {

namespace {

std::string OsErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

void AppendNanos(std::string& out, Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  out += '"';
  out += std::to_string(ns);
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr - buf);
  }
}

void AppendAttributes(std::string& out, const Attributes& attrs) {
  out += '[';
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"key\":";
    json::AppendQuoted(out, attrs[i].key);
    out += ",\"value\":{";
    const AttributeValue& v = attrs[i].value;
    if (const auto* s = std::get_if<std::string>(&v)) {
      out += "\"stringValue\":";
      json::AppendQuoted(out, *s);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      out += "\"intValue\":\"" + std::to_string(*n) + "\"";
    } else if (const auto* d = std::get_if<double>(&v)) {
      out += "\"doubleValue\":";
      AppendDouble(out, *d);
    } else {
      out += std::get<bool>(v) ? "\"boolValue\":true" : "\"boolValue\":false";
    }
    out += "}}";
  }
  out += ']';
}

}  // namespace

std::string SpanJson(const SpanData& s) {
  std::string out = "{\"traceId\":\"" + Hex(s.context.trace_id) + "\",\"spanId\":\"" +
                    Hex(s.context.span_id) + "\",\"traceState\":";
  json::AppendQuoted(out, s.context.state.ToString());
  out += ",\"parentSpanId\":\"";
  if (s.parent_span_id != SpanId{}) out += Hex(s.parent_span_id);
  out += "\",\"flags\":" + std::to_string(s.context.flags) + ",\"name\":";
  json::AppendQuoted(out, s.name);
  out += ",\"kind\":" + std::to_string(static_cast<int>(s.kind)) + ",\"startTimeUnixNano\":";
  AppendNanos(out, s.start);
  out += ",\"endTimeUnixNano\":";
  AppendNanos(out, s.end);
  out += ",\"attributes\":";
  AppendAttributes(out, s.attributes);
  out += ",\"droppedAttributesCount\":" + std::to_string(s.dropped_attributes) + ",\"events\":[";
  for (size_t i = 0; i < s.events.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"timeUnixNano\":";
    AppendNanos(out, s.events[i].time);
    out += ",\"name\":";
    json::AppendQuoted(out, s.events[i].name);
    out += ",\"attributes\":";
    AppendAttributes(out, s.events[i].attributes);
    out += '}';
  }
  out += "],\"droppedEventsCount\":" + std::to_string(s.dropped_events) +
         ",\"status\":{\"code\":" + std::to_string(static_cast<int>(s.status)) + ",\"message\":";
  json::AppendQuoted(out, s.status_description);
  out += "},\"resource\":{\"attributes\":";
  AppendAttributes(out, s.resource ? s.resource->attributes : Attributes{});
  out += "}}";
  return out;
}

// ---- batch processor ----

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(options) {
  if (options_.max_queue_size == 0) options_.max_queue_size = 1;
  if (options_.max_export_batch_size == 0 ||
      options_.max_export_batch_size > options_.max_queue_size) {
    options_.max_export_batch_size = options_.max_queue_size;
  }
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
  bool full_batch = queue_.size() == options_.max_export_batch_size;
  lock.unlock();
  if (full_batch) wake_.notify_one();
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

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
      ExportSome(lock, options_.max_export_batch_size);
    }
    done_.notify_all();
    if (stopping_ && queue_.empty()) return;
  }
}

Error BatchSpanProcessor::ForceFlush() {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) return Error();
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
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Error::New("file exporter: closed");
  size_t done = 0;
  while (done < text.size()) {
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
  fd_ = -1;
  return Error();
}

}  // namespace platform::trace
