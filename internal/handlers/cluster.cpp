#include "internal/handlers/cluster.hpp"

#include <optional>
#include <vector>

#include "internal/handlers/binding.hpp"
#include "internal/platform/json/object.hpp"

namespace orvane::handlers {

namespace {

namespace json = platform::json;

const RuleTable<registerRequest>& registerRules() {
  static const RuleTable<registerRequest> table{"registerRequest", {
      {"Token", &registerRequest::Token, {Required()}},
  }};
  return table;
}

const RuleTable<heartbeatRequest>& heartbeatRules() {
  static const RuleTable<heartbeatRequest> table{"heartbeatRequest", {
      {"ID", &heartbeatRequest::ID, {Required()}},
  }};
  return table;
}

const RuleTable<issueCertRequest>& issueCertRules() {
  static const RuleTable<issueCertRequest> table{"issueCertRequest", {
      {"Token", &issueCertRequest::Token, {Required()}},
      {"CSR", &issueCertRequest::CSR, {Required()}},
  }};
  return table;
}

http::Response nodesAnswer(const cluster::State& st) {
  return http::Response::JSON(200, json::Object{{"nodes", st.Nodes}}.Encode());
}

}  // namespace

void ClusterHandler::Register(http::Group& g) {
  g.GET("/cluster/nodes", [this](http::Request& r) { return ListNodes(r); });
  g.POST("/cluster/join-token", [this](http::Request& r) { return IssueToken(r); });
  g.POST("/cluster/register", [this](http::Request& r) { return Register_(r); });
  g.POST("/cluster/heartbeat", [this](http::Request& r) { return Heartbeat(r); });
  g.POST("/cluster/issue-cert", [this](http::Request& r) { return IssueCert(r); });
  g.GET("/cluster/ca", [this](http::Request& r) { return GetCA(r); });
}

http::Response ClusterHandler::ListNodes(http::Request&) {
  auto st = store_->Load();
  if (!st) return http::ErrorJSON(500, st.error().Text());
  return nodesAnswer(*st);
}

http::Response ClusterHandler::IssueToken(http::Request& req) {
  // The body is optional: anything that does not decode counts as empty.
  joinTokenRequest in;
  if (auto decoded = json::Decode<joinTokenRequest>(req.Body())) in = std::move(*decoded);
  if (in.IssuedBy.empty()) in.IssuedBy = "system";
  auto tok = store_->IssueJoinToken(in.IssuedBy, in.Note);
  if (!tok) return http::ErrorJSON(500, tok.error().Text());
  return http::Response::JSON(200, json::Encode(*tok));
}

http::Response ClusterHandler::Register_(http::Request& req) {
  auto in = Bind(req, registerRules());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  // The token is spent before the node is looked at: a good token with an
  // unusable node record is used up all the same.
  if (auto used = store_->ConsumeJoinToken(in->Token); !used)
    return http::ErrorJSON(401, used.error().Text());
  auto st = store_->RegisterNode({}, std::move(in->Node));
  if (!st) return http::ErrorJSON(400, st.error().Text());
  return nodesAnswer(*st);
}

http::Response ClusterHandler::Heartbeat(http::Request& req) {
  auto in = Bind(req, heartbeatRules());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  if (auto st = store_->Heartbeat(in->ID); !st) return http::ErrorJSON(404, st.error().Text());
  return http::Response::JSON(200, json::Object{{"status", "ok"}}.Encode());
}

http::Response ClusterHandler::IssueCert(http::Request& req) {
  auto in = Bind(req, issueCertRules());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  if (auto used = store_->ConsumeJoinToken(in->Token); !used)
    return http::ErrorJSON(401, used.error().Text());
  // Checked only after the token is spent.
  if (!ca_.HasCA()) return http::ErrorJSON(503, kCANotInitialised);
  auto pem = ca_.SignCSR(in->CSR);
  if (!pem) return http::ErrorJSON(400, pem.error().Text());
  return http::Response::JSON(200, json::Object{{"cert_pem", *pem}}.Encode());
}

http::Response ClusterHandler::GetCA(http::Request&) {
  auto ca = ca_.LoadCA();
  if (!ca) return http::ErrorJSON(404, "ca_not_found");
  // A certificate without organisation entries answers null, as a list that
  // was never filled.
  std::optional<std::vector<std::string>> org;
  if (!ca->Organisation.empty()) org = ca->Organisation;
  return http::Response::JSON(200, json::Object{
                                       {"not_after", ca->NotAfter},
                                       {"not_before", ca->NotBefore},
                                       {"organisation", org},
                                   }.Encode());
}

}  // namespace orvane::handlers
