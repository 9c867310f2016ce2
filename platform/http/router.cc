/*
 * Keeps one tree of path segments per method and looks requests up in it. Add checks a pattern and
 * walks or creates one node per segment, leaving the route on the last node. Find splits the path
 * the same way, searches the tree of the request's method, and tries the other methods only when
 * that fails, to tell a wrong method from an unknown path.
 */
#include "platform/http/router.h"

#include <boost/container/small_vector.hpp>

#include "platform/binding/bind.h"
#include "platform/http/url.h"

namespace platform::http {

namespace {

// Segments of a path, held inline for the usual few: a lookup allocates
// nothing for them.
using Segments = boost::container::small_vector<std::string_view, 8>;

// The segments are views into `path`, which must outlive them. "/a/b" gives "a" and "b", "/" gives
// none, so its route sits on the root node.
Segments Split(std::string_view path) {
  Segments segs;
  size_t i = 1;  // past the leading "/"
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (segs.size() == 1 && segs[0].empty()) segs.clear();  // "/"
  return segs;
}

}  // namespace

// All parameters at one place share the single `param` child, whatever their names: "/a/:x" and
// "/a/:y/b" both pass through it. That is why the names are kept where the route ends.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Route> route;          // set when a route ends here
  std::vector<std::string> param_names;  // names of the parameters along this route
};

struct Router::Tree {
  Node root;
};

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Error Router::Add(Route route) {
  const std::string& path = route.path;
  if (path.empty() || path[0] != '/') {
    return Error::New("route path must start with \"/\": " + binding::Quote(path));
  }
  if (CleanPath(path) != path) {
    return Error::New("route path is not clean: " + binding::Quote(path));
  }
  if (route.method.empty()) return Error::New("route method is empty for " + path);
  if (!route.handler) return Error::New("route has no handler: " + route.method + " " + path);

  auto& tree = trees_[route.method];
  if (!tree) tree = std::make_unique<Tree>();
  Node* node = &tree->root;
  std::vector<std::string> names;
  for (std::string_view seg : Split(path)) {
    if (!seg.empty() && seg[0] == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) return Error::New("empty parameter name in route " + path);
      for (const auto& n : names) {
        if (n == name) return Error::New("duplicate parameter " + name + " in route " + path);
      }
      names.push_back(name);
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) {
        it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  // Parameter names do not tell routes apart: "/a/:x" and "/a/:y" end on the same node and
  // conflict.
  if (node->route) {
    return Error::New("duplicated route: " + route.method + " " + path + " conflicts with " +
                      node->route->path);
  }
  node->param_names = std::move(names);
  node->route = std::make_unique<Route>(std::move(route));
  return Error();
}

namespace {

// Depth-first: static child before the parameter child, so "/a/b" wins over "/a/:x".
template <class NodeT>
const NodeT* Search(const NodeT* node, const Segments& segs, size_t i, Segments& values) {
  if (i == segs.size()) return node->route ? node : nullptr;
  std::string_view seg = segs[i];
  if (seg.empty()) return nullptr;
  if (auto it = node->statics.find(seg); it != node->statics.end()) {
    if (const NodeT* found = Search(it->second.get(), segs, i + 1, values)) return found;
  }
  if (node->param) {
    values.push_back(seg);
    if (const NodeT* found = Search(node->param.get(), segs, i + 1, values)) return found;
    values.pop_back();
  }
  return nullptr;
}

}  // namespace

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  Segments segs = Split(path);
  Segments values;
  auto it = trees_.find(std::string(method));
  if (it != trees_.end()) {
    if (const Node* node = Search(&it->second->root, segs, 0, values)) {
      m.outcome = Outcome::kFound;
      m.route = node->route.get();
      // Values and names were both gathered from the root down, so equal positions belong
      // together.
      for (size_t i = 0; i < values.size() && i < node->param_names.size(); ++i) {
        m.params.emplace_back(node->param_names[i], std::string(values[i]));
      }
      return m;
    }
  }
  for (const auto& [other, tree] : trees_) {
    if (other == method) continue;
    // A search that succeeded for an earlier method leaves its values behind.
    values.clear();
    if (Search(&tree->root, segs, 0, values)) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += other;
    }
  }
  m.outcome = m.allow.empty() ? Outcome::kNotFound : Outcome::kMethodNotAllowed;
  return m;
}

}  // namespace platform::http
