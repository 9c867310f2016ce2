/*
 * Turns what a handler writes into the bytes of an HTTP/1.1 answer. Write gathers body data in
 * pending_ and sends it once kResponseBuffer is reached, and TakeRest hands over whatever is left
 * at the end. Both go through TakePending, which puts the head built by HeadBlock before the first
 * bytes and frames the body. An answer that fits the buffer thus gets a Content-Length and a
 * longer one goes out chunked, unless the handler set either field itself.
 */
#include "platform/http/internal/response_writer.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/core/text.h"

namespace platform::http {

namespace {

// The Date field's value: formatted at most once a second per thread.
std::string_view HttpDate() {
  // Each thread has its own copy, so no lock is needed. The -1 makes the first call format the
  // text. The returned view points into this buffer and may change when the same thread calls
  // again in a later second.
  struct Cache {
    std::time_t second = -1;
    char text[64];
    size_t size = 0;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cache.size = std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cache.second = now;
  }
  return std::string_view(cache.text, cache.size);
}

// Appends the decimal digits of `n`, without a temporary string.
template <class Int>
void AppendDecimal(std::string& out, Int n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // 24 digits hold any 64-bit value
  out.append(digits, end);
}

// The content type of a body that the handler did not label.
std::string_view SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  // White space is skipped for the HTML tags only; the binary signatures must start at byte 0.
  size_t ws = head.find_first_not_of("\t\n\f\r ");
  std::string_view trimmed = ws == std::string_view::npos ? std::string_view() : head.substr(ws);
  auto starts_fold = [&](std::string_view prefix) {
    return trimmed.size() >= prefix.size() && EqualFold(trimmed.substr(0, prefix.size()), prefix);
  };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<TITLE"}) {
    if (starts_fold(tag)) return "text/html; charset=utf-8";
  }
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  if (head.substr(0, 3) == std::string_view("\x1f\x8b\x08", 3)) return "application/x-gzip";
  if (head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  // The bytes must be unsigned: as negative chars, those from 0x80 up would pass the first test
  // and turn UTF-8 text into octet-stream. Tab, line feed, form feed, carriage return and escape
  // (0x1B) count as text.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

asio::awaitable<Error> ConnWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (!BodyAllowed()) co_return Error();
  // With head_ set the body is counted but never stored, so Content-Length can still tell its
  // size.
  body_written_ += data.size();
  if (head_) co_return Error();
  pending_.append(data);
  if (pending_.size() >= kResponseBuffer) {
    std::string out;
    TakePending(false, out);
    co_return co_await conn_.Send(std::move(out));
  }
  co_return Error();
}

// Sends nothing itself but appends to `out`. A handler that wrote nothing still gets an answer
// here: status 200 with "Content-Length: 0", unless it set a length or coding of its own.
void ConnWriter::TakeRest(std::string& out) {
  if (!wrote_header_) WriteHeader(200);
  TakePending(true, out);
}

void ConnWriter::HeadBlock(bool final, std::string& out) {
  if (conn_.ClosesAfterAnswer()) keep_alive_ = false;
  // The fields the server adds go after the handler's own, in this order;
  // a Connection field of the handler's is replaced by ours.
  // Which of the fields we may add the handler set itself: one pass.
  bool has_type = false, has_date = false, has_length = false, has_coding = false;
  for (const auto& [k, v] : headers_.fields()) {
    has_type = has_type || EqualFold(k, "Content-Type");
    has_date = has_date || EqualFold(k, "Date");
    has_length = has_length || EqualFold(k, "Content-Length");
    has_coding = has_coding || EqualFold(k, "Transfer-Encoding");
  }
  std::string_view content_type;
  if (!has_type && BodyAllowed() && body_written_ > 0) {
    content_type = SniffContentType(pending_);
  }
  bool date = !has_date;
  bool length = false;
  // Only a final call knows the whole body size. Otherwise more data may follow, and chunks mark
  // where the body ends.
  if (BodyAllowed() && !has_length && !has_coding) {
    if (final) {
      length = true;
    } else {
      chunked_ = true;
    }
  }
  std::string_view connection;
  if (!keep_alive_) {
    connection = "close";
  } else if (http10_) {
    connection = "keep-alive";  // HTTP/1.0 closes unless told otherwise
  }

  std::string_view reason = StatusText(status_);
  out += "HTTP/1.1 ";
  AppendDecimal(out, status_);
  out += ' ';
  if (reason.empty()) {
    out += "status code ";
    AppendDecimal(out, status_);
  } else {
    out += reason;
  }
  out += "\r\n";
  auto field = [&out](std::string_view k, std::string_view v) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  };
  for (const auto& [k, v] : headers_.fields()) {
    if (!connection.empty() && EqualFold(k, "Connection")) continue;
    field(k, v);
  }
  if (!content_type.empty()) field("Content-Type", content_type);
  if (date) field("Date", HttpDate());
  if (length) {
    out += "Content-Length: ";
    // Not pending_.size(), which stays 0 when head_ is set.
    AppendDecimal(out, body_written_);
    out += "\r\n";
  }
  if (chunked_) field("Transfer-Encoding", "chunked");
  if (!connection.empty()) field("Connection", connection);
  out += "\r\n";
  if (!final) {
    // The handler still runs and may look at the fields that went out.
    if (!content_type.empty()) headers_.Set("Content-Type", std::string(content_type));
    if (date) headers_.Set("Date", std::string(HttpDate()));
    if (chunked_) headers_.Set("Transfer-Encoding", "chunked");
    if (!connection.empty()) headers_.Set("Connection", std::string(connection));
  }
}

// Calls HeadBlock before looking at chunked_, which HeadBlock may set, and before clearing
// pending_, which it reads to guess the content type.
void ConnWriter::TakePending(bool final, std::string& out) {
  if (!conn_.ResponseStarted()) {
    size_t size = out.size() + 160 + pending_.size();
    for (const auto& [k, v] : headers_.fields()) size += k.size() + v.size() + 4;
    out.reserve(size);
    HeadBlock(final, out);
    conn_.MarkResponseStarted();
  }
  if (chunked_) {
    // An empty chunk would mean the end of the body, so nothing is written for one. Sizes are in
    // hex: 300 bytes go out as "12c", the data and a line end.
    if (!pending_.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
      out += size;
      out += pending_;
      out += "\r\n";
    }
    if (final) out += "0\r\n\r\n";
  } else {
    out += pending_;
  }
  pending_.clear();
}

}  // namespace platform::http
