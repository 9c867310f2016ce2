/*
 * Checks how the router stores routes and matches a method and path against them. Both tests start
 * from the same set of routes, in which fixed segments and parameters overlap on purpose. Lookups
 * must tell an unknown path from a known path under another method, and additions must refuse
 * malformed or conflicting routes with an exact message.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// A handler that does nothing. It still has to be a real one, since Add refuses an empty Handler.
Handler Noop() {
  return [](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; };
}

Router ServiceRoutes() {
  Router r;
  // "/a/:x/c" is added before "/a/b/c", so a match on the fixed path cannot come from the order of
  // adding.
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/add-actions"},
           {"GET", "/from/:name"},
           {"GET", "/get-actions"},
           {"POST", "/get-actions-by-conditions"},
           {"GET", "/get-actions-by-ip"},
           {"PUT", "/get-actions-by-ip"},
           {"GET", "/a/:x/c"},
           {"GET", "/a/b/c"},
           {"GET", "/a/:x/d"},
           {"GET", "/"},
       }) {
    EXPECT_FALSE(r.Add(Route{m, p, Noop()}));
  }
  return r;
}

TEST(RouterTest, Find) {
  Router r = ServiceRoutes();
  using O = Router::Outcome;
  struct Row {
    std::string method, path;
    O outcome;
    std::string route;  // kFound
    PathParams params;
    std::string allow;
  };
  // "/a/b/d" fits the fixed segment "b" at first, but only "c" follows there, so the search must
  // go back and take "/a/:x/d" with x = "b". Parameter values keep their case. HEAD is not
  // answered by a GET route, and the allowed methods are listed as "GET, PUT".
  for (const Row& row : std::vector<Row>{
           {"GET", "/get-actions", O::kFound, "/get-actions", {}, ""},
           {"GET", "/from/you", O::kFound, "/from/:name", {{"name", "you"}}, ""},
           {"GET", "/from/You", O::kFound, "/from/:name", {{"name", "You"}}, ""},
           {"GET", "/from", O::kNotFound, "", {}, ""},
           {"GET", "/from/you/x", O::kNotFound, "", {}, ""},
           {"GET", "/Get-Actions", O::kNotFound, "", {}, ""},
           {"GET", "/add-actions", O::kMethodNotAllowed, "", {}, "POST"},
           {"HEAD", "/get-actions", O::kMethodNotAllowed, "", {}, "GET"},
           {"POST", "/from/me", O::kMethodNotAllowed, "", {}, "GET"},
           {"DELETE", "/get-actions-by-ip", O::kMethodNotAllowed, "", {}, "GET, PUT"},
           {"GET", "/a/b/c", O::kFound, "/a/b/c", {}, ""},
           {"GET", "/a/b/d", O::kFound, "/a/:x/d", {{"x", "b"}}, ""},
           {"GET", "/a/z/c", O::kFound, "/a/:x/c", {{"x", "z"}}, ""},
           {"GET", "/a/z/e", O::kNotFound, "", {}, ""},
           {"GET", "/", O::kFound, "/", {}, ""},
           {"POST", "/", O::kMethodNotAllowed, "", {}, "GET"},
       }) {
    SCOPED_TRACE(row.method + " " + row.path);
    Router::Match m = r.Find(row.method, row.path);
    EXPECT_EQ(m.outcome, row.outcome);
    if (row.outcome == O::kFound) {
      ASSERT_TRUE(m.route);
      EXPECT_EQ(m.route->path, row.route);
      EXPECT_EQ(m.params, row.params);
    }
    // Checked for every outcome: the list must be empty unless the method was the problem.
    EXPECT_EQ(m.allow, row.allow);
  }
}

TEST(RouterTest, AddErrors) {
  struct Row {
    std::string method, path, err;
  };
  // Parameter names do not tell routes apart: "/from/:other" matches the same paths as
  // "/from/:name" and so conflicts with it.
  for (const Row& row : std::vector<Row>{
           {"GET", "/get-actions",
            "duplicated route: GET /get-actions conflicts with /get-actions"},
           {"GET", "/from/:other", "duplicated route: GET /from/:other conflicts with /from/:name"},
           {"GET", "no-slash", "route path must start with \"/\": \"no-slash\""},
           {"GET", "/a//b", "route path is not clean: \"/a//b\""},
           {"GET", "/x/", "route path is not clean: \"/x/\""},
           {"GET", "/x/:", "empty parameter name in route /x/:"},
           {"GET", "/x/:a/:a", "duplicate parameter a in route /x/:a/:a"},
           {"", "/y", "route method is empty for /y"},
       }) {
    SCOPED_TRACE(row.method + " " + row.path);
    // A new router for each row, so no row sees what another one added.
    Router r = ServiceRoutes();
    Error e = r.Add(Route{row.method, row.path, Noop()});
    EXPECT_EQ(e.Text(), row.err);
  }
  // The same path under another method is no conflict.
  Router r = ServiceRoutes();
  EXPECT_FALSE(r.Add(Route{"DELETE", "/get-actions", Noop()}));
  Router empty;
  EXPECT_TRUE(empty.Add(Route{"GET", "/z", Handler()}));
}

}  // namespace
}  // namespace platform::http
