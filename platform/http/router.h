// Routes by method and cleaned path.
//
// A path pattern is made of "/"-separated segments; a segment ":name" matches
// exactly one non-empty segment and yields the parameter `name`; any other
// segment matches only itself (case-sensitive). A static segment wins over a
// parameter at the same place. Build a Router with Add, then call Find from
// any number of threads (Find never changes it).
//
// Errors: Add returns an Error for a malformed pattern or a route that
// conflicts with one already added under the same method.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"

namespace platform::http {

struct Route {
  std::string method;
  std::string path;  // the pattern as registered
  Handler handler;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  Error Add(Route route);

  enum class Outcome { kFound, kMethodNotAllowed, kNotFound };
  struct Match {
    Outcome outcome = Outcome::kNotFound;
    const Route* route = nullptr;  // kFound
    PathParams params;             // kFound
    std::string allow;             // kMethodNotAllowed: methods joined by ", "
  };
  // `path` must be cleaned already (CleanPath).
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  struct Tree;
  std::map<std::string, std::unique_ptr<Tree>> trees_;  // by method, sorted
};

}  // namespace platform::http
