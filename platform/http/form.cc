/*
 * Collects the form values of an HTTP request from its query string and, when the Content-Type
 * calls for it, its body. ReadForm parses the query first, then either reads a URL-encoded body
 * whole or streams a multipart body chunk by chunk into MultipartParser. That parser is a state
 * machine: Feed repeats Step until a step makes no progress, and Step cycles from boundary to
 * headers to body until the closing boundary. Unconsumed bytes wait in a buffer for the next
 * piece. Finish must come last, since only it tells a complete body from a truncated one.
 */
#include "platform/http/form.h"

#include <algorithm>
#include <memory>
#include <string>

#include "platform/core/text.h"

namespace platform::http {

namespace {

// The casts make bytes from 0x80 up fail the range check even where plain char is signed and would
// hold them as negatives.
bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Blanks of a header value: space and horizontal tab.
constexpr std::string_view kBlanks = " \t";

// Cuts the longest token off the front of s. An empty result leaves s unchanged, so callers test
// for emptiness to detect a missing token. The result views the same storage as s.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A quoted-string (the opening quote already checked) or a token.
bool ConsumeValue(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view tok = ConsumeToken(s);
    out.assign(tok);
    return !tok.empty();
  }
  out.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash makes the next character literal, so an escaped quote does not end the string:
    // "a\"b" yields a"b.
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
      continue;
    }
    // A bare line break fails the value; s has not been advanced at that point and out may hold a
    // partial value.
    if (c == '\r' || c == '\n') return false;
    out.push_back(c);
  }
  return false;  // no closing quote
}

bool MethodHasForm(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string_view base = Trim(value.substr(0, semi), kBlanks);
  // Keeps the leading semicolon, so the loop below can demand one before each parameter, the first
  // included.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);

  std::string_view b = base;
  std::string_view major = ConsumeToken(b);
  if (major.empty()) return Error::New("mime: no media type");
  // The slash is optional: a lone token such as form-data passes, which StartPart relies on for
  // Content-Disposition.
  if (!b.empty()) {
    if (b.front() != '/') return Error::New("mime: expected slash after first token");
    b.remove_prefix(1);
    std::string_view minor = ConsumeToken(b);
    if (minor.empty()) return Error::New("mime: expected token after slash");
    if (!b.empty()) return Error::New("mime: unexpected content after media subtype");
  }
  MediaType mt;
  mt.type = ToLower(base);
  for (;;) {
    rest = TrimLeft(rest, kBlanks);
    if (rest.empty()) break;
    if (rest.front() != ';') return Error::New("mime: invalid media parameter");
    rest.remove_prefix(1);
    rest = TrimLeft(rest, kBlanks);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    // An empty parameter, as in "a/b;;x=1", is skipped; the second semicolon stays for the next
    // round to consume.
    if (rest.front() == ';') continue;
    std::string_view name = ConsumeToken(rest);
    rest = TrimLeft(rest, kBlanks);
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return Error::New("mime: invalid media parameter");
    }
    rest.remove_prefix(1);
    rest = TrimLeft(rest, kBlanks);
    std::string v;
    if (!ConsumeValue(rest, v)) return Error::New("mime: invalid media parameter");
    std::string key = ToLower(name);
    // Keys are compared in lower case, so "Name=a; name=b" counts as a duplicate. Values keep
    // their case.
    if (mt.params.count(key)) return Error::New("mime: duplicate parameter name");
    mt.params.emplace(std::move(key), std::move(v));
  }
  return mt;
}

// The delimiter includes the line break before the dashes, so that break never ends up in a part's
// value. For boundary "abc" it is 7 bytes long. A bad boundary is stored in err_ and surfaces from
// the first Feed or Finish.
MultipartParser::MultipartParser(std::string boundary, size_t max_memory)
    : delimiter_("\r\n--" + boundary), max_memory_(max_memory) {
  if (boundary.empty()) {
    err_ = Error::New("multipart: empty boundary");
  } else if (boundary.size() > kMaxBoundaryBytes) {
    err_ = Error::New("multipart: boundary longer than " + std::to_string(kMaxBoundaryBytes) +
                      " bytes");
  }
}

