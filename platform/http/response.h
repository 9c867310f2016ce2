// Writing answers.
//
// A ResponseWriter collects the header fields, then the status (WriteHeader),
// then the body (Write). The first Write without WriteHeader sends status 200.
// Header changes after WriteHeader have no effect. A writer is used by one
// coroutine at a time, except BufferedResponseWriter, which is guarded so that
// a time-out can close it while its handler still runs.
//
// Errors: Write returns an empty Error on success, the connection's error
// (or ErrHandlerTimeout for a timed-out buffered writer) otherwise.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/headers.h"

namespace platform::http {

namespace asio = boost::asio;

// The text of a write refused because the handler's time ran out.
inline constexpr const char* kHandlerTimeout = "http: Handler timeout";
Error ErrHandlerTimeout();
bool IsHandlerTimeout(const Error& e);

// The standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; change them before WriteHeader or the first Write.
  virtual Headers& Header() = 0;
  // Fixes the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  virtual asio::awaitable<Error> Write(std::string_view data) = 0;
  // True once WriteHeader or Write has run.
  virtual bool HeaderWritten() const = 0;
  // The status set so far, 0 when none.
  virtual int Status() const = 0;

  // Asks that the body go out as it is written from now on rather than be
  // held until the handler returns: for answers too large to hold (a long
  // listing). Call before the first Write. A connection's writer sends as it
  // goes anyway; a writer that holds the whole answer (the time-out's) passes
  // writes through from here on, or returns false when it can no longer.
  virtual bool StreamBody() { return true; }
  // The answer cannot be completed. When part of its body may have gone out
  // (or it was to be streamed), the connection ends once the handler
  // returns, without the end of the answer, so that no client takes a cut
  // body for a whole one; otherwise nothing changes.
  virtual void Abort() {}
};

// A plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", `status`, and `text` plus a line feed.
asio::awaitable<Error> WriteError(ResponseWriter& w, int status, std::string_view text);

// The answer for a path that has no route: 404 "404 page not found\n".
asio::awaitable<Error> WriteNotFound(ResponseWriter& w);

// Keeps status, header fields and body in memory until FlushTo sends them.
// After Close() (the handler's time ran out) every write is refused with
// ErrHandlerTimeout and discarded. Safe for concurrent use.
class BufferedResponseWriter final : public ResponseWriter {
 public:
  Headers& Header() override;
  void WriteHeader(int status) override;
  asio::awaitable<Error> Write(std::string_view data) override;
  bool HeaderWritten() const override;
  int Status() const override;
  // Holds the whole answer, always.
  bool StreamBody() override { return false; }

  // Refuses every later write. Returns false when already closed.
  bool Close();
  bool closed() const;
  std::string body() const;

  // Copies the header fields to `out`, sends the status (200 when none was
  // set) and then the body. Closes this writer first, so nothing more is kept.
  asio::awaitable<Error> FlushTo(ResponseWriter& out);

 private:
  mutable std::mutex mu_;
  Headers headers_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool closed_ = false;
  std::string body_;
};

}  // namespace platform::http
