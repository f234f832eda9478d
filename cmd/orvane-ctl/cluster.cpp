// Cluster bootstrap: cluster-init, issue-peer-cert and cluster-join.
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "cmd/orvane-ctl/backup.hpp"
#include "cmd/orvane-ctl/commands.hpp"
#include "cmd/orvane-ctl/replicate.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/text.hpp"
#include "internal/platform/timefmt/time.hpp"
#include "internal/services/cluster/cluster.hpp"
#include "internal/services/clustertls/clustertls.hpp"
#include "internal/services/replication/replication.hpp"

namespace orvane::ctl {
namespace {

namespace fs = platform::fs;
namespace http = platform::http;
namespace json = platform::json;
using platform::Time;

constexpr std::string_view kSecretDir = clustertls::kDefaultDir;
constexpr std::string_view kStateDir = cluster::kDefaultDir;
constexpr std::string_view kMachineIDFile = "/etc/machine-id";
constexpr std::string_view kRandomDevice = "/dev/urandom";
constexpr std::string_view kRegisterPath = "/api/v1/cluster/register";
constexpr std::string_view kIssueCertPath = "/api/v1/cluster/issue-cert";
constexpr std::string_view kReplicationPath = "/api/v1/cluster/replication";
constexpr auto kPeerTimeLimit = std::chrono::seconds(15);
constexpr size_t kMaxAnswer = 64 << 10;

constexpr std::string_view kIssuePeerCertUsage = "Usage: orvane-ctl issue-peer-cert <fqdn> [--out <dir>]\n";
constexpr std::string_view kClusterJoinUsage =
    "Usage: orvane-ctl cluster-join --from <peer-url> --token <tok> [--api-url <own-url>] "
    "[--fqdn <own-fqdn>]\n";

// Left-to-right flag scan: a known flag takes the next argument as its value
// (that argument is skipped), a flag in last place has no value and is
// ignored, the last value of a repeated flag wins, anything unknown is
// ignored. With stopOnHelp, "-h"/"--help" met during the scan ends it.
struct Flags {
  std::map<std::string, std::string, std::less<>> values;
  bool help = false;

  std::string Get(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
  bool Has(std::string_view name) const { return values.contains(name); }
};

Flags scanFlags(Args args, std::initializer_list<std::string_view> known, bool stopOnHelp = false) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (stopOnHelp && (a == "-h" || a == "--help")) {
      f.help = true;
      return f;
    }
    for (auto k : known) {
      if (a != k) continue;
      if (i + 1 < args.size()) f.values[a] = args[++i];
      break;
    }
  }
  return f;
}

// Lexical path cleaning: repeated slashes, "." and ".." resolved; "" is ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// A file path below dir, cleaned.
std::string joinFile(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

// The peer's base URL with an API path appended after its own path: exactly
// one slash between, dot segments removed, query and fragment kept.
Result<std::string> joinURL(std::string_view base, std::string_view path) {
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return Failf("parse {}: {}", Quote(base), parsed.error().message());
  boost::urls::url u(*parsed);
  u.set_encoded_path(cleanPath("/" + std::string(u.encoded_path()) + "/" + std::string(path)));
  return std::string(u.buffer());
}

int failLine(Io io, std::string_view prefix, const Error& e) {
  io.err << prefix << ": " << e.Text() << '\n';
  return kExitFailed;
}

// Writes a key file: an existing file is narrowed to 0600 before the key
// goes in, so the key is never readable by others, whatever mode it had.
Status writeKeyFile(const std::string& path, std::string_view pem) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != 0600) {
    if (::chmod(path.c_str(), 0600) != 0) return Fail(fs::PathError("chmod", path, errno));
  }
  return fs::WriteFile(path, pem, 0600);
}

// ---------------------------------------------------------------------------
// Node id
// ---------------------------------------------------------------------------

// Fills buf from the random device. Without the device (a bare chroot) the
// bytes come from the clock and the interface count instead: weak, but the
// node id only has to differ between machines, not be secret.
Status fillRandom(std::string& buf) {
  const std::string dev(kRandomDevice);
  int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error e = fs::PathError("read", dev, errno);
        ::close(fd);
        return Fail(e);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < buf.size()) return Failf("read {}: unexpected EOF", dev);
    return Ok();
  }
  uint64_t t = static_cast<uint64_t>(Time::Now().UnixNanos());
  uint64_t k = 0;
  if (struct if_nameindex* ifs = ::if_nameindex(); ifs != nullptr) {
    for (auto* p = ifs; p->if_index != 0 || p->if_name != nullptr; ++p) ++k;
    ::if_freenameindex(ifs);
  }
  for (size_t i = 0; i < buf.size(); ++i) {
    buf[i] = static_cast<char>((k ^ t ^ i) & 0xff);
    t >>= 1;
  }
  return Ok();
}