Error MultipartParser::Feed(std::string_view data) {
  // Errors are sticky, and bytes after the closing boundary are ignored.
  if (err_ || state_ == State::kDone) return err_;
  // Parse the piece in place when nothing is pending, so that a body fed whole
  // is not copied; only an unfinished tail is kept between pieces.
  const bool buffered = !buf_.empty();
  // in_ views either buf_ or the caller's data, so buf_ must not change while Step runs, and in_
  // is reset before returning.
  if (buffered) {
    buf_.append(data);
    in_ = buf_;
  } else {
    in_ = data;
  }
  pos_ = 0;
  // A step without progress needs more input, though it may still have advanced pos_ past bytes
  // that are finished with.
  for (bool progressed = true; progressed && !err_ && state_ != State::kDone;) {
    progressed = false;
    err_ = Step(progressed);
  }
  if (err_ || state_ == State::kDone) {
    std::string().swap(buf_);
  } else if (buffered) {
    buf_.erase(0, pos_);
  } else {
    buf_.assign(in_.substr(pos_));
  }
  in_ = std::string_view();
  return err_;
}

// The total runs over the whole body and is never lowered between parts. Callers charge bytes here
// before storing them.
Error MultipartParser::Keep(size_t n) {
  kept_ += n;
  if (kept_ > max_memory_) return Error::New("multipart: message too large");
  return Error();
}

Error MultipartParser::StartPart(std::string_view headers) {
  part_is_file_ = false;
  part_named_ = false;
  part_name_.clear();
  part_value_.clear();
  bool disposition_seen = false;
  while (!headers.empty()) {
    size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error::New("multipart: malformed part header");
    if (ToLower(Trim(line.substr(0, colon), kBlanks)) != "content-disposition") continue;
    // Two dispositions could name the part twice: which one holds is a guess.
    if (disposition_seen) {
      return Error::New("multipart: more than one Content-Disposition in a part");
    }
    disposition_seen = true;
    Result<MediaType> cd = ParseMediaType(line.substr(colon + 1));
    // disposition_seen is already set, so a second disposition still fails even after an
    // unreadable one.
    if (!cd.ok()) continue;  // an unreadable disposition leaves the part nameless
    if (cd->type != "form-data") continue;
    if (auto it = cd->params.find("name"); it != cd->params.end()) {
      part_named_ = true;
      part_name_ = it->second;
    }
    // The mere presence of filename makes the part a file, even with an empty value; its content
    // is then not kept.
    if (cd->params.count("filename")) part_is_file_ = true;
  }
  if (part_is_file_) ++file_parts_;
  if (part_named_ && !part_is_file_) return Keep(part_name_.size());
  return Error();
}

