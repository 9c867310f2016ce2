#include "platform/pipeline/access_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "platform/http/body.h"
#include "platform/http/response.h"
#include "platform/log/log.h"
#include "platform/pipeline/request_text.h"

namespace platform::pipeline {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Reads through to the request's body and keeps up to `limit` bytes of what
// the handler read. Owned by the request (the handler may hold the body
// longer than this wrapper runs), so the copy lives here too.
class CopyingBody final : public http::BodyReader {
 public:
  CopyingBody(std::shared_ptr<http::BodyReader> inner, size_t limit)
      : inner_(std::move(inner)), limit_(limit) {}

  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    Result<size_t> n = co_await inner_->Read(buf);
    if (n.ok() && copy_.size() < limit_) {
      copy_.append(buf.data(), std::min(*n, limit_ - copy_.size()));
    }
    co_return n;
  }
  const std::string& copy() const { return copy_; }

 private:
  std::shared_ptr<http::BodyReader> inner_;
  size_t limit_;
  std::string copy_;
};

// Passes everything to the real writer and keeps the body written.
class CopyingWriter final : public http::ResponseWriter {
 public:
  explicit CopyingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  asio::awaitable<Error> Write(std::string_view data) override {
    copy_.append(data);
    co_return co_await inner_.Write(data);
  }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }
  int Status() const override { return inner_.Status(); }
  bool StreamBody() override { return inner_.StreamBody(); }
  void Abort() override { inner_.Abort(); }
  const std::string& copy() const { return copy_; }

 private:
  http::ResponseWriter& inner_;
  std::string copy_;
};

std::string Millis(Clock::duration d) {
  return fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(d).count());
}

int FinalStatus(const http::ResponseWriter& w) { return w.Status() == 0 ? 200 : w.Status(); }

std::string Painted(std::string_view attributes, std::string_view text) {
  return fmt::format("\x1b[{}m {} \x1b[0m", attributes, text);
}

// The content of a brief record, built in a buffer each thread reuses from
// request to request. Valid until the thread's next brief record.
class BriefText {
 public:
  BriefText() {
    thread_local std::string shared;
    thread_local bool busy = false;
    if (!busy) {
      text_ = &shared;
      busy_ = &busy;
      busy = true;
    } else {
      text_ = &own_;
    }
    text_->clear();
  }
  ~BriefText() {
    if (busy_ == nullptr) return;
    // A request dump far above the usual size does not stay with the thread.
    if (text_->capacity() > kKeptBytes) std::string().swap(*text_);
    *busy_ = false;
  }
  BriefText(const BriefText&) = delete;
  BriefText& operator=(const BriefText&) = delete;
  std::string& operator*() { return *text_; }

 private:
  static constexpr size_t kKeptBytes = 16 * 1024;
  std::string* text_;
  bool* busy_ = nullptr;
  std::string own_;
};

// "[HTTP] status - method uri - client - agent", then `tail`.
void AppendBrief(std::string& out, const AccessLogSettings& s, int status, const http::Request& req,
                 std::string_view client, std::string_view agent) {
  out.append("[HTTP] ");
  if (s.colour) {
    out.append(ColouredStatus(status));
  } else {
    out.append(fmt::format_int(status).c_str());
  }
  out.append(" - ");
  if (s.colour) {
    out.append(ColouredMethod(req.method));
  } else {
    out.append(req.method);
  }
  out.push_back(' ');
  out.append(req.target);
  out.append(" - ");
  out.append(client);
  out.append(" - ");
  out.append(agent);
}

