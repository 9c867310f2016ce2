/*
 * Inflates gzip request bodies piece by piece while the handler reads them. The wrapper looks at
 * Content-Encoding and either calls the inner chain directly or runs it on a copy of the request
 * whose body is the inflating reader. Read applies the limit and calls Inflate, which goes from
 * member to member, using ReadHeader at a member's start and Fill for raw bytes. All of them work
 * on one z_stream, whose unread input carries over from call to call.
 */
#include "platform/pipeline/gunzip.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/pipeline/request_text.h"

namespace platform::pipeline {

namespace asio = boost::asio;

namespace {

Error InvalidHeader() { return Error::New("gzip: invalid header"); }
Error UnexpectedEof() { return Error::New("unexpected EOF"); }

}  // namespace

GunzipBody::GunzipBody(std::shared_ptr<http::BodyReader> raw, size_t limit)
    : raw_(std::move(raw)), limit_(limit), in_(new char[kInputBuffer]) {
  // 16 + 15: the gzip wrapper only, the largest window.
  if (inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK) {
    init_ = true;
    inflateGetHeader(&zs_, &head_);
  } else {
    failed_ = Error::New("gzip: cannot start inflate");
  }
}

GunzipBody::~GunzipBody() {
  if (init_) inflateEnd(&zs_);
}

Error GunzipBody::Fail(Error e) {
  failed_ = e;
  return e;
}

asio::awaitable<Error> GunzipBody::Fill() {
  // Input not yet consumed is left alone, because a read would overwrite in_ under next_in. The
  // end of the raw body is not an error here, so callers check avail_in and eof_ themselves.
  if (zs_.avail_in > 0 || eof_) co_return Error();
  Result<size_t> got = co_await raw_->Read(std::span<char>(in_.get(), kInputBuffer));
  if (!got.ok()) co_return Fail(got.error());
  if (*got == 0) {
    eof_ = true;
  } else {
    zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
    zs_.avail_in = static_cast<uInt>(*got);
  }
  co_return Error();
}

asio::awaitable<Error> GunzipBody::ReadHeader() {
  if (failed_) co_return failed_;
  // No output room: Z_BLOCK makes inflate stop right after the header.
  Bytef none = 0;
  while (in_header_) {
    if (Error e = co_await Fill()) co_return e;
    if (zs_.avail_in == 0) co_return Fail(UnexpectedEof());
    zs_.next_out = &none;
    zs_.avail_out = 0;
    uInt before = zs_.avail_in;
    int rc = inflate(&zs_, Z_BLOCK);
    // A header may be split over reads: with 4 of its 10 bytes at hand, inflate takes all 4,
    // avail_in drops to 0 and the loop fetches more. Input left over with none of it consumed
    // means no progress, so that is refused.
    if (head_.done == 1) {
      in_header_ = false;
    } else if ((rc != Z_OK && rc != Z_BUF_ERROR) || (zs_.avail_in > 0 && zs_.avail_in == before)) {
      co_return Fail(InvalidHeader());
    }
  }
  co_return Error();
}

asio::awaitable<Result<size_t>> GunzipBody::Inflate(char* out, size_t n) {
  for (;;) {
    if (member_end_) {
      // Another member may follow; nothing at all may follow too.
      if (Error e = co_await Fill()) co_return e;
      if (zs_.avail_in == 0) {
        done_ = true;
        co_return size_t{0};
      }
      if (inflateReset(&zs_) != Z_OK) co_return Fail(InvalidHeader());
      // inflateReset forgets the header structure but keeps next_in and avail_in. So head_ is
      // cleared and attached again, and bytes already read past the last member start the next
      // one.
      head_ = gz_header{};
      inflateGetHeader(&zs_, &head_);
      member_end_ = false;
      in_header_ = true;
    }
    if (in_header_) {
      if (Error e = co_await ReadHeader()) co_return e;
    }
    if (Error e = co_await Fill()) co_return e;
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(n);
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t got = n - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      member_end_ = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress: the raw body ended inside the stream, or (never with
      // input and room at hand) the stream is stuck.
      if (zs_.avail_in == 0 && eof_) co_return Fail(UnexpectedEof());
      if (zs_.avail_in > 0) co_return Fail(Error::New("gzip: corrupt input"));
    } else if (rc != Z_OK) {
      std::string text = "gzip: ";
      text += zs_.msg != nullptr ? zs_.msg : "corrupt input";
      co_return Fail(Error::New(text));
    }
    // Zero would tell the caller that the stream is over, so a step that only consumed input or
    // only ended a member goes round again.
    if (got > 0) co_return got;
    if (rc == Z_OK && zs_.avail_in == 0 && eof_) co_return Fail(UnexpectedEof());
  }
}

asio::awaitable<Result<size_t>> GunzipBody::Read(std::span<char> buf) {
  if (failed_) co_return failed_;
  if (done_ || buf.empty()) co_return size_t{0};
  size_t room = limit_ - produced_;
  char probe;
  // Only a limit of zero leads here: on reaching a larger one, the probe below leaves done_ or
  // failed_ set.
  if (room == 0) {
    Result<size_t> more = co_await Inflate(&probe, 1);
    if (!more.ok()) co_return more.error();
    if (*more > 0) co_return Fail(Error::New(kBodyTooLarge));
    co_return size_t{0};
  }
  // The 2^30 cap keeps the size within zlib's uInt. With a limit of 100, 90 bytes produced and a
  // buffer of 64, this asks for 10; that reaches the limit, and the one-byte probe then tells a
  // body of exactly 100 from a longer one.
  size_t want = std::min<size_t>({buf.size(), room, size_t{1} << 30});
  Result<size_t> got = co_await Inflate(buf.data(), want);
  if (!got.ok()) co_return got.error();
  produced_ += *got;
  if (*got > 0 && produced_ == limit_) {
    // Refuse now rather than hand out a cut body that looks whole.
    Result<size_t> more = co_await Inflate(&probe, 1);
    if (!more.ok()) co_return more.error();
    if (*more > 0) co_return Fail(Error::New(kBodyTooLarge));
  }
  co_return got;
}

namespace {

asio::awaitable<void> RunDecoded(std::shared_ptr<const http::Handler> inner, size_t limit,
                                 http::Request& r, http::ResponseWriter& w) {
  auto body = std::make_shared<GunzipBody>(r.body, limit);
  if (Error e = co_await body->ReadHeader()) {
    w.WriteHeader(400);
    co_return;
  }
  // The caller's request keeps its raw body; the copy lives in this coroutine's frame until the
  // inner chain has finished.
  http::Request decoded = r;
  decoded.body = std::move(body);
  co_await (*inner)(decoded, w);
}

}  // namespace

http::Middleware GunzipWrapper(const GunzipSettings& settings) {
  size_t limit = settings.max_bytes;
  return [limit](http::Handler next) -> http::Handler {
    auto inner = std::make_shared<const http::Handler>(std::move(next));
    // Not a coroutine itself: a plain body goes straight to the inner chain.
    return [inner, limit](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
      const std::string* encoding = r.headers.Find("Content-Encoding");
      if (encoding == nullptr || encoding->find("gzip") == std::string::npos) return (*inner)(r, w);
      return RunDecoded(inner, limit, r, w);
    };
  };
}

}  // namespace platform::pipeline