Error MultipartParser::Step(bool& progressed) {
  const size_t dlen = delimiter_.size();
  std::string_view rest = in_.substr(pos_);
  switch (state_) {
    case State::kPreamble: {
      // The first boundary may open the body without a line break before it.
      if (!opening_checked_) {
        std::string_view first = std::string_view(delimiter_).substr(2);
        // Covers an empty rest too. With boundary "abc", a first piece of "--a" stays buffered
        // until more bytes settle it.
        if (rest.size() < first.size() && first.starts_with(rest)) return Error();  // undecided
        opening_checked_ = true;
        if (rest.starts_with(first)) {
          pos_ += first.size();
          state_ = State::kAfterBoundary;
          progressed = true;
          return Error();
        }
      }
      size_t p = rest.find(delimiter_);
      if (p == std::string_view::npos) {
        // The last dlen - 1 bytes could begin a delimiter that the next piece completes, so they
        // are held back.
        if (rest.size() >= dlen) pos_ += rest.size() - (dlen - 1);
        return Error();
      }
      pos_ += p + dlen;
      state_ = State::kAfterBoundary;
      progressed = true;
      return Error();
    }
    case State::kAfterBoundary: {
      // Only the two bytes right after the boundary can mark the end. The flag remembers that they
      // were checked, because blanks consumed in an earlier piece move pos_ and later dashes would
      // otherwise look like a closing mark.
      if (!dashes_checked_) {
        if (rest.size() < 2) return Error();
        if (rest.starts_with("--")) {
          state_ = State::kDone;
          pos_ = in_.size();
          return Error();
        }
        dashes_checked_ = true;
      }
      // Blanks, then the line break: consumed as they come, so a line fed a
      // byte at a time is not searched again.
      for (;;) {
        if (pos_ == in_.size()) return Error();
        char c = in_[pos_];
        if (c == ' ' || c == '\t') {
          if (++padding_ > kMaxBoundaryPadding) {
            return Error::New("multipart: boundary line too long");
          }
          ++pos_;
          continue;
        }
        if (c == '\r') {
          // pos_ stays on the carriage return, so the pair is examined again with the next piece.
          if (pos_ + 1 == in_.size()) return Error();  // the line break may follow
          if (in_[pos_ + 1] != '\n') return Error::New("multipart: invalid boundary line");
          ++pos_;
          c = '\n';
        }
        if (c != '\n') return Error::New("multipart: invalid boundary line");
        ++pos_;
        break;
      }
      if (++parts_ > kMaxMultipartParts) {
        return Error::New("multipart: too many parts (limit " + std::to_string(kMaxMultipartParts) +
                          ")");
      }
      state_ = State::kHeaders;
      scanned_ = 0;
      progressed = true;
      return Error();
    }
    case State::kHeaders: {
      size_t end;
      size_t skip;
      // With no headers, the blank line follows directly: its first line break was consumed with
      // the boundary line, so the four-byte search would miss it.
      if (rest.starts_with("\r\n")) {
        end = 0;
        skip = 2;
      } else {
        // The blank line must begin within the allowed block; bytes already
        // searched in earlier pieces are not searched again.
        std::string_view window = rest.substr(0, kMaxPartHeaderBytes + 2);
        // Steps back 3 bytes because the four-byte separator may straddle two pieces: with
        // scanned_ at 10 the search resumes at 7. This holds because pos_ does not move until the
        // block is complete.
        end = window.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
        if (end == std::string_view::npos) {
          if (window.size() == kMaxPartHeaderBytes + 2) {
            return Error::New("multipart: part headers too large (limit " +
                              std::to_string(kMaxPartHeaderBytes) + " bytes)");
          }
          scanned_ = window.size();
          return Error();
        }
        skip = end + 4;
      }
      std::string_view block = rest.substr(0, end);
      // Counts line breaks plus one, as the block excludes the break that ends its last header.
      size_t lines = block.empty() ? 0 : 1;
      for (size_t i = block.find("\r\n"); i != std::string_view::npos;
           i = block.find("\r\n", i + 2)) {
        ++lines;
      }
      if (lines > kMaxPartHeaders) {
        return Error::New("multipart: too many headers in a part (limit " +
                          std::to_string(kMaxPartHeaders) + ")");
      }
      // Headers are charged for file and nameless parts as well, plus 2 bytes for the final line
      // break.
      if (Error e = Keep(block.empty() ? 0 : block.size() + 2)) return e;
      if (Error e = StartPart(block)) return e;
      pos_ += skip;
      state_ = State::kBody;
      progressed = true;
      return Error();
    }
    case State::kBody: {
      // Other parts are still scanned for their end, but their bytes are dropped and not charged.
      const bool keep = part_named_ && !part_is_file_;
      size_t p = rest.find(delimiter_);
      // Without a delimiter, all but the last dlen - 1 bytes are taken. With a 7-byte delimiter,
      // "hello\r\n-" gives up "he" and keeps 6 bytes; once "-abc" arrives, the delimiter is found
      // at 3 and "llo" completes the value.
      size_t take =
          p != std::string_view::npos ? p : (rest.size() >= dlen ? rest.size() - (dlen - 1) : 0);
      if (take > 0 && keep) {
        if (Error e = Keep(take)) return e;
        part_value_.append(rest.substr(0, take));
      }
      if (p == std::string_view::npos) {
        pos_ += take;
        return Error();
      }
      if (keep) values_.Add(std::move(part_name_), std::move(part_value_));
      part_name_ = std::string();
      part_value_ = std::string();
      pos_ += p + dlen;
      state_ = State::kAfterBoundary;
      // Each boundary needs a fresh dash check and padding count.
      dashes_checked_ = false;
      padding_ = 0;
      progressed = true;
      return Error();
    }
    case State::kDone:
      return Error();
  }
  return Error();
}

