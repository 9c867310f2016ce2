// The process-wide table of call breakers, and the names calls go by.
#include <map>
#include <shared_mutex>

#include "platform/rpc/call.h"

namespace platform::rpc {

resilience::Breaker& CallBreaker(const std::string& name) {
  // Breakers are never removed, so a reference stays valid after the lock.
  static std::shared_mutex mu;
  static std::map<std::string, std::unique_ptr<resilience::Breaker>, std::less<>> table;
  {
    std::shared_lock<std::shared_mutex> read(mu);
    auto it = table.find(name);
    if (it != table.end()) return *it->second;
  }
  std::unique_lock<std::shared_mutex> write(mu);
  auto& slot = table[name];  // a second look: a concurrent first call may have made it
  if (!slot) slot = std::make_unique<resilience::Breaker>(name);
  return *slot;
}

std::string CleanLexicalPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string CallName(std::string_view target, std::string_view method) {
  std::string joined;
  joined.reserve(target.size() + method.size() + 1);
  joined.append(target).append("/").append(method);
  return CleanLexicalPath(joined);
}

bool SplitExactHostPort(std::string_view target, std::string& host, std::string& port) {
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = target.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    // "[v6]:port": the bracket must close right before the colon.
    if (h.back() != ']' || h.size() < 2) return false;
    h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    return false;  // a scheme, a path or a bare IPv6 address
  }
  std::string_view p = target.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  host.assign(h);
  port.assign(p);
  return true;
}

}  // namespace platform::rpc
