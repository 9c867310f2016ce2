// Framing an answer on a connection: the status line and header fields
// (with the content type sniffed and the date added when the handler set
// none), then the body, sent whole with its length when it fits the buffer
// and in chunks when it does not. Private to platform/http.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/headers.h"
#include "platform/http/response.h"

namespace platform::http {

// Answer bytes kept in memory before they go out in chunks.
inline constexpr size_t kResponseBuffer = 64 * 1024;

// What the writer of one answer needs of its connection.
class ResponseChannel {
 public:
  virtual ~ResponseChannel() = default;
  // True when the connection closes after this answer whatever the request asked.
  virtual bool ClosesAfterAnswer() const = 0;
  // Bytes of the answer are on the wire.
  virtual bool ResponseStarted() const = 0;
  virtual void MarkResponseStarted() = 0;
  virtual asio::awaitable<Error> Send(std::string data) = 0;
};

// The writer a handler answers one request through.
class ConnWriter final : public ResponseWriter {
 public:
  // `head`: the answer to a HEAD request (no body bytes go out); `keep_alive`:
  // what the request asked for; `http10`: an HTTP/1.0 request, which closes
  // unless told otherwise. `headers` (the answer's header fields) and
  // `pending` (where the body is held until it goes out) start empty, are
  // owned by the caller and outlive the writer: a connection keeps them from
  // answer to answer, so that the usual answer costs no allocation for them.
  ConnWriter(ResponseChannel& conn, bool head, bool keep_alive, bool http10, Headers& headers,
             std::string& pending)
      : conn_(conn),
        head_(head),
        keep_alive_(keep_alive),
        http10_(http10),
        headers_(headers),
        pending_(pending) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }
  bool HeaderWritten() const override { return wrote_header_; }
  int Status() const override { return status_; }

  asio::awaitable<Error> Write(std::string_view data) override;
  bool StreamBody() override {
    streamed_ = true;
    return true;
  }
  void Abort() override {
    if (body_written_ > 0 || streamed_) aborted_ = true;
  }
  // Abort() was called after body bytes were written: the connection ends
  // without the rest of the answer.
  bool aborted() const { return aborted_; }

  // Appends to `out` the bytes that end the answer: whatever is still held
  // (with the head when none went out yet), and the end of a chunked body.
  // The caller sends them; nothing is appended when nothing is left to send.
  void TakeRest(std::string& out);

  // Whether the connection may carry another request after this answer.
  bool keep_alive() const { return keep_alive_; }

 private:
  bool BodyAllowed() const { return !(status_ == 204 || status_ == 304 || status_ < 200); }
  // Appends the status line and header fields to `out`.
  void HeadBlock(bool final, std::string& out);
  // Appends the bytes of the head (when not sent yet) and of the body held
  // so far to `out`.
  void TakePending(bool final, std::string& out);

  ResponseChannel& conn_;
  bool head_;
  bool keep_alive_;
  bool http10_;
  Headers& headers_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool chunked_ = false;
  bool streamed_ = false;  // the handler asked to stream: its status is fixed early
  bool aborted_ = false;
  size_t body_written_ = 0;
  std::string& pending_;
};

}  // namespace platform::http
