/*
 * Provision checks the node id, draws a random password and salt, and turns them into a SCRAM
 * verifier. In one transaction it stages role name and verifier as transaction-local settings and
 * runs a DO block that creates or alters the role from them. It then creates the node's physical
 * slot, in its own statement, when missing. The other functions derive role and slot names from
 * the node id, write a passfile line, and work out the primary address a joining node should use.
 */
#include "internal/services/replication/replication.hpp"

#include "internal/services/cluster/slots.hpp"

#include <charconv>

#include <fmt/format.h>

#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/text.hpp"

namespace orvane::replication {

namespace {

namespace crypto = platform::crypto;

// Matches the 16 characters named in kBadNodeID.
constexpr size_t kNodeIDChars = 16;
// 32 random bytes give a 43-character base64url password without padding.
constexpr size_t kPasswordBytes = 32;
constexpr size_t kSaltBytes = 16;
// PostgreSQL's own default (scram_iterations).
constexpr int kScramIterations = 4096;

// Role name and verifier go in as parameters through two transaction-local
// settings; the block reads them back, so no value is ever spliced into a
// statement the client sends.
constexpr std::string_view kStageSQL =
    "SELECT set_config('orvane.replication_role', $1, true), set_config('orvane.replication_verifier', $2, true)";
constexpr std::string_view kRoleSQL = R"(DO $$
DECLARE
  r text := current_setting('orvane.replication_role');
  v text := current_setting('orvane.replication_verifier');
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = r) THEN
    EXECUTE format('ALTER ROLE %I WITH LOGIN REPLICATION NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD %L', r, v);
  ELSE
    EXECUTE format('CREATE ROLE %I WITH LOGIN REPLICATION NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD %L', r, v);
  END IF;
END
$$)";
// A slot that exists is kept: the node joins again with the same id.
constexpr std::string_view kSlotSQL =
    "SELECT count(pg_create_physical_replication_slot($1)) FROM (SELECT 1) one "
    "WHERE NOT EXISTS (SELECT 1 FROM pg_replication_slots WHERE slot_name = $1)";

// Only '-' is replaced; CheckNodeID has already limited the rest to [0-9a-z], so "n-ab…" becomes
// "n_ab…".
std::string underscored(std::string_view nodeID) {
  std::string s(nodeID);
  for (char& c : s)
    if (c == '-') c = '_';
  return s;
}

std::string b64(std::string_view bytes) {
  return crypto::Base64Encode(bytes, crypto::Alphabet::Std, crypto::Padding::With);
}

// The first entry of a libpq host or port list.
std::string_view firstOf(std::string_view list) { return list.substr(0, list.find(',')); }

Result<int64_t> parsePort(std::string_view text) {
  int64_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Rejects a trailing non-digit ("5432x" stops before the end) and anything outside 1..65535,
  // such as "0" or "65536".
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return Failf("replication port {}: not a port number", Quote(text));
  }
  return port;
}

}  // namespace

Status CheckNodeID(std::string_view nodeID) {
  // "n-" plus exactly 16 characters, so the id is always 18 long; "n-0123456789abcdef" passes, an
  // upper-case letter fails.
  if (!nodeID.starts_with("n-") || nodeID.size() != 2 + kNodeIDChars) return Fail(Error(kBadNodeID));
  for (char c : nodeID.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return Fail(Error(kBadNodeID));
  }
  return Ok();
}

// The same name rejoin and cluster-leave use for the node.
std::string SlotName(std::string_view nodeID) { return cluster::SlotName(nodeID); }

std::string RoleName(std::string_view nodeID) { return "orvane_repl_" + underscored(nodeID); }

