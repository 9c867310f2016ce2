#include "platform/http/bind_request.h"

#include <algorithm>

#include "platform/binding/bind.h"
#include "platform/http/body.h"
#include "platform/http/form.h"
#include "platform/json/value.h"

namespace platform::http {

namespace {

using json::Value;

Value PathObject(const Request& req) {
  Value obj = Value::MakeObject();
  for (const auto& [k, v] : req.params) obj.Set(k, Value::String(v));
  return obj;
}

Value FormObject(const Values& values) {
  Value obj = Value::MakeObject();
  for (const auto& [k, vs] : values.map()) {
    if (!vs.empty() && !vs.front().empty()) obj.Set(k, Value::String(vs.front()));
  }
  return obj;
}

Value HeaderObject(const Request& req) {
  // Field names are already in canonical form; several fields of one name
  // become a list.
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  for (const auto& field : req.headers.fields()) {
    // Plain references: clang 14 cannot capture structured bindings.
    const std::string& name = field.first;
    const std::string& value = field.second;
    auto it = std::find_if(grouped.begin(), grouped.end(),
                           [&](const auto& g) { return g.first == name; });
    if (it == grouped.end()) {
      grouped.push_back({name, {value}});
    } else {
      it->second.push_back(value);
    }
  }
  Value obj = Value::MakeObject();
  for (auto& [name, values] : grouped) {
    if (values.size() == 1) {
      obj.Set(name, Value::String(std::move(values.front())));
    } else {
      Value list = Value::MakeArray();
      for (auto& v : values) list.array().push_back(Value::String(std::move(v)));
      obj.Set(name, std::move(list));
    }
  }
  return obj;
}

bool HasJsonBody(const Request& req) {
  return req.content_length > 0 &&
         req.headers.Get("Content-Type").find("application/json") != std::string::npos;
}

}  // namespace

boost::asio::awaitable<Error> BindRequest(Request& req, const binding::RecordInfo& info,
                                          void* record) {
  if (Error err = binding::Bind(binding::Binder::kPath, PathObject(req), info, record)) {
    co_return err;
  }

  Result<Values> form = co_await ReadForm(req);
  if (!form.ok()) co_return form.error();
  if (Error err = binding::Bind(binding::Binder::kForm, FormObject(*form), info, record)) {
    co_return err;
  }

  if (Error err = binding::Bind(binding::Binder::kHeader, HeaderObject(req), info, record)) {
    co_return err;
  }

  Value body = Value::MakeObject();
  if (HasJsonBody(req)) {
    Result<std::string> text = co_await ReadAll(*req.body, kMaxJsonBodyBytes);
    if (!text.ok()) co_return text.error();
    Result<Value> decoded = binding::DecodeJsonText(*text);
    if (!decoded.ok()) co_return decoded.error();
    body = std::move(decoded).value();
  }
  co_return binding::Bind(binding::Binder::kJsonBody, body, info, record);
}

}  // namespace platform::http
