#include "platform/http/bind_request.h"

#include <algorithm>
#include <optional>
#include <span>

#include "platform/binding/bind.h"
#include "platform/http/body.h"
#include "platform/http/form.h"
#include "platform/http/url.h"
#include "platform/json/value.h"

namespace platform::http {

namespace {

using binding::Binder;
using binding::SourceNeeds;
using json::Keep;
using json::ObjectBuilder;
using json::Value;

// Each source's object holds only the keys some field of the record can
// read, and is built in time linear in the number of keys: a request may
// carry many thousands of distinct names.

Value PathObject(const Request& req, const SourceNeeds& needs) {
  ObjectBuilder obj;
  for (const auto& [k, v] : req.params) {
    if (needs.ForKey(k) != Keep::kNothing) obj.Set(k, Value::String(v));
  }
  return obj.Take();
}

Value FormObject(const Values& values, const SourceNeeds& needs) {
  ObjectBuilder obj;
  for (const auto& [k, vs] : values.map()) {
    if (needs.ForKey(k) == Keep::kNothing) continue;
    if (!vs.empty() && !vs.front().empty()) obj.Set(k, Value::String(vs.front()));
  }
  return obj.Take();
}

Value HeaderObject(const Request& req, const SourceNeeds& needs) {
  // Field names are already in canonical form; several fields of one name
  // become a list, at the place of the first.
  ObjectBuilder obj;
  for (const auto& [name, value] : req.headers.fields()) {
    if (needs.ForKey(name) == Keep::kNothing) continue;
    Value* seen = obj.Find(name);
    if (seen == nullptr) {
      obj.Set(name, Value::String(value));
    } else if (seen->is_string()) {
      Value list = Value::MakeArray();
      list.array().push_back(std::move(*seen));
      list.array().push_back(Value::String(value));
      *seen = std::move(list);
    } else {
      seen->array().push_back(Value::String(value));
    }
  }
  return obj.Take();
}

// Binds one source, building its object only when some field reads it. A
// source no field reads binds the same whatever it holds, and with nothing
// to do (every field is skipped or "-"): the walk is left out.
template <class Build>
Error BindSource(Binder binder, const binding::RecordInfo& info, void* record, Build build) {
  const SourceNeeds& needs = binding::NeedsOf(binder, info);
  if (!needs.reads) return Error();
  return binding::Bind(binder, build(needs), info, record);
}

// The body, read into one buffer sized from Content-Length, so that it costs
// its size once rather than the steps of a growing buffer.
boost::asio::awaitable<Result<std::string>> ReadJsonBody(Request& req) {
  std::string out;
  size_t limit = kMaxJsonBodyBytes;
  out.reserve(std::min<size_t>(static_cast<size_t>(req.content_length), limit));
  char chunk[16 * 1024];
  while (out.size() < limit) {
    size_t want = std::min(sizeof chunk, limit - out.size());
    Result<size_t> n = co_await req.body->Read(std::span<char>(chunk, want));
    if (!n.ok()) co_return n.error();
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  co_return out;
}

bool HasJsonBody(const Request& req) {
  return req.content_length > 0 &&
         req.headers.Get("Content-Type").find("application/json") != std::string::npos;
}

// The steps up to the header fields, with the form (or the query) already
// read.
Error BindUpToHeaders(Request& req, const binding::RecordInfo& info, void* record,
                      const Values& form) {
  if (Error err = BindSource(Binder::kForm, info, record,
                             [&](const SourceNeeds& n) { return FormObject(form, n); })) {
    return err;
  }
  return BindSource(Binder::kHeader, info, record,
                    [&](const SourceNeeds& n) { return HeaderObject(req, n); });
}

Error BindPath(Request& req, const binding::RecordInfo& info, void* record) {
  return BindSource(Binder::kPath, info, record,
                    [&](const SourceNeeds& n) { return PathObject(req, n); });
}

}  // namespace

std::optional<Error> BindRequestWithoutBody(Request& req, const binding::RecordInfo& info,
                                            void* record) {
  if (req.headers.Has("Content-Type")) return std::nullopt;
  if (Error err = BindPath(req, info, record)) return err;
  // Without a content type only the query can hold values; it is parsed even
  // when no field reads it: a bad one fails the request.
  Values query;
  if (Error e = ParseQuery(req.raw_query, query)) return e;
  if (Error err = BindUpToHeaders(req, info, record, query)) return err;
  // No JSON body without a content type: the JSON fields bind from an empty
  // object, so required ones fail.
  return BindSource(Binder::kJsonBody, info, record,
                    [](const SourceNeeds&) { return Value::MakeObject(); });
}

boost::asio::awaitable<Error> BindRequest(Request& req, const binding::RecordInfo& info,
                                          void* record) {
  if (std::optional<Error> done = BindRequestWithoutBody(req, info, record)) {
    co_return std::move(*done);
  }
  if (Error err = BindPath(req, info, record)) co_return err;

  // The query and form are parsed even when no field reads them: a bad one
  // fails the request.
  Result<Values> form = co_await ReadForm(req);
  if (!form.ok()) co_return form.error();
  if (Error err = BindUpToHeaders(req, info, record, *form)) co_return err;

  Value body = Value::MakeObject();
  if (HasJsonBody(req)) {
    Result<std::string> text = co_await ReadJsonBody(req);
    if (!text.ok()) co_return text.error();
    Result<Value> decoded = binding::DecodeJsonBody(*text, info);
    if (!decoded.ok()) co_return decoded.error();
    body = std::move(decoded).value();
  }
  co_return binding::Bind(Binder::kJsonBody, body, info, record);
}

}  // namespace platform::http
