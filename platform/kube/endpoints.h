// Reading what the Kubernetes API sends about endpoints objects: the watch
// stream cut into lines, a watch event, and an Endpoints object reduced to
// what address discovery needs.
//
// Everything here reads outside input: each function is linear in the size
// of its input and its memory is bounded by that size (the line reader by
// its line limit). Nothing here does I/O or keeps global state.
//
// Errors: values (Result<T> / Error), never exceptions. Thread-safety: the
// free functions may be called from any thread; a LineReader belongs to one
// thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/json/value.h"

namespace platform::kube {

// Longest line of a watch stream the reader keeps: one event carries one
// whole object, and an endpoints object of thousands of addresses stays well
// below it, while a stream that never ends its line cannot take more.
inline constexpr size_t kMaxWatchLine = 4 << 20;

// Splits a byte stream into lines ending with "\n" (a "\r" before it is kept
// as part of the line: JSON does not mind it). Only the unfinished last line
// is held between calls, never more than `max_line` bytes.
class LineReader {
 public:
  explicit LineReader(size_t max_line = kMaxWatchLine) : max_line_(max_line) {}

  // Feeds the next bytes; `on_line` gets every line finished by them, in
  // order, without its "\n" (the view lives until `on_line` returns). An
  // `on_line` that returns an error stops the feeding and Feed returns it.
  // A line longer than `max_line` is the error "watch line longer than N
  // bytes"; the reader is then spent (every later Feed fails) and the stream
  // must be started again.
  template <class OnLine>
  Error Feed(std::string_view bytes, OnLine&& on_line);

  // The bytes of an unfinished last line (empty when the stream ended at a
  // line's end).
  std::string_view pending() const { return pending_; }
  bool failed() const { return failed_; }

 private:
  Error TooLong();

  size_t max_line_;
  std::string pending_;
  bool failed_ = false;
};

// An endpoints object as address discovery reads it. `kind` is empty when
// the object carries none (watch events may leave it out).
struct Endpoints {
  struct Subset {
    std::vector<std::string> ready_ips;  // subsets[].addresses[].ip, checked IP literals
    std::vector<int> ports;              // subsets[].ports[].port; 0 when missing or not 1..65535
    bool operator==(const Subset&) const = default;
  };
  std::string kind;
  std::string name;
  std::string namespace_;
  std::string resource_version;
  std::vector<Subset> subsets;

  // Every ready IP of every subset, in order, without repeats.
  std::vector<std::string> ReadyIps() const;
  // The port of the first port entry of the first subset. Errors: "endpoints
  // <ns>/<name> has no subsets", "... has no ports in its first subset", "...
  // has no valid port in its first port entry".
  Result<int> FirstPort() const;

  bool operator==(const Endpoints&) const = default;
};

// Error text of an object that is not an endpoints object; %v is the
// object's short form (Describe).
inline constexpr std::string_view kNotEndpointsFormat =
    "{} is not an object with type *v1.Endpoints";

// A short, bounded text form of an object for log records: its kind and name
// ("Status/x", "Endpoints/action"), or the JSON type of a non-object
// ("string"). At most about 200 bytes whatever the object.
std::string Describe(const json::Value& object);

// True when `v` is an object whose "kind", if present, is "Endpoints".
bool IsEndpointsObject(const json::Value& v);

// The endpoints object `v`. Addresses whose "ip" is not an IPv4 or IPv6
// literal are left out (they could not be dialled). Errors: an object of
// another kind, or not an object, gives kNotEndpointsFormat with Describe(v).
Result<Endpoints> DecodeEndpoints(const json::Value& v);
// The same from JSON text; a text that is not JSON gives the reader's error.
Result<Endpoints> DecodeEndpoints(std::string_view json_text);

// One line of a watch stream: {"type": "...", "object": {...}}.
struct WatchEvent {
  std::string type;    // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR (others are kept as sent)
  json::Value object;  // the object as sent, whatever its type
};
// Errors: not JSON, not an object, no string "type", no "object".
Result<WatchEvent> DecodeWatchEvent(std::string_view line);

// The message of a Status object (an ERROR event's object, or the body of
// a refused request), bounded in length; "" when it has none.
std::string StatusMessage(const json::Value& status);

// --- inline part of LineReader ---

template <class OnLine>
Error LineReader::Feed(std::string_view bytes, OnLine&& on_line) {
  if (failed_) return TooLong();
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (pending_.size() + piece.size() > max_line_) {
      failed_ = true;
      pending_.clear();
      pending_.shrink_to_fit();
      return TooLong();
    }
    if (nl == std::string_view::npos) {
      pending_.append(piece);
      return {};
    }
    bytes.remove_prefix(nl + 1);
    Error err;
    if (pending_.empty()) {
      err = on_line(piece);
    } else {
      pending_.append(piece);
      err = on_line(std::string_view(pending_));
      pending_.clear();
    }
    if (err) return err;
  }
  return {};
}

}  // namespace platform::kube
