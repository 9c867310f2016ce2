/*
 * Reduces JSON from the Kubernetes API to plain structs. DecodeWatchEvent splits a watch line into
 * its type and its object, and DecodeEndpoints turns such an object into an Endpoints, whose
 * ReadyIps and FirstPort then answer from the decoded fields. Decoding is strict about the outer
 * shape and the kind but lenient inside: a part that is missing or of the wrong type is left
 * empty, set to 0 or skipped, so one bad entry does not lose the rest.
 */
#include "platform/kube/endpoints.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <unordered_set>

#include "platform/json/reader.h"

namespace platform::kube {
namespace {

// Bound of each piece of text a log record quotes from outside input.
constexpr size_t kMaxQuoted = 64;

// Counts bytes: a name of 70 becomes its first 64 and three dots, 67 in all.
std::string Bounded(std::string_view s) {
  if (s.size() <= kMaxQuoted) return std::string(s);
  return std::string(s.substr(0, kMaxQuoted)) + "...";
}

// Null stands for both a missing member and one that is not a string. The pointer leads into `v`
// and is good as long as `v` is unchanged.
const std::string* StringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? &m->text() : nullptr;
}

bool IsIpLiteral(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN || s.find('\0') != std::string::npos) return false;
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A port number as the API writes it: a JSON integer 1..65535.
int PortOf(const json::Value& entry) {
  const json::Value* p = entry.is_object() ? entry.Find("port") : nullptr;
  if (p == nullptr || !p->is_number()) return 0;
  const std::string& t = p->text();
  // Five digits at most keep `n` at or below 99999, so the sum cannot overflow before the range
  // test.
  if (t.empty() || t.size() > 5) return 0;
  int n = 0;
  for (char c : t) {
    // Refuses signs, fractions and exponents, so "80.0" and "8e1" give 0 although their values are
    // whole.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535 ? n : 0;
}

}  // namespace

// Serves both the line that breaks the limit and later calls on the spent reader, so they report
// the same text.
Error LineReader::TooLong() {
  return Error::New(fmt::format("watch line longer than {} bytes", max_line_));
}

std::vector<std::string> Endpoints::ReadyIps() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const Subset& s : subsets) {
    for (const std::string& ip : s.ready_ips) {
      // The set decides what is new and the vector keeps the order: {a, b} and {b, c} give a, b,
      // c. Texts are compared, so two spellings of one IPv6 address both stay.
      if (seen.insert(ip).second) out.push_back(ip);
    }
  }
  return out;
}

Result<int> Endpoints::FirstPort() const {
  std::string what = fmt::format("endpoints {}/{}", Bounded(namespace_), Bounded(name));
  if (subsets.empty()) return Error::New(what + " has no subsets");
  if (subsets[0].ports.empty()) return Error::New(what + " has no ports in its first subset");
  // 0 is what DecodeEndpoints stores for an unusable port. A valid second port is not tried in its
  // place.
  if (subsets[0].ports[0] == 0) {
    return Error::New(what + " has no valid port in its first port entry");
  }
  return subsets[0].ports[0];
}

std::string Describe(const json::Value& object) {
  // A non-object has no members to look up, so its type name is the whole description.
  if (!object.is_object()) return json::TypeName(object.type());
  const std::string* kind = StringMember(object, "kind");
  const json::Value* meta = object.Find("metadata");
  const std::string* name =
      meta != nullptr && meta->is_object() ? StringMember(*meta, "name") : nullptr;
  return fmt::format("{}/{}", kind != nullptr ? Bounded(*kind) : "<no kind>",
                     name != nullptr ? Bounded(*name) : "<no name>");
}

bool IsEndpointsObject(const json::Value& v) {
  if (!v.is_object()) return false;
  const json::Value* kind = v.Find("kind");
  // A missing kind is accepted, but one that is present and not a string is refused.
  return kind == nullptr || (kind->is_string() && kind->text() == "Endpoints");
}

Result<Endpoints> DecodeEndpoints(const json::Value& v) {
  if (!IsEndpointsObject(v)) return Error::New(fmt::format(kNotEndpointsFormat, Describe(v)));
  Endpoints e;
  if (const std::string* kind = StringMember(v, "kind")) e.kind = *kind;
  if (const json::Value* meta = v.Find("metadata"); meta != nullptr && meta->is_object()) {
    if (const std::string* s = StringMember(*meta, "name")) e.name = *s;
    if (const std::string* s = StringMember(*meta, "namespace")) e.namespace_ = *s;
    if (const std::string* s = StringMember(*meta, "resourceVersion")) e.resource_version = *s;
  }
  const json::Value* subsets = v.Find("subsets");
  // Still a success: an object without subsets decodes to an empty list, and it is FirstPort that
  // treats this as an error.
  if (subsets == nullptr || !subsets->is_array()) return e;
  for (const json::Value& sv : subsets->array()) {
    if (!sv.is_object()) continue;
    Endpoints::Subset s;
    if (const json::Value* addrs = sv.Find("addresses"); addrs != nullptr && addrs->is_array()) {
      for (const json::Value& a : addrs->array()) {
        const std::string* ip = a.is_object() ? StringMember(a, "ip") : nullptr;
        // A bad address is skipped while the rest of the subset is kept.
        if (ip != nullptr && IsIpLiteral(*ip)) s.ready_ips.push_back(*ip);
      }
    }
    if (const json::Value* ports = sv.Find("ports"); ports != nullptr && ports->is_array()) {
      // Every entry adds a number, even a bad one, so positions match the source and the first
      // port stays the first.
      for (const json::Value& p : ports->array()) s.ports.push_back(PortOf(p));
    }
    // Added even when both lists are empty. A subset without ready addresses keeps its ports, so
    // FirstPort can still answer from it.
    e.subsets.push_back(std::move(s));
  }
  return e;
}

Result<Endpoints> DecodeEndpoints(std::string_view json_text) {
  auto v = json::Parse(json_text);
  if (!v) return v.error();
  return DecodeEndpoints(*v);
}

Result<WatchEvent> DecodeWatchEvent(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Error::Wrap(v.error(), "watch event: " + v.error().Text());
  if (!v->is_object()) return Error::New("watch event: not a JSON object");
  const std::string* type = StringMember(*v, "type");
  if (type == nullptr) return Error::New("watch event: no \"type\"");
  // A non-const pointer into the parsed line, so the object can be moved out below instead of
  // copied.
  json::Value* object = v->Find("object");
  if (object == nullptr) return Error::New("watch event: no \"object\"");
  WatchEvent ev;
  ev.type = *type;
  ev.object = std::move(*object);
  return ev;
}

std::string StatusMessage(const json::Value& status) {
  if (!status.is_object()) return "";
  const std::string* m = StringMember(status, "message");
  if (m == nullptr) return "";
  constexpr size_t kMax = 512;
  // Longer messages are cut to 512 bytes plus three dots, 515 in all, which keeps error texts
  // short whatever the server sends.
  return m->size() <= kMax ? *m : m->substr(0, kMax) + "...";
}

}  // namespace platform::kube
