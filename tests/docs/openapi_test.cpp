// docs/openapi.json against the route tables of the real program: the App
// that orvane-api serves is built here with a real database, a portal
// signer and peer material (so the agent engine exists too), and every
// (method, path) of both engines must be documented, and every documented
// operation must exist, on the listener the document names.
//
// Path mapping. The engine writes a one-segment parameter as ":id", the
// document as "{id}". A catch-all "*rest" takes the rest of the path,
// slashes included, which an OpenAPI path template cannot express; the full
// program registers none, and the reduced mode (no database) registers them
// only as 503 fall-backs in front of whole groups. Those are compared as
// prefixes instead: "/api/v1/domains/*path" stands for every documented
// operation below "/api/v1/domains/" with the same method, and each of
// those must be marked "x-orvane-database" and document the 503.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/orvane-api/app.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/clustertls/clustertls.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/paths.hpp"

namespace orvane::testing {
namespace {

namespace http = platform::http;
namespace json = platform::json;

// One operation: "GET /api/v1/domains/{id}".
using Operation = std::pair<std::string, std::string>;
using Operations = std::set<Operation>;

constexpr const char* kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ":id" -> "{id}"; "*rest" -> "{rest}" (only ever compared as a prefix, see
// the top of this file).
std::string toTemplate(std::string_view pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if ((c == ':' || c == '*') && (i == 0 || pattern[i - 1] == '/')) {
      size_t end = pattern.find('/', i);
      if (end == std::string_view::npos) end = pattern.size();
      out += "{" + std::string(pattern.substr(i + 1, end - i - 1)) + "}";
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

bool isCatchAll(std::string_view pattern) {
  auto slash = pattern.rfind('/');
  return slash != std::string_view::npos && slash + 1 < pattern.size() && pattern[slash + 1] == '*';
}

Operations fromEngine(const http::Engine& e) {
  Operations out;
  for (const auto& r : e.Routes()) out.insert({r.Method, toTemplate(r.Pattern)});
  return out;
}

std::string describe(const Operations& ops) {
  std::string s;
  for (const auto& [m, p] : ops) s += "\n  " + m + " " + p;
  return s;
}

// What `a` has that `b` lacks.
Operations minus(const Operations& a, const Operations& b) {
  Operations out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

std::string readDoc() {
  std::ifstream in(orvane::testing::SourceDir() + "/docs/openapi.json", std::ios::binary);
  if (!in) throw std::runtime_error("docs/openapi.json cannot be read");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Document {
 public:
  Document() {
    auto v = json::Parse(readDoc());
    if (!v) throw std::runtime_error("docs/openapi.json: " + v.error().Text());
    root_ = std::move(*v);
  }
  const json::Value& Root() const { return root_; }

  const json::Value& Paths() const {
    static const json::Value empty = json::Value::MakeObject({});
    const json::Value* p = root_.Find("paths");
    return p != nullptr && p->IsObject() ? *p : empty;
  }

  // The path item's listeners ("main", "agent"); empty when not named.
  static std::vector<std::string> Listeners(const json::Value& item) {
    std::vector<std::string> out;
    const json::Value* l = item.Find("x-orvane-listeners");
    if (l == nullptr || !l->IsArray()) return out;
    for (const auto& v : l->Items())
      if (v.IsString()) out.push_back(v.AsString());
    return out;
  }

  // Every operation served on `listener`.
  Operations On(std::string_view listener) const {
    Operations out;
    for (const auto& [path, item] : Paths().Members()) {
      auto ls = Listeners(item);
      if (std::find(ls.begin(), ls.end(), listener) == ls.end()) continue;
      for (const char* m : kMethods)
        if (item.Find(m) != nullptr) out.insert({upper(m), path});
    }
    return out;
  }

  // Calls f(method, path, operation) for every operation of the document.
  template <typename F>
  void EachOperation(F f) const {
    for (const auto& [path, item] : Paths().Members())
      for (const char* m : kMethods)
        if (const json::Value* op = item.Find(m)) f(upper(m), path, *op);
  }

  // The value a local "#/a/b" reference points at, or null.
  const json::Value* Resolve(std::string_view ref) const {
    if (!ref.starts_with("#/")) return nullptr;
    const json::Value* cur = &root_;
    std::string_view rest = ref.substr(2);
    while (cur != nullptr) {
      auto slash = rest.find('/');
      std::string token(rest.substr(0, slash));
      // JSON pointer escapes: "~1" is "/", "~0" is "~".
      for (size_t i; (i = token.find("~1")) != std::string::npos;) token.replace(i, 2, "/");
      for (size_t i; (i = token.find("~0")) != std::string::npos;) token.replace(i, 2, "~");
      cur = cur->IsObject() ? cur->Find(token) : nullptr;
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    return cur;
  }

 private:
  json::Value root_;
};

// Every "$ref" string anywhere below v, with where it was found.
void collectRefs(const json::Value& v, const std::string& where, std::vector<std::pair<std::string, std::string>>& out) {
  if (v.IsObject()) {
    for (const auto& [k, child] : v.Members()) {
      if (k == "$ref" && child.IsString()) out.push_back({where, child.AsString()});
      collectRefs(child, where + "/" + k, out);
    }
  } else if (v.IsArray()) {
    for (size_t i = 0; i < v.Items().size(); ++i) collectRefs(v.Items()[i], where + "/" + std::to_string(i), out);
  }
}

// An App as orvane-api builds it, with its files in a temporary folder: the
// session secrets are created there, and with peer material the agent
// engine is built too.
struct Wiring {
  TempDir dir{"orvane-openapi"};
  std::unique_ptr<app::App> app;

  explicit Wiring(std::shared_ptr<database::Pool> pool, bool peerMaterial) {
    const std::string secret = dir / "secret";
    if (peerMaterial) {
      clustertls::Store ca{secret};
      if (auto st = ca.InitCA("orvane"); !st) throw std::runtime_error(st.error().Text());
      auto req = clustertls::NewPeerKeyAndCSR("node-a", {"localhost"});
      if (!req) throw std::runtime_error(req.error().Text());
      auto cert = ca.SignCSR(req->CSRPEM);
      if (!cert) throw std::runtime_error(cert.error().Text());
      if (auto st = ca.WriteOwnPeerMaterial(req->KeyPEM, *cert); !st) throw std::runtime_error(st.error().Text());
    }
    app = app::BuildApp(app::AppOptions{
        .Version = "test",
        .Pool = std::move(pool),
        .SessionSecretPath = secret + "/session.key",
        .PortalSecretPath = secret + "/portal-session.key",
        .SetupDir = dir / "var",
        .ClusterDir = dir / "var",
        .ClusterTLSDir = secret,
        .QuarantineDir = dir / "quarantine",
    });
  }
};

class OpenAPI : public ::testing::Test {
 protected:
  Document doc_;
};

TEST_F(OpenAPI, IsAnOpenAPI31DocumentWithResolvableReferences) {
  const json::Value* version = doc_.Root().Find("openapi");
  ASSERT_NE(version, nullptr);
  ASSERT_TRUE(version->IsString());
  EXPECT_TRUE(version->AsString().starts_with("3.1.")) << version->AsString();
  for (const char* key : {"info", "paths", "components"}) EXPECT_NE(doc_.Root().Find(key), nullptr) << key;

  std::vector<std::pair<std::string, std::string>> refs;
  collectRefs(doc_.Root(), "#", refs);
  EXPECT_GT(refs.size(), 50u);
  std::string broken;
  for (const auto& [where, ref] : refs)
    if (doc_.Resolve(ref) == nullptr) broken += "\n  " + ref + " (at " + where + ")";
  EXPECT_TRUE(broken.empty()) << "unresolved references:" << broken;
}

TEST_F(OpenAPI, EveryOperationHasAnswersAndEveryPathItemItsListeners) {
  std::string problems;
  for (const auto& [path, item] : doc_.Paths().Members()) {
    auto ls = Document::Listeners(item);
    if (ls.empty()) problems += "\n  " + path + ": no x-orvane-listeners";
    for (const auto& l : ls)
      if (l != "main" && l != "agent") problems += "\n  " + path + ": unknown listener " + l;
  }
  size_t count = 0;
  doc_.EachOperation([&](const std::string& method, const std::string& path, const json::Value& op) {
    ++count;
    const std::string name = method + " " + path;
    const json::Value* responses = op.Find("responses");
    if (responses == nullptr || !responses->IsObject() || responses->Members().empty())
      problems += "\n  " + name + ": no responses";
    if (const json::Value* id = op.Find("operationId"); id == nullptr || !id->IsString())
      problems += "\n  " + name + ": no operationId";
    // Every "{name}" of the template is declared as a path parameter.
    for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1)) {
      const std::string param = path.substr(open + 1, path.find('}', open) - open - 1);
      bool declared = false;
      for (const json::Value* list : {op.Find("parameters"), doc_.Paths().Find(path)->Find("parameters")}) {
        if (list == nullptr || !list->IsArray()) continue;
        for (const auto& p : list->Items()) {
          const json::Value* resolved = &p;
          if (const json::Value* ref = p.Find("$ref"); ref && ref->IsString()) resolved = doc_.Resolve(ref->AsString());
          if (resolved == nullptr) continue;
          const json::Value* n = resolved->Find("name");
          const json::Value* in = resolved->Find("in");
          if (n && in && n->IsString() && in->IsString() && n->AsString() == param && in->AsString() == "path")
            declared = true;
        }
      }
      if (!declared) problems += "\n  " + name + ": path parameter " + param + " not declared";
    }
  });
  EXPECT_GT(count, 0u);
  EXPECT_TRUE(problems.empty()) << problems;
}

// The program with a database, a portal signer and peer material: the full
// main route table and the agent's.
TEST_F(OpenAPI, DocumentsExactlyTheRoutesOfBothListeners) {
  TestDatabase db;
  Wiring w(db.Pool(), /*peerMaterial=*/true);
  ASSERT_TRUE(w.app->PortalSession && w.app->PortalQuarantine && w.app->PortalFilters && w.app->PortalPrefs)
      << "the portal must be registered";
  ASSERT_NE(w.app->AgentEngine, nullptr) << "the agent engine must be built";

  const Operations mainRoutes = fromEngine(w.app->Engine);
  const Operations agentRoutes = fromEngine(*w.app->AgentEngine);
  for (const auto& [m, p] : mainRoutes) ASSERT_FALSE(isCatchAll(p)) << m << " " << p;
  ASSERT_GT(mainRoutes.size(), 70u);
  ASSERT_EQ(agentRoutes.size(), 5u);

  const Operations mainDoc = doc_.On("main");
  const Operations agentDoc = doc_.On("agent");
  EXPECT_TRUE(minus(mainRoutes, mainDoc).empty())
      << "main listener routes missing in docs/openapi.json:" << describe(minus(mainRoutes, mainDoc));
  EXPECT_TRUE(minus(mainDoc, mainRoutes).empty())
      << "documented for the main listener but not registered:" << describe(minus(mainDoc, mainRoutes));
  EXPECT_TRUE(minus(agentRoutes, agentDoc).empty())
      << "agent listener routes missing in docs/openapi.json:" << describe(minus(agentRoutes, agentDoc));
  EXPECT_TRUE(minus(agentDoc, agentRoutes).empty())
      << "documented for the agent listener but not registered:" << describe(minus(agentDoc, agentRoutes));
}

// Without a database the database-backed groups are replaced by 503
// fall-backs (some of them catch-alls). The operations they stand in for
// are exactly those the document marks "x-orvane-database", and each of
// those documents the 503.
TEST_F(OpenAPI, DatabaseBackedOperationsMatchTheReducedModeFallbacks) {
  TestDatabase db;
  Wiring full(db.Pool(), /*peerMaterial=*/false);
  Wiring reduced(nullptr, /*peerMaterial=*/false);
  EXPECT_EQ(reduced.app->AgentEngine, nullptr);

  // The fall-backs are registered for every method (real routes never take
  // TRACE or CONNECT); the other routes of the reduced table must be exactly
  // the full table's routes outside the database-backed groups.
  const auto reducedRoutes = reduced.app->Engine.Routes();
  std::map<std::string, size_t> methodsPerPattern;
  for (const auto& r : reducedRoutes) ++methodsPerPattern[r.Pattern];
  std::vector<http::RouteInfo> fallbacks;
  Operations others;
  for (const auto& r : reducedRoutes) {
    if (methodsPerPattern[r.Pattern] == 9) {
      fallbacks.push_back(r);
    } else {
      others.insert({r.Method, toTemplate(r.Pattern)});
    }
  }
  ASSERT_FALSE(fallbacks.empty());
  const Operations fullRoutes = fromEngine(full.app->Engine);
  EXPECT_TRUE(minus(others, fullRoutes).empty())
      << "served only without a database:" << describe(minus(others, fullRoutes));

  auto covered = [&](const std::string& method, const std::string& path) {
    for (const auto& r : fallbacks) {
      if (r.Method != method) continue;
      if (isCatchAll(r.Pattern)) {
        const std::string prefix = r.Pattern.substr(0, r.Pattern.rfind('/') + 1);
        if (path.starts_with(prefix)) return true;
      } else if (toTemplate(r.Pattern) == path) {
        return true;
      }
    }
    return false;
  };

  std::string problems;
  size_t marked = 0;
  doc_.EachOperation([&](const std::string& method, const std::string& path, const json::Value& op) {
    const json::Value* flag = op.Find("x-orvane-database");
    const bool isMarked = flag != nullptr && flag->IsBool() && flag->AsBool();
    const bool onMain = [&] {
      auto ls = Document::Listeners(*doc_.Paths().Find(path));
      return std::find(ls.begin(), ls.end(), "main") != ls.end();
    }();
    const bool fallsBack = onMain && covered(method, path);
    const std::string name = method + " " + path;
    if (isMarked) ++marked;
    if (fallsBack && !isMarked) problems += "\n  " + name + ": answers 503 without a database but is not marked";
    if (isMarked && !fallsBack) problems += "\n  " + name + ": marked x-orvane-database but has no fall-back";
    if (fallsBack) {
      const json::Value* responses = op.Find("responses");
      if (responses == nullptr || responses->Find("503") == nullptr)
        problems += "\n  " + name + ": 503 not documented";
    }
  });
  EXPECT_GT(marked, 20u);
  EXPECT_TRUE(problems.empty()) << problems;
}

// The comparison notices a difference in either direction.
TEST(OpenAPIMapping, TemplatesAndDifferences) {
  EXPECT_EQ(toTemplate("/api/v1/domains/:id/dkim"), "/api/v1/domains/{id}/dkim");
  EXPECT_EQ(toTemplate("/api/v1/agent/quarantine/:id/blob/local"), "/api/v1/agent/quarantine/{id}/blob/local");
  EXPECT_EQ(toTemplate("/api/v1/mail/*path"), "/api/v1/mail/{path}");
  EXPECT_EQ(toTemplate("/healthz"), "/healthz");
  EXPECT_TRUE(isCatchAll("/api/v1/mail/*path"));
  EXPECT_FALSE(isCatchAll("/api/v1/mail/:id"));

  http::Engine e;
  e.GET("/a/:id", [](http::Request&) { return http::Response::Empty(200); });
  e.POST("/b", [](http::Request&) { return http::Response::Empty(200); });
  const Operations engine = fromEngine(e);
  const Operations doc = {{"GET", "/a/{id}"}, {"DELETE", "/b"}};
  EXPECT_EQ(minus(engine, doc), (Operations{{"POST", "/b"}}));
  EXPECT_EQ(minus(doc, engine), (Operations{{"DELETE", "/b"}}));
  EXPECT_EQ(describe(minus(doc, engine)), "\n  DELETE /b");
}

}  // namespace
}  // namespace orvane::testing