// "n-" and the first 16 characters of the machine id, so the same machine
// always gets the same id; "n-" and 16 random hex digits where there is none.
Result<std::string> nodeID() {
  if (auto raw = fs::ReadFile(std::string(kMachineIDFile)); raw) {
    std::string_view id = TrimSpace(*raw);
    if (id.size() > 15) return "n-" + std::string(id.substr(0, 16));
  }
  std::string b(8, '\0');
  if (auto st = fillRandom(b); !st) return Fail(st.error());
  return "n-" + platform::crypto::HexEncode(b);
}

// ---------------------------------------------------------------------------
// Join record and certificate step
// ---------------------------------------------------------------------------

// What cluster-join leaves in /var/lib/orvane/cluster.json. orvane-api reads
// it as an empty registry and replaces it at its next save.
struct clusterJSON {
  std::string NodeID;
  std::string JoinedTo;
  json::RawJSON Received;
  Time JoinedAt;
};
const auto kClusterJSONFields = json::Table<clusterJSON>{"clusterJSON", {
    {"node_id", &clusterJSON::NodeID},
    {"joined_to", &clusterJSON::JoinedTo},
    {"received", &clusterJSON::Received},
    {"joined_at", &clusterJSON::JoinedAt},
}};
[[maybe_unused]] const auto& TableOf(const clusterJSON*) { return kClusterJSONFields; }

Status writeJoinRecord(const std::string& nodeId, const std::string& from, std::string_view answer) {
  // The answer is embedded as JSON, so it must be JSON.
  auto parsed = json::Parse(answer);
  if (!parsed) return Fail(parsed.error());
  clusterJSON rec{nodeId, from, json::RawJSON(parsed->Encode()), Time::Now()};
  const std::string dir(kStateDir);
  if (auto st = fs::MkdirAll(dir, 0750); !st) return st;
  return fs::AtomicWrite(dir + "/" + std::string(cluster::kStateFile), json::Indent(json::Encode(rec)), 0600);
}

struct certAnswer {
  std::string CertPEM;
};
const auto kCertAnswerFields = json::Table<certAnswer>{"certAnswer", {
    {"cert_pem", &certAnswer::CertPEM},
}};
[[maybe_unused]] const auto& TableOf(const certAnswer*) { return kCertAnswerFields; }

Result<http::ClientResponse> postJSON(const std::string& url, std::string body) {
  http::ClientRequest r;
  r.Method = "POST";
  r.URL = url;
  r.Header.Set("Content-Type", "application/json");
  r.Body = std::move(body);
  http::Client client({.Timeout = kPeerTimeLimit, .MaxResponseBody = kMaxAnswer});
  return client.Do(Context::Background(), r);
}

// Asks the peer to sign a fresh key's request with a join token and keeps
// key and certificate as this node's peer material.
Status fetchAndWritePeerCert(const std::string& from, const std::string& token, const std::string& fqdn) {
  auto kc = clustertls::NewPeerKeyAndCSR(fqdn, {fqdn, "localhost"});
  if (!kc) return Fail(kc.error().Wrap("keygen"));
  const std::string body = json::Object{{"csr", kc->CSRPEM}, {"token", token}}.Encode();
  auto url = joinURL(from, kIssueCertPath);
  if (!url) return Fail(url.error());
  auto res = postJSON(*url, body);
  if (!res) return Fail(res.error().Wrap("post issue-cert"));
  if (res->Status >= 400) return Failf("issue-cert returned {}: {}", res->Status, TrimSpace(res->Body));
  auto ans = json::Decode<certAnswer>(res->Body);
  if (!ans) return Fail(ans.error().Wrap("decode"));
  if (ans->CertPEM.empty()) return Failf("empty cert_pem in response");
  return clustertls::Store{std::string(kSecretDir)}.WriteOwnPeerMaterial(kc->KeyPEM, ans->CertPEM);
}

