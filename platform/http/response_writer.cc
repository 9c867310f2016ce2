#include "platform/http/internal/response_writer.h"

#include <cstdio>
#include <ctime>

namespace platform::http {

namespace {

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The content type of a body that the handler did not label.
std::string SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t ws = head.find_first_not_of("\t\n\f\r ");
  std::string_view trimmed = ws == std::string_view::npos ? std::string_view() : head.substr(ws);
  auto starts_fold = [&](std::string_view prefix) {
    if (trimmed.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = trimmed[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<TITLE"}) {
    if (starts_fold(tag)) return "text/html; charset=utf-8";
  }
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  if (head.substr(0, 3) == std::string_view("\x1f\x8b\x08", 3)) return "application/x-gzip";
  if (head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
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
  body_written_ += data.size();
  if (head_) co_return Error();
  pending_.append(data);
  if (pending_.size() >= kResponseBuffer) co_return co_await FlushPending(false);
  co_return Error();
}

asio::awaitable<Error> ConnWriter::Finish() {
  if (!wrote_header_) WriteHeader(200);
  co_return co_await FlushPending(true);
}

std::string ConnWriter::HeadBlock(bool final) {
  std::string reason(StatusText(status_));
  if (reason.empty()) reason = "status code " + std::to_string(status_);
  if (conn_.ClosesAfterAnswer()) keep_alive_ = false;
  std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + reason + "\r\n";
  if (!headers_.Has("Content-Type") && BodyAllowed() && body_written_ > 0) {
    headers_.Set("Content-Type", SniffContentType(pending_));
  }
  if (!headers_.Has("Date")) headers_.Set("Date", HttpDate());
  if (BodyAllowed() && !headers_.Has("Content-Length") && !headers_.Has("Transfer-Encoding")) {
    if (final) {
      headers_.Set("Content-Length", std::to_string(body_written_));
    } else {
      chunked_ = true;
      headers_.Set("Transfer-Encoding", "chunked");
    }
  }
  if (!keep_alive_) {
    headers_.Set("Connection", "close");
  } else if (http10_) {
    headers_.Set("Connection", "keep-alive");  // HTTP/1.0 closes unless told otherwise
  }
  for (const auto& [k, v] : headers_.fields()) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

asio::awaitable<Error> ConnWriter::FlushPending(bool final) {
  std::string out;
  if (!conn_.ResponseStarted()) {
    out = HeadBlock(final);
    conn_.MarkResponseStarted();
  }
  if (chunked_) {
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
  if (out.empty()) co_return Error();
  co_return co_await conn_.Send(std::move(out));
}

}  // namespace platform::http
