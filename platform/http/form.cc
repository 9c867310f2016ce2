#include "platform/http/form.h"

#include <algorithm>

namespace platform::http {

namespace {

bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out.push_back(c);
  }
  return false;  // no closing quote
}

bool MethodHasForm(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

void AppendAll(Values& into, const Values& from) {
  for (const auto& [k, vs] : from.map()) {
    for (const auto& v : vs) into.Add(k, v);
  }
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string_view base = Trim(value.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);

  std::string_view b = base;
  std::string_view major = ConsumeToken(b);
  if (major.empty()) return Error::New("mime: no media type");
  if (!b.empty()) {
    if (b.front() != '/') return Error::New("mime: expected slash after first token");
    b.remove_prefix(1);
    std::string_view minor = ConsumeToken(b);
    if (minor.empty()) return Error::New("mime: expected token after slash");
    if (!b.empty()) return Error::New("mime: unexpected content after media subtype");
  }
  MediaType mt;
  mt.type = Lower(base);
  for (;;) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Error::New("mime: invalid media parameter");
    rest.remove_prefix(1);
    rest = TrimLeft(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    if (rest.front() == ';') continue;
    std::string_view name = ConsumeToken(rest);
    rest = TrimLeft(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return Error::New("mime: invalid media parameter");
    }
    rest.remove_prefix(1);
    rest = TrimLeft(rest);
    std::string v;
    if (!ConsumeValue(rest, v)) return Error::New("mime: invalid media parameter");
    std::string key = Lower(name);
    if (mt.params.count(key)) return Error::New("mime: duplicate parameter name");
    mt.params.emplace(std::move(key), std::move(v));
  }
  return mt;
}

MultipartParser::MultipartParser(std::string boundary, size_t max_memory)
    : delimiter_("\r\n--" + boundary), max_memory_(max_memory) {
  // The first boundary may open the body: seen as if a line break preceded it.
  buf_ = "\r\n";
}

Error MultipartParser::Feed(std::string_view data) {
  if (err_) return err_;
  if (state_ == State::kDone) return Error();
  buf_.append(data);
  for (bool progressed = true; progressed && !err_;) {
    progressed = false;
    err_ = Step(progressed);
  }
  return err_;
}

Error MultipartParser::StartPart(std::string_view headers) {
  part_is_file_ = false;
  part_named_ = false;
  part_name_.clear();
  part_value_.clear();
  while (!headers.empty()) {
    size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error::New("multipart: malformed part header");
    if (Lower(Trim(line.substr(0, colon))) != "content-disposition") continue;
    Result<MediaType> cd = ParseMediaType(line.substr(colon + 1));
    if (!cd.ok()) continue;  // an unreadable disposition leaves the part nameless
    if (cd->type != "form-data") continue;
    if (auto it = cd->params.find("name"); it != cd->params.end()) {
      part_named_ = true;
      part_name_ = it->second;
    }
    if (cd->params.count("filename")) part_is_file_ = true;
  }
  if (part_is_file_) ++file_parts_;
  return Error();
}

Error MultipartParser::Step(bool& progressed) {
  const size_t dlen = delimiter_.size();
  switch (state_) {
    case State::kPreamble: {
      size_t p = buf_.find(delimiter_);
      if (p == std::string::npos) {
        if (buf_.size() >= dlen) buf_.erase(0, buf_.size() - (dlen - 1));
        return Error();
      }
      buf_.erase(0, p + dlen);
      state_ = State::kAfterBoundary;
      progressed = true;
      return Error();
    }
    case State::kAfterBoundary: {
      if (buf_.size() < 2) return Error();
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::kDone;
        buf_.clear();
        return Error();
      }
      size_t eol = buf_.find('\n');
      if (eol == std::string::npos) {
        if (buf_.size() > 1024) return Error::New("multipart: boundary line too long");
        return Error();
      }
      std::string_view line(buf_.data(), eol);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!Trim(line).empty()) return Error::New("multipart: invalid boundary line");
      buf_.erase(0, eol + 1);
      state_ = State::kHeaders;
      progressed = true;
      return Error();
    }
    case State::kHeaders: {
      size_t end;
      size_t skip;
      if (buf_.compare(0, 2, "\r\n") == 0) {
        end = 0;
        skip = 2;
      } else {
        end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buf_.size() > 64 * 1024) return Error::New("multipart: part headers too large");
          return Error();
        }
        skip = end + 4;
      }
      if (Error e = StartPart(std::string_view(buf_.data(), end))) return e;
      buf_.erase(0, skip);
      state_ = State::kBody;
      progressed = true;
      return Error();
    }
    case State::kBody: {
      size_t p = buf_.find(delimiter_);
      size_t take =
          p != std::string::npos ? p : (buf_.size() >= dlen ? buf_.size() - (dlen - 1) : 0);
      if (take > 0 && !part_is_file_ && part_named_) {
        kept_ += take;
        if (kept_ > max_memory_) return Error::New("multipart: message too large");
        part_value_.append(buf_, 0, take);
      }
      if (p == std::string::npos) {
        buf_.erase(0, take);
        return Error();
      }
      if (!part_is_file_ && part_named_) values_.Add(part_name_, std::move(part_value_));
      part_value_.clear();
      buf_.erase(0, p + dlen);
      state_ = State::kAfterBoundary;
      progressed = true;
      return Error();
    }
    case State::kDone:
      buf_.clear();
      return Error();
  }
  return Error();
}

Result<Values> MultipartParser::Finish() {
  if (err_) return err_;
  if (state_ != State::kDone) return Error::New("multipart: NextPart: EOF");
  return values_;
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
      mt = std::move(*parsed);
    } else if (MethodHasForm(req.method)) {
      co_return parsed.error();
    }
  }
  if (!mt) co_return query;

  if (mt->type == "application/x-www-form-urlencoded" && MethodHasForm(req.method)) {
    Result<std::string> body = co_await ReadAll(*req.body, kMaxFormBytes + 1);
    if (!body.ok()) co_return body.error();
    if (body->size() > kMaxFormBytes) co_return Error::New("http: POST too large");
    Values form;
    if (Error e = ParseQuery(*body, form)) co_return e;
    AppendAll(form, query);  // body values come first
    co_return form;
  }
  if (mt->type == "multipart/form-data") {
    auto it = mt->params.find("boundary");
    if (it == mt->params.end() || it->second.empty()) {
      co_return Error::New("no multipart boundary param in Content-Type");
    }
    MultipartParser parser(it->second);
    char chunk[32 * 1024];
    for (;;) {
      Result<size_t> n = co_await req.body->Read(std::span<char>(chunk, sizeof chunk));
      if (!n.ok()) co_return n.error();
      if (*n == 0) break;
      if (Error e = parser.Feed(std::string_view(chunk, *n))) co_return e;
    }
    Result<Values> fields = parser.Finish();
    if (!fields.ok()) co_return fields.error();
    Values all = query;
    AppendAll(all, *fields);
    co_return all;
  }
  co_return query;
}

}  // namespace platform::http
