// Router, middleware chain and the request/response types, driven through
// Engine::Serve without a network.
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/platform/http/http.hpp"

namespace orvane::platform::http {
namespace {

// Answers "<pattern> id=<id> path=<path> x=<x>" so a case can check which
// route matched and what it captured.
Response describe(Request& r) {
  // Param returns an empty string for a name the matched pattern does not capture, so each
  // expected string lists all three names, with blanks where nothing was captured.
  return Response::Text(200, r.RoutePattern() + " id=" + r.Param("id") + " path=" + r.Param("path") +
                                 " x=" + r.Param("x"));
}

// The Request is built only from the method and the target, and the const Engine answers it
// directly, so no socket is involved.
Response serve(const Engine& e, std::string method, std::string target) {
  Request req(std::move(method), std::move(target));
  return e.Serve(req);
}

// In these cases a static segment is tried before a parameter at the same position, and a
// parameter is tried before a catch-all. If a branch fails further down, the router backtracks:
// for /api/v1/domains/new/dkim, the static "new" has no dkim child, so :id takes "new". A
// catch-all captures with its leading slash and needs at least that slash, so /files alone gets no
// match. A trailing slash counts as part of the path.
TEST(Router, MatchesStaticParamAndCatchAllWithBacktracking) {
  Engine e;
  e.GET("/healthz", describe);
  e.GET("/api/v1/domains", describe);
  e.POST("/api/v1/domains", describe);
  e.GET("/api/v1/domains/:id", describe);
  e.GET("/api/v1/domains/new", describe);
  e.GET("/api/v1/domains/:id/dkim", describe);
  e.GET("/files/*path", describe);
  e.GET("/a/:x/c", describe);
  e.GET("/a/b/d", describe);
  e.GET("/portal/", describe);
  e.GET("/mixed/:id", describe);
  e.GET("/mixed/*path", describe);
  e.Root().Any("/any/*path", describe);

  struct Case {
    std::string method, target, want;  // want "" = 404
  };
  const Case cases[] = {
      {"GET", "/healthz", "/healthz id= path= x="},
      {"GET", "/healthz?x=1", "/healthz id= path= x="},
      {"GET", "/api/v1/domains", "/api/v1/domains id= path= x="},
      {"POST", "/api/v1/domains", "/api/v1/domains id= path= x="},
      {"GET", "/api/v1/domains/new", "/api/v1/domains/new id= path= x="},
      {"GET", "/api/v1/domains/42", "/api/v1/domains/:id id=42 path= x="},
      {"GET", "/api/v1/domains/42/dkim", "/api/v1/domains/:id/dkim id=42 path= x="},
      {"GET", "/api/v1/domains/new/dkim", "/api/v1/domains/:id/dkim id=new path= x="},
      {"GET", "/api/v1/domains/caf%C3%A9", "/api/v1/domains/:id id=café path= x="},
      {"GET", "/api/v1/domains/", ""},           // empty parameter
      {"GET", "/api/v1/domains/a%2Fb", ""},      // decoded slash makes two segments
      {"GET", "/api/v1/domains/42/other", ""},
      {"PUT", "/api/v1/domains/42", ""},         // method mismatch is a 404
      {"HEAD", "/healthz", ""},
      {"GET", "/files/", "/files/*path id= path=/ x="},
      {"GET", "/files/a", "/files/*path id= path=/a x="},
      {"GET", "/files/a/b/c.txt", "/files/*path id= path=/a/b/c.txt x="},
      {"GET", "/files", ""},
      {"GET", "/a/b/c", "/a/:x/c id= path= x=b"},  // static "b" fails at "c", :x takes over
      {"GET", "/a/b/d", "/a/b/d id= path= x="},
      {"GET", "/a/z/c", "/a/:x/c id= path= x=z"},
      {"GET", "/a/z/d", ""},
      {"GET", "/portal/", "/portal/ id= path= x="},
      {"GET", "/portal", ""},
      {"GET", "/mixed/7", "/mixed/:id id=7 path= x="},
      {"GET", "/mixed/7/8", "/mixed/*path id= path=/7/8 x="},  // :id fails deeper, catch-all takes it
      {"GET", "/mixed/", "/mixed/*path id= path=/ x="},
      {"PATCH", "/any/x", "/any/*path id= path=/x x="},
      {"OPTIONS", "/any/", "/any/*path id= path=/ x="},
      {"GET", "/nothing", ""},
      {"GET", "*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = serve(e, c.method, c.target);
    // Every miss gets the same plain-text 404, including a wrong method on a known path and HEAD
    // where only GET is registered.
    if (c.want.empty()) {
      EXPECT_EQ(res.Status, 404);
      EXPECT_EQ(res.Body, "404 page not found");
      EXPECT_EQ(res.Header.Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(res.Status, 200);
      EXPECT_EQ(res.Body, c.want);
    }
  }
}

TEST(Router, RejectsDuplicateAndConflictingPatterns) {
  Engine e;
  e.GET("/x/:id", describe);
  // Registering a pattern that already exists for the same method throws std::logic_error.
  EXPECT_THROW(e.GET("/x/:id", describe), std::logic_error);
  // A parameter with a different name at the place where :id already sits conflicts, even though
  // this pattern is longer.
  EXPECT_THROW(e.GET("/x/:name/y", describe), std::logic_error);
  // A catch-all followed by more segments is rejected, and so is a pattern that does not start
  // with a slash.
  EXPECT_THROW(e.GET("/f/*rest/more", describe), std::logic_error);
  EXPECT_THROW(e.GET("no-slash", describe), std::logic_error);
  EXPECT_NO_THROW(e.POST("/x/:id", describe));  // other method, own tree
}

TEST(Router, MaxBodyIsThatOfTheMatchedRoute) {
  Engine e;
  // MaxBody belongs to the route that matches, found by method and path. 50 << 20 is 52428800
  // bytes. A GET on the same path and any path with no match fall back to kDefaultMaxBody.
  e.POST("/small", describe, {.MaxBody = 10});
  e.POST("/big/:id", describe, {.MaxBody = 50 << 20});
  e.GET("/small", describe);
  EXPECT_EQ(e.MaxBodyFor("POST", "/small"), 10u);
  EXPECT_EQ(e.MaxBodyFor("POST", "/big/3"), size_t{50} << 20);
  EXPECT_EQ(e.MaxBodyFor("GET", "/small"), kDefaultMaxBody);
  EXPECT_EQ(e.MaxBodyFor("POST", "/unknown"), kDefaultMaxBody);
}

TEST(Router, RoutesListsEveryRouteInRegistrationOrder) {
  Engine e;
  // Sub joins its prefix to each pattern, and a nested Sub joins both prefixes. Routes lists them
  // in the order they were added, not sorted by method or path.
  auto api = e.Sub("/api/v1");
  api.GET("/domains", describe);
  api.POST("/domains", describe);
  api.Sub("/cluster").GET("/nodes", describe);
  e.GET("/healthz", describe);
  auto routes = e.Routes();
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0].Method, "GET");
  EXPECT_EQ(routes[0].Pattern, "/api/v1/domains");
  EXPECT_EQ(routes[1].Method, "POST");
  EXPECT_EQ(routes[2].Pattern, "/api/v1/cluster/nodes");
  EXPECT_EQ(routes[3].Pattern, "/healthz");
}

// A middleware that records its name when the request passes it.
Middleware tracer(std::string name, std::vector<std::string>* order) {
  // The middleware records its name before calling next and returns whatever next returns, so the
  // order vector shows the order in which the chain ran.
  return [name, order](Request& r, const Handler& next) {
    order->push_back(name);
    return next(r);
  };
}

// Each route keeps the global middleware that existed when it was registered. Group middleware
// runs after those globals. A path with no route gets the full global list as it stands when the
// request is served, and no group middleware.
TEST(Middleware, RouteKeepsTheGlobalChainOfItsRegistration) {
  std::vector<std::string> order;
  Engine e;
  e.Use(tracer("recover", &order));
  e.GET("/healthz", describe);  // before the gates
  e.Use(tracer("setup", &order));
  e.Use(tracer("auth", &order));
  auto api = e.Sub("/api/v1", {tracer("group", &order)});
  api.GET("/domains", describe);
  e.Use(tracer("late", &order));  // after every route

  struct Case {
    std::string target;
    std::vector<std::string> want;
    int status;
  };
  const Case cases[] = {
      {"/healthz", {"recover"}, 200},
      {"/api/v1/domains", {"recover", "setup", "auth", "group"}, 200},
      {"/nope", {"recover", "setup", "auth", "late"}, 404},  // unknown path: all global, current list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    order.clear();
    auto res = serve(e, "GET", c.target);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(order, c.want);
  }
}

TEST(Middleware, GateCanEndTheRequestAndStoreValues) {
  Engine e;
  e.Use([](Request& r, const Handler& next) {
    // When the session cookie is missing, the gate returns the 401 itself and never calls next, so
    // the handler does not run.
    if (!r.Cookie("orvane_session")) return ErrorJSON(401, "not_authenticated");
    r.Set("orvane_token", std::string("tok-") + *r.Cookie("orvane_session"));
    return next(r);
  });
  e.GET("/me", [](Request& r) {
    auto* v = r.Get("orvane_token");
    // Get returns a null pointer when the key was never set, and the stored std::any holds the
    // std::string put there by the gate.
    return Response::Text(200, v ? std::any_cast<std::string>(*v) : "none");
  });

  auto denied = serve(e, "GET", "/me");
  EXPECT_EQ(denied.Status, 401);
  EXPECT_EQ(denied.Body, R"({"error":"not_authenticated"})");
  Request req("GET", "/me");
  req.Header().Add("Cookie", "a=1; orvane_session=abc");
  auto ok = e.Serve(req);
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, "tok-abc");
}

TEST(Middleware, PanicRecoveryAnswers500WithEmptyBody) {
  Engine e;
  // Both a std::exception and a thrown int become a 500 with an empty body, so the recovery also
  // catches exceptions that are not standard ones.
  e.Use(PanicRecovery());
  e.GET("/boom", [](Request&) -> Response { throw std::runtime_error("kaboom"); });
  e.GET("/int", [](Request&) -> Response { throw 42; });
  for (const char* p : {"/boom", "/int"}) {
    auto res = serve(e, "GET", p);
    EXPECT_EQ(res.Status, 500) << p;
    EXPECT_TRUE(res.Body.empty()) << p;
  }

  Engine bare;  // without the gate the exception escapes Serve
  bare.GET("/boom", [](Request&) -> Response { throw std::runtime_error("kaboom"); });
  EXPECT_THROW(serve(bare, "GET", "/boom"), std::runtime_error);
}

TEST(Request, SplitsAndDecodesTheTarget) {
  struct Case {
    std::string target, path, rawPath, rawQuery;
  };
  // Path is the decoded form and RawPath keeps the escapes. In a path a plus sign stays a plus
  // sign. For an absolute-form target only the path and the query are kept. An empty query after
  // "?" gives an empty RawQuery. If any escape is malformed, the whole path stays undecoded, so
  // Path and RawPath are equal.
  const Case cases[] = {
      {"/a/b?x=1&y=2", "/a/b", "/a/b", "x=1&y=2"},
      {"/a%20b/c%2Fd", "/a b/c/d", "/a%20b/c%2Fd", ""},
      {"/plus+stays", "/plus+stays", "/plus+stays", ""},
      {"/q?", "/q", "/q", ""},
      {"http://example.com:8080/p?z=9", "/p", "/p", "z=9"},
      {"*", "*", "*", ""},
      // Bytes outside RFC 3986 that browsers send unescaped are kept.
      {"/a|b/{c}?q=[1]|^", "/a|b/{c}", "/a|b/{c}", "q=[1]|^"},
      {"/caf\xc3\xa9%C3%A9", "/caf\xc3\xa9\xc3\xa9", "/caf\xc3\xa9%C3%A9", ""},
      // A malformed escape leaves the path undecoded.
      {"/a%zz?x=1", "/a%zz", "/a%zz", "x=1"},
      {"/a%4", "/a%4", "/a%4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r("GET", c.target);
    EXPECT_EQ(r.Target(), c.target);
    EXPECT_EQ(r.Path(), c.path);
    EXPECT_EQ(r.RawPath(), c.rawPath);
    EXPECT_EQ(r.RawQuery(), c.rawQuery);
  }
}

TEST(Request, QueryValues) {
  // A plus sign in a value decodes to a blank, and escaped characters are decoded. A key without
  // "=" is present with an empty value. Query returns an empty string for a missing key, so
  // HasQuery is the way to tell a missing key from an empty one.
  Request r("GET", "/x?a=1&b=x+y&c=%26%3D&a=2&flag&bad=%zz&semi=1;2&empty=");
  EXPECT_EQ(r.Query("a"), "1");  // first value wins
  EXPECT_EQ(r.Query("b"), "x y");
  EXPECT_EQ(r.Query("c"), "&=");
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_FALSE(r.HasQuery("bad"));   // bad escape: pair dropped
  EXPECT_FALSE(r.HasQuery("semi"));  // semicolons are not separators
  EXPECT_TRUE(r.HasQuery("empty"));
  EXPECT_FALSE(r.HasQuery("missing"));
  EXPECT_EQ(r.Query("missing"), "");
}

TEST(Request, QueryValueTable) {
  struct Case {
    std::string query, key;
    bool has;
    std::string value;
  };
  // A pair that is skipped does not hide later pairs with the same key. With k=%zz&k=2 the first
  // pair is dropped and 2 is returned. A cut-short escape in a pair spoils the whole pair, so the
  // key is absent.
  const Case cases[] = {
      {"k=%2B+%2b", "k", true, "+ +"},         // '+' is a blank, an escaped one stays
      {"k=1&k=2&k=3", "k", true, "1"},          // repeated keys: the first
      {"k=%zz&k=2", "k", true, "2"},            // a pair with a bad escape is skipped
      {"k=%4&j=1", "k", false, ""},             // escape cut short
      {"k=a%", "k", false, ""},
      {"k=", "k", true, ""},                    // empty value
      {"k", "k", true, ""},                     // no '='
      {"&&k=1&", "k", true, "1"},               // empty pairs are ignored
      {"=v", "", true, "v"},                    // empty key
      {"k%3D1=2", "k=1", true, "2"},            // escaped '=' belongs to the key
      {"q={x}|y", "q", true, "{x}|y"},          // bytes outside RFC 3986
      {"k=1;j=2", "k", false, ""},              // a semicolon spoils the pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request r("GET", "/x?" + c.query);
    EXPECT_EQ(r.HasQuery(c.key), c.has);
    EXPECT_EQ(r.Query(c.key), c.value);
  }
}

TEST(Request, Cookies) {
  Request r("GET", "/");
  // Cookie headers added under either letter case are read together, in the order they were added,
  // and the first value for a name wins, so theme stays dark. Extra blanks around the separators
  // are trimmed, and surrounding double quotes are removed. A name containing a space is rejected,
  // but a value containing one is kept.
  r.Header().Add("Cookie", "theme=dark;  orvane_session=\"quoted\" ; bad name=1; sp=a b");
  r.Header().Add("cookie", "later=2; theme=light");
  EXPECT_EQ(r.Cookie("theme"), "dark");
  EXPECT_EQ(r.Cookie("orvane_session"), "quoted");
  EXPECT_EQ(r.Cookie("later"), "2");
  EXPECT_FALSE(r.Cookie("bad name").has_value());
  EXPECT_EQ(r.Cookie("sp"), "a b");
  EXPECT_FALSE(r.Cookie("absent").has_value());
}

TEST(Cookie, SerializesLikeSetCookie) {
  struct Case {
    Cookie c;
    std::string want;
  };
  // MaxAge -1 is written as Max-Age=0, while 0 leaves the attribute out. A value with a blank or a
  // comma is put in quotes. A double quote, semicolon or backslash in the value is dropped, as is
  // a semicolon in Path. A leading dot is removed from Domain. An invalid name makes Serialize
  // return an empty string.
  const Case cases[] = {
      {{.Name = "orvane_session", .Value = "tok", .Path = "/", .MaxAge = 86400, .Secure = true,
        .HttpOnly = true, .SameSite = "Strict"},
       "orvane_session=tok; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Strict"},
      {{.Name = "orvane_session", .Value = "", .Path = "/", .MaxAge = -1, .HttpOnly = true},
       "orvane_session=; Path=/; Max-Age=0; HttpOnly"},
      {{.Name = "a", .Value = "b", .MaxAge = 0}, "a=b"},
      {{.Name = "a", .Value = "x y,z"}, "a=\"x y,z\""},
      {{.Name = "a", .Value = "q\"u;o\\te"}, "a=quote"},
      {{.Name = "a", .Value = "1", .Path = "/p;x", .Domain = ".example.com", .SameSite = "Lax"},
       "a=1; Path=/px; Domain=example.com; SameSite=Lax"},
      {{.Name = "a", .Value = "1", .SameSite = "None"}, "a=1; SameSite=None"},
      {{.Name = "bad name", .Value = "1"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.Serialize(), c.want);

  Response res = Response::Empty(204);
  // Each SetCookie call adds its own Set-Cookie field instead of replacing the one before it.
  res.SetCookie(cases[0].c);
  res.SetCookie(cases[1].c);
  EXPECT_EQ(res.Header.Values("set-cookie").size(), 2u);
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  h.Add("Other", "o");
  // Get ignores case and returns the first value. Set replaces every value for the name at the
  // position of the first one, while a new name goes to the end. Del also ignores case.
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string_view>{"1", "2"}));
  h.Set("X-A", "3");
  EXPECT_EQ(h.Values("x-a"), (std::vector<std::string_view>{"3"}));
  EXPECT_EQ(h.Fields().front().first, "X-A");  // position kept
  h.Set("New", "n");
  EXPECT_EQ(h.Fields().back().second, "n");
  h.Del("OTHER");
  EXPECT_FALSE(h.Has("other"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(h.Fields().size(), 2u);
}

TEST(Response, Factories) {
  struct Case {
    Response r;
    int status;
    std::string type, body;
  };
  const Case cases[] = {
      {Response::JSON(201, R"({"id":1})"), 201, "application/json; charset=utf-8", R"({"id":1})"},
      {Response::Text(200, "hi"), 200, "text/plain; charset=utf-8", "hi"},
      {Response::HTML(200, "<p>"), 200, "text/html; charset=utf-8", "<p>"},
      {Response::Bytes(200, "message/rfc822", "raw"), 200, "message/rfc822", "raw"},
      {Response::Empty(204), 204, "", ""},
      {ErrorJSON(400, "bad <input> & \"quotes\""), 400, "application/json; charset=utf-8",
       R"({"error":"bad \u003cinput\u003e \u0026 \"quotes\""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.Status, c.status);
    EXPECT_EQ(c.r.Header.Get("Content-Type"), c.type);
    EXPECT_EQ(c.r.Body, c.body);
  }
  // File only records the path and leaves Body empty.
  auto f = Response::File(200, "/tmp/x.eml", "message/rfc822");
  EXPECT_EQ(f.FilePath, "/tmp/x.eml");
  EXPECT_TRUE(f.Body.empty());
}

}  // namespace
}  // namespace orvane::platform::http