// Asks the peer, which must be the primary, for this node's replication
// role and slot with a join token. An answer without a host (the primary
// reaches its own database through a socket) means the host of --from.
Result<replication::Grant> fetchReplicationGrant(const std::string& from, const std::string& token,
                                                 const std::string& nodeId) {
  auto url = joinURL(from, kReplicationPath);
  if (!url) return Fail(url.error());
  auto res = postJSON(*url, json::Object{{"node_id", nodeId}, {"token", token}}.Encode());
  if (!res) return Fail(res.error().Wrap("post replication"));
  if (res->Status >= 400) return Failf("replication returned {}: {}", res->Status, TrimSpace(res->Body));
  auto g = json::Decode<replication::Grant>(res->Body);
  if (!g) return Fail(g.error().Wrap("decode"));
  if (g->User.empty() || g->Password.empty() || g->Slot.empty() || g->Port <= 0) {
    return Failf("incomplete replication answer");
  }
  if (g->Host.empty()) {
    auto u = boost::urls::parse_uri(from);
    if (!u || u->host().empty()) return Failf("no PostgreSQL host in the answer and none in {}", Quote(from));
    g->Host = u->host_address();
  }
  return g;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

Result<std::string> NodeID() { return nodeID(); }

// orvane-ctl cluster-init [--org <name>]
int RunClusterInit(Args args, Io io) {
  const Flags f = scanFlags(args, {"--org"});
  const std::string org = f.Has("--org") ? f.Get("--org") : std::string(clustertls::kDefaultOrganisation);
  clustertls::Store ca{std::string(kSecretDir)};
  if (ca.HasCA()) {
    io.out << "cluster CA already present \xe2\x80\x94 noop\n";
    return kExitOK;
  }
  if (auto st = ca.InitCA(org); !st) return failLine(io, "cluster-init", st.error());
  io.out << "cluster CA written to " << kSecretDir << '\n';
  return kExitOK;
}

// orvane-ctl issue-peer-cert <fqdn> [--out <dir>]: needs only read access to
// the authority's key; no join token is involved.
int RunIssuePeerCert(Args args, Io io) {
  if (args.empty() || (!args.front().empty() && args.front().front() == '-')) {
    io.err << kIssuePeerCertUsage;
    return kExitUsage;
  }
  const std::string fqdn = args.front();
  const Flags f = scanFlags(args.subspan(1), {"--out"});
  const std::string out = f.Has("--out") ? f.Get("--out") : fqdn;

  clustertls::Store ca{std::string(kSecretDir)};
  if (!ca.HasCA()) {
    io.err << "issue-peer-cert: cluster CA not initialised \xe2\x80\x94 run `orvane-ctl cluster-init` first\n";
    return kExitFailed;
  }
  auto kc = clustertls::NewPeerKeyAndCSR(fqdn, {fqdn, "localhost"});
  if (!kc) return failLine(io, "issue-peer-cert: keygen", kc.error());
  auto cert = ca.SignCSR(kc->CSRPEM);
  if (!cert) return failLine(io, "issue-peer-cert: sign", cert.error());
  if (auto st = fs::MkdirAll(out, 0700); !st) return failLine(io, "issue-peer-cert: mkdir", st.error());

  const std::string keyPath = joinFile(out, clustertls::kPeerKeyFile);
  const std::string certPath = joinFile(out, clustertls::kPeerCertFile);
  if (auto st = writeKeyFile(keyPath, kc->KeyPEM); !st) return failLine(io, "issue-peer-cert", st.error());
  if (auto st = fs::WriteFile(certPath, *cert, 0644); !st) return failLine(io, "issue-peer-cert", st.error());

  io.out << "wrote: " << keyPath << '\n'
         << "wrote: " << certPath << '\n'
         << '\n'
         << "Copy both files to the new peer at /etc/orvane/secret/peer.{crt,key}\n"
         << "(0600 orvane:orvane for peer.key, 0644 for peer.crt) and restart\n"
         << "orvane-api \xe2\x80\x94 the :8443 agent listener + mTLS fan-out will\n"
         << "come up automatically.\n";
  return kExitOK;
}

// orvane-ctl cluster-join --from <peer-url> --token <tok> [--api-url <own-url>]
//                         [--fqdn <own-fqdn>] [--cert-token <tok>]
//                         [--replicate <tok> [--pg-data <dir>] [--pg-stop <command>]
//                          [--pg-start <command>] [--pg-local <conninfo>]]
// The registration spends the join token, so the certificate request needs
// a token of its own: --cert-token. Without it the same token is sent, the
// peer refuses it, and the certificate step is reported as skipped.
// --replicate, with a third token, then makes the local PostgreSQL a
// streaming replica of the peer's (the peer must be the primary); commands
// are blank-separated words, run without a shell.
int RunClusterJoin(Args args, Io io) {
  const Flags f = scanFlags(args,
                            {"--from", "--token", "--api-url", "--fqdn", "--cert-token", "--replicate", "--pg-data",
                             "--pg-stop", "--pg-start", "--pg-local"},
                            true);
  if (f.help) {
    io.out << kClusterJoinUsage;
    return kExitOK;
  }
  const std::string from = f.Get("--from");
  const std::string token = f.Get("--token");
  if (from.empty() || token.empty()) {
    io.err << "cluster-join: --from and --token are required\n";
    return kExitUsage;
  }
  const std::string replToken = f.Get("--replicate");
  // A bare --replicate in last place has no value; it still asks for a
  // replica, so it is refused rather than ignored like other flags.
  const bool makeReplica = f.Has("--replicate") || (!args.empty() && args.back() == "--replicate");
  replicate::Options repl;
  if (makeReplica) {
    if (replToken.empty()) {
      io.err << "cluster-join: --replicate needs a join token of its own\n";
      return kExitUsage;
    }
    if (f.Has("--pg-data")) repl.DataDir = f.Get("--pg-data");
    if (f.Has("--pg-stop")) repl.Stop = replicate::Words(f.Get("--pg-stop"));
    if (f.Has("--pg-start")) repl.Start = replicate::Words(f.Get("--pg-start"));
    if (f.Has("--pg-local")) repl.Local = f.Get("--pg-local");
    // Checked before the peer is asked for anything.
    if (auto ok = replicate::Check(repl); !ok) return failLine(io, "cluster-join: --replicate", ok.error());
  }
  std::string fqdn = f.Get("--fqdn");
  if (fqdn.empty()) fqdn = hostName();
  std::string apiURL = f.Get("--api-url");
  if (apiURL.empty()) apiURL = "https://" + fqdn;

  auto id = nodeID();
  if (!id) return failLine(io, "cluster-join: generating node id", id.error());

  // The registry fills joined_at and last_seen; the zero time asks it to.
  cluster::Node self;
  self.ID = *id;
  self.FQDN = fqdn;
  self.APIURL = apiURL;
  self.Role = std::string(cluster::kRoleReplica);
  const std::string body = json::Object{{"node", self}, {"token", token}}.Encode();

  auto url = joinURL(from, kRegisterPath);
  if (!url) return failLine(io, "cluster-join: invalid --from URL", url.error());
  auto res = postJSON(*url, body);
  if (!res) return failLine(io, "cluster-join: contacting peer failed", res.error());
  if (res->Status >= 400) {
    io.err << fmt::format("cluster-join: peer responded {}: {}\n", res->Status, res->Body);
    return kExitFailed;
  }
  if (auto st = writeJoinRecord(*id, from, res->Body); !st)
    return failLine(io, "cluster-join: persisting cluster.json failed", st.error());
  io.out << "# joined cluster at " << from << '\n' << res->Body << '\n';

  const std::string certToken = f.Get("--cert-token");
  if (auto st = fetchAndWritePeerCert(from, certToken.empty() ? token : certToken, fqdn); !st) {
    io.out << '\n'
           << "\xe2\x9a\xa0\xef\xb8\x8f  Peer cert request skipped: " << st.error().Text() << '\n'
           << "    Run on an existing peer:\n"
           << "      orvane-ctl issue-peer-cert <new-token> <fqdn>\n"
           << "    then copy the output into /etc/orvane/secret/peer.{crt,key}.\n";
  } else {
    io.out << '\n' << "\xe2\x9c\x93 peer.crt + peer.key written to " << kSecretDir << '\n';
  }

  if (!makeReplica) {
    io.out << '\n'
           << "Next manual steps (follow-up release automates them):\n"
           << "  1. keydb.conf \xe2\x86\x92 add `active-replica yes` and `replicaof <peer> 6379`, restart keydb-server\n"
           << "  2. pg_basebackup -h <peer> -D /var/lib/postgresql/16/main --slot=orvane_" << *id << " -R\n"
           << "  3. systemctl restart orvane-api\n";
    return kExitOK;
  }

  auto grant = fetchReplicationGrant(from, replToken, *id);
  if (!grant) return failLine(io, "cluster-join: replication", Error(backup::OneLine(grant.error().Text())));
  auto done = replicate::MakeReplica(repl, *grant);
  if (!done) return failLine(io, "cluster-join: replication", Error(backup::OneLine(done.error().Text())));
  io.out << '\n'
         << "\xe2\x9c\x93 PostgreSQL in " << repl.DataDir << " streams from " << grant->Host << ':' << grant->Port
         << " as " << grant->User << " through slot " << grant->Slot << '\n'
         << "  password in " << done->Passfile << "; the former data folder is kept at " << done->Previous << '\n'
         << '\n'
         << "Next manual steps (follow-up release automates them):\n"
         << "  1. keydb.conf \xe2\x86\x92 add `active-replica yes` and `replicaof <peer> 6379`, restart keydb-server\n"
         << "  2. ORVANE_PRIMARY_RESOLVER=postgres in /etc/default/orvane, then systemctl restart orvane-api\n";
  return kExitOK;
}

}  // namespace orvane::ctl