asio::awaitable<void> Brief(const AccessLogSettings& s, const http::Handler& next,
                            http::Request& req, http::ResponseWriter& w) {
  const Clock::time_point start = s.now();
  std::shared_ptr<CopyingBody> body;
  // A request without a body has nothing to copy: no reader is added.
  if (req.content_length != 0) {
    body = std::make_shared<CopyingBody>(std::move(req.body), kBriefBodyCopy);
    req.body = body;
  }
  co_await next(req, w);
  const Clock::duration elapsed = s.now() - start;
  const int status = FinalStatus(w);
  const log::Kind kind = status >= 500 ? log::Kind::kError : log::Kind::kInfo;
  const bool slow = elapsed > kSlowCall && log::Enabled(log::Kind::kSlow);
  if (!slow && !log::Enabled(kind)) co_return;

  // No coroutine suspension below: the thread's buffer is used and released
  // before another request on this thread can start a record.
  const std::string* forwarded = req.headers.Find("X-Forwarded-For");
  const std::string_view client =
      forwarded && !forwarded->empty() ? std::string_view(*forwarded) : req.remote_addr;
  const std::string* agent_value = req.headers.Find("User-Agent");
  const std::string_view agent = agent_value ? std::string_view(*agent_value) : "";
  log::Logger logger(req.ctx);
  logger.WithDuration(elapsed);
  BriefText text;
  if (slow) {
    AppendBrief(*text, s, status, req, client, agent);
    (*text).append(" - slowcall(").append(Millis(elapsed)).append(")");
    logger.Slow(*text);
    (*text).clear();
  }
  if (!log::Enabled(kind)) co_return;
  AppendBrief(*text, s, status, req, client, agent);
  if (status >= 500) {
    (*text).push_back('\n');
    (*text).append(DumpRequest(req, body ? std::string_view(body->copy()) : std::string_view()));
    logger.Error(*text);
  } else {
    logger.Info(*text);
  }
}

asio::awaitable<void> Detailed(const AccessLogSettings& s, const http::Handler& next,
                               http::Request& req, http::ResponseWriter& w) {
  const Clock::time_point start = s.now();
  auto body = std::make_shared<CopyingBody>(std::move(req.body), SIZE_MAX);
  req.body = body;
  CopyingWriter copying(w);
  co_await next(req, copying);
  const Clock::duration elapsed = s.now() - start;
  const int status = FinalStatus(w);
  const log::Kind kind = status >= 500 ? log::Kind::kError : log::Kind::kInfo;
  const bool slow = elapsed > kSlowCall && log::Enabled(log::Kind::kSlow);
  if (!slow && !log::Enabled(kind)) co_return;

  const std::string dump = DumpRequest(req, body->copy());
  const std::string took = Millis(elapsed);
  log::Logger logger(req.ctx);
  if (slow) {
    logger.Slowf("[HTTP] {} - {} - {} - slowcall({})\n=> {}\n", req.method, status, req.remote_addr,
                 took, dump);
  }
  std::string content = fmt::format("[HTTP] {} - {} - {} - {}\n=> {}\n", req.method, status,
                                    req.remote_addr, took, dump);
  if (!copying.copy().empty()) content.append("<= ").append(copying.copy());
  if (kind == log::Kind::kError) {
    logger.Error(content);
  } else {
    logger.Info(content);
  }
}

}  // namespace

std::string ColouredStatus(int status) {
  std::string_view attributes = "103;90;1";  // bright yellow
  if (status >= 200 && status < 300) {
    attributes = "42;97;1";  // green
  } else if (status >= 300 && status < 400) {
    attributes = "44;97;1";  // blue
  } else if (status >= 400 && status < 500) {
    attributes = "45;97;1";  // magenta
  }
  return Painted(attributes, fmt::format_int(status).c_str());
}

std::string ColouredMethod(std::string_view method) {
  struct Paint {
    std::string_view method, attributes;
  };
  static constexpr Paint kPaints[] = {
      {"GET", "44;97;1"},   {"POST", "46;97;1"}, {"PUT", "103;90;1"},     {"DELETE", "41;97;1"},
      {"PATCH", "42;97;1"}, {"HEAD", "45;97;1"}, {"OPTIONS", "107;90;1"},
  };
  for (const Paint& p : kPaints) {
    if (p.method == method) return Painted(p.attributes, method);
  }
  return std::string(method);
}

http::Middleware AccessLogWrapper(const AccessLogSettings& settings) {
  // The form is chosen once here; the handler hands the request straight to
  // it, adding no coroutine frame of its own.
  return [settings](http::Handler next) -> http::Handler {
    if (settings.verbose) {
      return [settings, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
        return Detailed(settings, next, req, w);
      };
    }
    return [settings, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
      return Brief(settings, next, req, w);
    };
  };
}

}  // namespace platform::pipeline
