// Getting ended spans out of the process: the exporter interface, the batch
// span processor and the file exporter.
//
// The batch processor keeps a bounded queue: OnEnd only appends under a short
// lock and never waits for an export; a full queue drops the span and counts
// it. A thread of its own exports a batch when the queue holds a batch's
// worth or the schedule delay has passed; Shutdown exports what is left.
// Export errors go to HandleError (trace.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/trace/trace.h"

namespace platform::trace {

using SpanBatch = std::vector<std::unique_ptr<SpanData>>;

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Called from one thread at a time.
  virtual Error Export(const SpanBatch& spans) = 0;
  virtual Error Shutdown() = 0;
};

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options = {});
  ~BatchSpanProcessor() override;

  void OnEnd(std::unique_ptr<SpanData> span) override;
  Error ForceFlush() override;
  Error Shutdown() override;

  // Spans dropped because the queue was full or the processor stopped.
  uint64_t Dropped() const;

 private:
  void Run();
  // Exports up to `max` spans taken from the queue; the lock is released
  // while exporting.
  void ExportSome(std::unique_lock<std::mutex>& lock, size_t max);

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;  // the worker waits here
  std::condition_variable done_;  // ForceFlush waits here
  std::deque<std::unique_ptr<SpanData>> queue_;
  uint64_t dropped_ = 0;
  uint64_t received_ = 0;    // spans queued so far
  uint64_t exported_ = 0;    // spans taken out of the queue and handed to the exporter
  uint64_t flush_upto_ = 0;  // a flush wants everything up to this count exported
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread worker_;
};

// One JSON object per span and line, in the shape of an OTLP/JSON span
// (hex identifiers, kind and status code as numbers, times as decimal text
// of nanoseconds since the epoch, attributes as key and typed value) with the
// resource's attributes beside it under "resource".
std::string SpanJson(const SpanData& span);

// Appends spans to a file, each as SpanJson and a line feed, one write per
// batch. The file is opened for appending and created with permission bits
// 0666 less the process mask.
class FileExporter final : public SpanExporter {
 public:
  // Error: "file exporter endpoint error: open <path>: <reason>".
  static Result<std::shared_ptr<FileExporter>> Open(const std::string& path);
  explicit FileExporter(int fd) : fd_(fd) {}
  ~FileExporter() override;

  Error Export(const SpanBatch& spans) override;
  Error Shutdown() override;

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace platform::trace
