/*
 * Supplies the status texts and plain-text error answers, the handler timeout error, and a writer
 * that gathers an answer in memory. BufferedResponseWriter guards its header fields, status and
 * body with one mutex until Close or FlushTo sets closed_; from then on WriteHeader does nothing
 * and Write returns the timeout error, so a late handler learns that its answer is no longer
 * wanted. FlushTo replays what was gathered on another writer: header fields first, then the
 * status, then the body.
 */
#include "platform/http/response.h"

namespace platform::http {

namespace {

class TimeoutError final : public ErrorNode {
 public:
  std::string Text() const override { return kHandlerTimeout; }
};

}  // namespace

Error ErrHandlerTimeout() {
  static const Error e = Error::Make<TimeoutError>();
  return e;
}

// Matches on the node's type, not its text, so another error with the same wording is not taken
// for a timeout.
bool IsHandlerTimeout(const Error& e) { return e.Find<TimeoutError>() != nullptr; }

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // A status not listed, such as 418, gives an empty text, which callers have to cope with.
      return "";
  }
}

asio::awaitable<Error> WriteError(ResponseWriter& w, int status, std::string_view text) {
  // A length set earlier for another body would not match the text written here.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  co_return co_await w.Write(body);
}

asio::awaitable<Error> WriteNotFound(ResponseWriter& w) {
  co_return co_await WriteError(w, 404, "404 page not found");
}

Headers& BufferedResponseWriter::Header() {
  std::lock_guard<std::mutex> lock(mu_);
  return headers_;
}

void BufferedResponseWriter::WriteHeader(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first status wins: WriteHeader(200) followed by WriteHeader(500) leaves 200.
  if (closed_ || wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
}

asio::awaitable<Error> BufferedResponseWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) co_return ErrHandlerTimeout();
  // A body written before any status implies 200 and fixes it, so a later WriteHeader has no
  // effect.
  if (!wrote_header_) {
    wrote_header_ = true;
    status_ = 200;
  }
  body_.append(data);
  co_return Error();
}

bool BufferedResponseWriter::HeaderWritten() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wrote_header_;
}

int BufferedResponseWriter::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

bool BufferedResponseWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // When several callers race to close, exactly one gets true; after FlushTo the result is false
  // as well.
  if (closed_) return false;
  closed_ = true;
  return true;
}

bool BufferedResponseWriter::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::string BufferedResponseWriter::body() const {
  std::lock_guard<std::mutex> lock(mu_);
  return body_;
}

asio::awaitable<Error> BufferedResponseWriter::FlushTo(ResponseWriter& out) {
  Headers headers;
  std::string body;
  int status = 0;
  {
    // The answer is moved out under the lock and sent after its release, so the mutex is not held
    // while the other writer is awaited.
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    headers = std::move(headers_);
    body = std::move(body_);
    // A handler that returned without writing anything leaves status 0, which goes out as 200.
    status = status_ == 0 ? 200 : status_;
  }
  // Each name the handler set replaces that name on the real writer.
  for (const auto& [k, v] : headers.fields()) out.Header().Del(k);
  // Adding starts only after all deletions: with two Set-Cookie values, a deletion in this loop
  // would drop the first one when the second is reached.
  for (const auto& [k, v] : headers.fields()) out.Header().Add(k, v);
  out.WriteHeader(status);
  if (body.empty()) co_return Error();
  co_return co_await out.Write(body);
}

}  // namespace platform::http