// Succeeds only once the closing boundary was seen. The values are moved out, so call it once.
Result<Values> MultipartParser::Finish() {
  if (err_) return err_;
  if (state_ != State::kDone) return Error::New("multipart: NextPart: EOF");
  return std::move(values_);
}

Result<Values> ParseMultipart(std::string_view body, std::string_view boundary) {
  MultipartParser p{std::string(boundary)};
  if (Error e = p.Feed(body)) return e;
  return p.Finish();
}

asio::awaitable<Result<Values>> ReadForm(Request& req) {
  Values query;
  if (Error e = ParseQuery(req.raw_query, query)) co_return e;

  std::string ct = req.headers.Get("Content-Type");
  std::optional<MediaType> mt;
  if (!ct.empty()) {
    Result<MediaType> parsed = ParseMediaType(ct);
    if (parsed.ok()) {
      // A malformed Content-Type fails only methods that carry a form; for others the query alone
      // is returned.
      mt = std::move(*parsed);
    } else if (MethodHasForm(req.method)) {
      co_return parsed.error();
    }
  }
  if (!mt) co_return query;

  if (mt->type == "application/x-www-form-urlencoded" && MethodHasForm(req.method)) {
    // The extra byte tells a body of exactly kMaxFormBytes, which passes, from a longer one.
    Result<std::string> body = co_await ReadAll(*req.body, kMaxFormBytes + 1);
    if (!body.ok()) co_return body.error();
    if (body->size() > kMaxFormBytes) co_return Error::New("http: POST too large");
    Values form;
    if (Error e = ParseQuery(*body, form)) co_return e;
    form.Append(std::move(query));  // body values come first
    co_return form;
  }
  // Unlike the URL-encoded branch, this one applies whatever the method.
  if (mt->type == "multipart/form-data") {
    auto it = mt->params.find("boundary");
    if (it == mt->params.end() || it->second.empty()) {
      co_return Error::New("no multipart boundary param in Content-Type");
    }
    MultipartParser parser(it->second);
    // On the heap: an array here would be part of this coroutine's frame,
    // which every request allocates, form or not.
    constexpr size_t kChunk = 32 * 1024;
    auto chunk = std::make_unique<char[]>(kChunk);
    for (;;) {
      Result<size_t> n = co_await req.body->Read(std::span<char>(chunk.get(), kChunk));
      if (!n.ok()) co_return n.error();
      // Reading goes on to the end of the body even after the closing boundary, as Feed then just
      // ignores the data.
      if (*n == 0) break;
      if (Error e = parser.Feed(std::string_view(chunk.get(), *n))) co_return e;
    }
    Result<Values> fields = parser.Finish();
    if (!fields.ok()) co_return fields.error();
    // Here query values come before body values, the reverse of the URL-encoded branch.
    query.Append(std::move(fields).value());  // moved, not copied: values may be large
    co_return query;
  }
  // For other types the body is left unread.
  co_return query;
}

}  // namespace platform::http