std::string ScramVerifier(std::string_view password, std::string_view salt, int iterations) {
  // StoredKey is SHA-256 of HMAC(salted, "Client Key") and ServerKey is HMAC(salted, "Server
  // Key"); the salt goes into the verifier as standard padded base64.
  const auto salted = crypto::PBKDF2HMACSHA256(password, salt, iterations);
  const auto clientKey = crypto::HMACSHA256(crypto::Bytes(salted), "Client Key");
  const auto storedKey = crypto::SHA256(crypto::Bytes(clientKey));
  const auto serverKey = crypto::HMACSHA256(crypto::Bytes(salted), "Server Key");
  return fmt::format("SCRAM-SHA-256${}:{}${}:{}", iterations, b64(salt), b64(crypto::Bytes(storedKey)),
                     b64(crypto::Bytes(serverKey)));
}

std::string PassfileLine(std::string_view user, std::string_view password) {
  auto esc = [](std::string_view v) {
    std::string out;
    for (char c : v) {
      // Each ':' or '\' gets a backslash in front, so "a:b\c" becomes "a\:b\\c".
      if (c == ':' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  // The three '*' fields match any host, port and database.
  return fmt::format("*:*:*:{}:{}\n", esc(user), esc(password));
}

Result<Address> AddressFromSettings(std::string_view host, std::string_view port, std::string_view connString) {
  Address a;
  std::string connHost, connPort;
  // The connection string is parsed only when a setting is missing. PGHOST wins over PGHOSTADDR
  // whatever their order, since PGHOSTADDR is taken only while no host is set.
  if (host.empty() || port.empty()) {
    auto tc = database::ToolConnectionFor(connString);
    if (!tc) return Fail(tc.error().Wrap("database connection string"));
    for (const auto& [k, v] : tc->Env) {
      if (k == "PGHOST") connHost = firstOf(v);
      if (k == "PGHOSTADDR" && connHost.empty()) connHost = firstOf(v);
      if (k == "PGPORT") connPort = firstOf(v);
    }
    // A socket folder (or abstract socket) is no address for another machine.
    if (connHost.starts_with('/') || connHost.starts_with('@')) connHost.clear();
  }
  a.Host = host.empty() ? connHost : std::string(host);
  const std::string_view p = port.empty() ? std::string_view(connPort) : port;
  // With no port from either source, Port keeps kDefaultPort (5432).
  if (!p.empty()) {
    auto n = parsePort(p);
    if (!n) return Fail(n.error());
    a.Port = *n;
  }
  return a;
}

Result<Grant> Provision(const Context& ctx, database::Pool& pool, std::string_view nodeID) {
  if (auto ok = CheckNodeID(nodeID); !ok) return Fail(ok.error());
  auto raw = crypto::RandomBytes(kPasswordBytes);
  if (!raw) return Fail(raw.error());
  auto salt = crypto::RandomBytes(kSaltBytes);
  if (!salt) return Fail(salt.error());

  Grant g;
  g.User = RoleName(nodeID);
  g.Password = crypto::Base64Encode(*raw, crypto::Alphabet::URL, crypto::Padding::Without);
  g.Slot = SlotName(nodeID);
  // The verifier is derived from the base64url text, the same string handed out in Password, since
  // that text is what the replica will log in with.
  const std::string verifier = ScramVerifier(g.Password, *salt, kScramIterations);

  // set_config's third argument true makes both settings last only to the end of the transaction,
  // so staging and the DO block must run in this one transaction.
  auto st = pool.Tx(ctx, [&](database::Conn& c) -> Status {
    if (auto r = c.Exec(ctx, kStageSQL, {g.User, verifier}); !r) return Fail(r.error());
    if (auto r = c.Exec(ctx, kRoleSQL); !r) return Fail(r.error());
    return Ok();
  });
  if (!st) return Fail(st.error().Wrapf("replication role {}", g.User));
  // The role change is already committed when this fails. On a rejoin the NOT EXISTS leaves an
  // existing slot as it is, and count gives a single row either way.
  if (auto r = pool.Exec(ctx, kSlotSQL, {g.Slot}); !r) return Fail(r.error().Wrapf("replication slot {}", g.Slot));
  return g;
}

}  // namespace orvane::replication
