// The cluster authority checked with the real openssl command: the files it
// writes, the certificates it issues, and its refusals.
#include "internal/services/clustertls/clustertls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "tests/services/clustertls/process.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::clustertls {
namespace {

using orvane::testing::ReadFile;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
using testing::OpenSSL;

// 2026-01-01T00:00:00.75Z: the fraction must not reach the certificate.
Clock fixedClock() {
  return [] { return platform::Time::Unix(1767225600, 750000000); };
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// `openssl x509 -text` of a certificate file; fails the test when openssl does.
std::string certText(const std::string& path) {
  auto r = OpenSSL({"x509", "-in", path, "-noout", "-text"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  return r.Out;
}

// The line after an extension's heading in `-text` output, trimmed, and
// whether the heading says critical. Empty when the extension is absent.
struct Ext {
  bool present = false, critical = false;
  std::string value;
};
Ext extension(const std::string& text, const std::string& heading) {
  Ext e;
  auto pos = text.find(heading);
  if (pos == std::string::npos) return e;
  auto eol = text.find('\n', pos);
  e.present = true;
  e.critical = text.substr(pos, eol - pos).find("critical") != std::string::npos;
  auto next = text.find('\n', eol + 1);
  e.value = text.substr(eol + 1, next - eol - 1);
  e.value.erase(0, e.value.find_first_not_of(' '));
  return e;
}

std::string field(const std::string& text, const std::string& name) {
  std::smatch m;
  std::regex re("\\n\\s*" + name + ": ?([^\\n]*)");
  if (!std::regex_search(text, m, re)) return {};
  return m[1];
}

std::string serialOf(const std::string& path) {
  auto r = OpenSSL({"x509", "-in", path, "-noout", "-serial"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  std::string s = r.Out.substr(r.Out.find('=') + 1);
  return s.substr(0, s.find('\n'));
}

std::string datesOf(const std::string& path) {
  auto r = OpenSSL({"x509", "-in", path, "-noout", "-startdate", "-enddate"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  return r.Out;
}

class ClusterTLS : public ::testing::Test {
 protected:
  TempDir tmp_{"orvane-clustertls"};
  Store store_{tmp_ / "secret"};

  void initCA(std::string_view org = "acme") {
    auto st = store_.InitCA(org, fixedClock());
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Signs a request made by NewPeerKeyAndCSR and writes it to <name>.crt.
  std::string issue(const std::string& name, const std::vector<std::string>& dns) {
    auto kc = NewPeerKeyAndCSR(name, dns);
    EXPECT_TRUE(kc) << kc.error().Text();
    if (!kc) return {};
    auto cert = store_.SignCSR(kc->CSRPEM, fixedClock());
    EXPECT_TRUE(cert) << cert.error().Text();
    if (!cert) return {};
    std::string path = tmp_ / (name + ".crt");
    WriteFile(path, *cert);
    return path;
  }
};

TEST_F(ClusterTLS, InitCAWritesASelfSignedEd25519Authority) {
  EXPECT_FALSE(store_.HasCA());
  initCA("Acme & Co");
  EXPECT_TRUE(store_.HasCA());

  std::string crt = store_.Path("cluster-ca.crt"), key = store_.Path("cluster-ca.key");
  EXPECT_EQ(modeOf(store_.Dir), 0700u);
  EXPECT_EQ(modeOf(crt), 0644u);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_TRUE(ReadFile(crt).starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(ReadFile(key).starts_with("-----BEGIN PRIVATE KEY-----\n"));  // PKCS #8

  std::string text = certText(crt);
  EXPECT_EQ(field(text, "Signature Algorithm"), "ED25519");
  EXPECT_EQ(field(text, "Public Key Algorithm"), "ED25519");
  EXPECT_EQ(field(text, "Subject"), "O = Acme & Co, CN = Orvane Cluster CA");
  EXPECT_EQ(field(text, "Issuer"), "O = Acme & Co, CN = Orvane Cluster CA");
  EXPECT_EQ(field(text, "Version"), "3 (0x2)");

  auto bc = extension(text, "X509v3 Basic Constraints");
  EXPECT_TRUE(bc.present);
  EXPECT_EQ(bc.value, "CA:TRUE");  // no path length limit
  auto ku = extension(text, "X509v3 Key Usage");
  EXPECT_TRUE(ku.critical);
  EXPECT_EQ(ku.value, "Certificate Sign, CRL Sign");
  EXPECT_FALSE(extension(text, "X509v3 Extended Key Usage").present);
  EXPECT_FALSE(extension(text, "X509v3 Subject Alternative Name").present);

  EXPECT_EQ(datesOf(crt), "notBefore=Jan  1 00:00:00 2026 GMT\nnotAfter=Dec 30 00:00:00 2035 GMT\n");

  auto pkey = OpenSSL({"pkey", "-in", key, "-noout", "-text"});
  EXPECT_EQ(pkey.ExitCode, 0) << pkey.Out;
  EXPECT_NE(pkey.Out.find("ED25519 Private-Key"), std::string::npos) << pkey.Out;
  // The key belongs to the certificate.
  auto pub1 = OpenSSL({"pkey", "-in", key, "-pubout"});
  auto pub2 = OpenSSL({"x509", "-in", crt, "-noout", "-pubkey"});
  EXPECT_EQ(pub1.Out, pub2.Out);

  auto verify = OpenSSL({"verify", "-CAfile", crt, crt});
  EXPECT_EQ(verify.ExitCode, 0) << verify.Out;
}

TEST_F(ClusterTLS, LoadCAReadsBackTheAuthority) {
  initCA("acme");
  auto ca = store_.LoadCA();
  ASSERT_TRUE(ca) << ca.error().Text();
  EXPECT_EQ(ca->CommonName, "Orvane Cluster CA");
  EXPECT_EQ(ca->Organisation, std::vector<std::string>{"acme"});
  EXPECT_EQ(platform::FormatRFC3339Nano(ca->NotBefore), "2026-01-01T00:00:00Z");
  EXPECT_EQ(ca->NotAfter - ca->NotBefore, std::chrono::seconds(315360000));
  EXPECT_FALSE(ca->CertDER.empty());
  EXPECT_FALSE(ca->KeyDER.empty());
}

TEST_F(ClusterTLS, EmptyOrganisationAndLongHostNamesAreKept) {
  initCA("");
  auto ca = store_.LoadCA();
  ASSERT_TRUE(ca) << ca.error().Text();
  EXPECT_EQ(ca->Organisation, std::vector<std::string>{""});

  std::string host(70, 'h');  // beyond the 64 characters of the X.520 upper bound
  host += ".example";
  std::string crt = issue(host, {host});
  ASSERT_FALSE(crt.empty());
  std::string text = certText(crt);
  EXPECT_EQ(field(text, "Subject"), "CN = " + host);
  EXPECT_EQ(extension(text, "X509v3 Subject Alternative Name").value, "DNS:" + host);
}

TEST_F(ClusterTLS, ValidityStartsAtTheRealClockWithoutBackdating) {
  auto before = platform::Time::Now();
  ASSERT_TRUE(store_.InitCA("acme"));
  auto after = platform::Time::Now();
  auto ca = store_.LoadCA();
  ASSERT_TRUE(ca) << ca.error().Text();
  EXPECT_GE(ca->NotBefore.UnixSeconds(), before.UnixSeconds());
  EXPECT_LE(ca->NotBefore.UnixSeconds(), after.UnixSeconds());
  EXPECT_EQ(ca->NotAfter - ca->NotBefore, std::chrono::seconds(315360000));
}

TEST_F(ClusterTLS, SerialsAreRandom128BitNumbers) {
  initCA();
  std::set<std::string> serials{serialOf(store_.Path("cluster-ca.crt"))};
  for (int i = 0; i < 4; ++i) serials.insert(serialOf(issue("n" + std::to_string(i), {"localhost"})));
  EXPECT_EQ(serials.size(), 5u);
  for (const auto& s : serials) {
    EXPECT_LE(s.size(), 32u) << s;  // below 2^128
    EXPECT_TRUE(std::regex_match(s, std::regex("[0-9A-F]+"))) << s;
  }
}

TEST_F(ClusterTLS, InitCALeavesACompleteAuthorityAlone) {
  initCA("first");
  std::string crt = ReadFile(store_.Path("cluster-ca.crt")), key = ReadFile(store_.Path("cluster-ca.key"));
  ASSERT_TRUE(store_.InitCA("second"));
  EXPECT_EQ(ReadFile(store_.Path("cluster-ca.crt")), crt);
  EXPECT_EQ(ReadFile(store_.Path("cluster-ca.key")), key);
}

TEST_F(ClusterTLS, InitCAWithOnlyOneFileWritesBothAfresh) {
  for (const char* survivor : {"cluster-ca.crt", "cluster-ca.key"}) {
    SCOPED_TRACE(survivor);
    TempDir dir("orvane-clustertls-half");
    Store s{dir.Path()};
    ASSERT_TRUE(s.InitCA("acme"));
    std::string crt = ReadFile(s.Path("cluster-ca.crt")), key = ReadFile(s.Path("cluster-ca.key"));
    std::filesystem::remove(s.Path(survivor == std::string("cluster-ca.crt") ? "cluster-ca.key" : "cluster-ca.crt"));
    EXPECT_FALSE(s.HasCA());

    ASSERT_TRUE(s.InitCA("acme"));
    EXPECT_TRUE(s.HasCA());
    EXPECT_NE(ReadFile(s.Path("cluster-ca.crt")), crt);
    EXPECT_NE(ReadFile(s.Path("cluster-ca.key")), key);
    auto ca = s.LoadCA();  // the new pair belongs together
    EXPECT_TRUE(ca) << ca.error().Text();
    auto pub1 = OpenSSL({"pkey", "-in", s.Path("cluster-ca.key"), "-pubout"});
    auto pub2 = OpenSSL({"x509", "-in", s.Path("cluster-ca.crt"), "-noout", "-pubkey"});
    EXPECT_EQ(pub1.Out, pub2.Out);
  }
}

TEST_F(ClusterTLS, NewPeerKeyAndCSRCarriesOnlyTheNameAndDNSNames) {
  auto kc = NewPeerKeyAndCSR("node-a.example", {"node-a.example", "localhost"});
  ASSERT_TRUE(kc) << kc.error().Text();
  EXPECT_TRUE(kc->KeyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(kc->CSRPEM.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));

  auto req = OpenSSL({"req", "-verify", "-noout", "-text"}, kc->CSRPEM);
  ASSERT_EQ(req.ExitCode, 0) << req.Out;
  EXPECT_NE(req.Out.find("verify OK"), std::string::npos) << req.Out;
  EXPECT_EQ(field(req.Out, "Subject"), "CN = node-a.example");
  EXPECT_EQ(field(req.Out, "Public Key Algorithm"), "ED25519");
  EXPECT_EQ(extension(req.Out, "X509v3 Subject Alternative Name").value, "DNS:node-a.example, DNS:localhost");

  auto pkey = OpenSSL({"pkey", "-pubout"}, kc->KeyPEM);
  auto reqPub = OpenSSL({"req", "-noout", "-pubkey"}, kc->CSRPEM);
  EXPECT_EQ(pkey.ExitCode, 0) << pkey.Out;
  EXPECT_EQ(pkey.Out, reqPub.Out);
  // Fresh keys every time.
  auto other = NewPeerKeyAndCSR("node-a.example", {"node-a.example", "localhost"});
  ASSERT_TRUE(other);
  EXPECT_NE(other->KeyPEM, kc->KeyPEM);
}

TEST_F(ClusterTLS, SignCSRIssuesAServerAndClientCertificate) {
  initCA("acme");
  std::string crt = issue("node-a.example", {"node-a.example", "localhost"});
  ASSERT_FALSE(crt.empty());
  std::string text = certText(crt);
  EXPECT_EQ(field(text, "Subject"), "CN = node-a.example");
  EXPECT_EQ(field(text, "Issuer"), "O = acme, CN = Orvane Cluster CA");
  EXPECT_EQ(field(text, "Signature Algorithm"), "ED25519");
  EXPECT_EQ(field(text, "Public Key Algorithm"), "ED25519");
  EXPECT_EQ(extension(text, "X509v3 Subject Alternative Name").value, "DNS:node-a.example, DNS:localhost");
  auto ku = extension(text, "X509v3 Key Usage");
  EXPECT_TRUE(ku.critical);
  EXPECT_EQ(ku.value, "Digital Signature");
  EXPECT_EQ(extension(text, "X509v3 Extended Key Usage").value,
            "TLS Web Server Authentication, TLS Web Client Authentication");
  EXPECT_FALSE(extension(text, "X509v3 Basic Constraints").present);
  EXPECT_EQ(datesOf(crt), "notBefore=Jan  1 00:00:00 2026 GMT\nnotAfter=Jan  1 00:00:00 2027 GMT\n");

  std::string ca = store_.Path("cluster-ca.crt");
  // The fixed clock lies in the past or future of the machine; check the
  // chain at the clock's own time.
  for (const char* purpose : {"sslserver", "sslclient"}) {
    auto v = OpenSSL({"verify", "-attime", "1767229200", "-purpose", purpose, "-CAfile", ca, crt});
    EXPECT_EQ(v.ExitCode, 0) << purpose << ": " << v.Out;
  }
}

TEST_F(ClusterTLS, SignedCertificateVerifiesNow) {
  ASSERT_TRUE(store_.InitCA("acme"));
  auto kc = NewPeerKeyAndCSR("node-b", {"node-b", "localhost"});
  ASSERT_TRUE(kc);
  auto cert = store_.SignCSR(kc->CSRPEM);
  ASSERT_TRUE(cert) << cert.error().Text();
  std::string crt = tmp_ / "peer.crt";
  WriteFile(crt, *cert);
  auto v = OpenSSL({"verify", "-CAfile", store_.Path("cluster-ca.crt"), crt});
  EXPECT_EQ(v.ExitCode, 0) << v.Out;
  EXPECT_NE(v.Out.find(": OK"), std::string::npos) << v.Out;
}

TEST_F(ClusterTLS, SignCSRKeepsTheSubjectAndOnlyTheDNSNames) {
  initCA();
  // A request made elsewhere, with a richer subject and every kind of name.
  std::string key = tmp_ / "other.key", csr = tmp_ / "other.csr";
  ASSERT_EQ(OpenSSL({"genpkey", "-algorithm", "ed25519", "-out", key}).ExitCode, 0);
  auto made = OpenSSL({"req", "-new", "-key", key, "-subj", "/C=DE/O=Example/OU=Mail/CN=mx1.example", "-addext",
                       "subjectAltName=DNS:mx1.example,IP:10.0.0.7,email:ops@example.com,DNS:localhost,"
                       "URI:https://mx1.example/,IP:::1",
                       "-addext", "basicConstraints=critical,CA:TRUE", "-out", csr});
  ASSERT_EQ(made.ExitCode, 0) << made.Out;
  auto cert = store_.SignCSR(ReadFile(csr), fixedClock());
  ASSERT_TRUE(cert) << cert.error().Text();
  std::string crt = tmp_ / "other.crt";
  WriteFile(crt, *cert);
  std::string text = certText(crt);
  EXPECT_EQ(field(text, "Subject"), "C = DE, O = Example, OU = Mail, CN = mx1.example");
  EXPECT_EQ(extension(text, "X509v3 Subject Alternative Name").value, "DNS:mx1.example, DNS:localhost");
  EXPECT_EQ(text.find("IP Address"), std::string::npos);
  EXPECT_EQ(text.find("email:"), std::string::npos);
  EXPECT_EQ(text.find("URI:"), std::string::npos);
  EXPECT_FALSE(extension(text, "X509v3 Basic Constraints").present);  // requested extensions are not copied
}

TEST_F(ClusterTLS, SignCSRWithoutDNSNamesHasNoAlternativeNames) {
  initCA();
  std::string crt = issue("bare", {});
  ASSERT_FALSE(crt.empty());
  EXPECT_FALSE(extension(certText(crt), "X509v3 Subject Alternative Name").present);
}

TEST_F(ClusterTLS, SignCSRRefusesBadRequests) {
  initCA();
  auto kc = NewPeerKeyAndCSR("node-a", {"node-a"});
  ASSERT_TRUE(kc);
  std::string body = kc->CSRPEM.substr(kc->CSRPEM.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));

  // A request whose signature does not match its key: flip the last byte
  // of the DER (inside the signature) and wrap it again.
  std::string der = tmp_ / "csr.der", tampered = tmp_ / "tampered.csr";
  ASSERT_EQ(OpenSSL({"req", "-in", "/dev/stdin", "-outform", "DER", "-out", der}, kc->CSRPEM).ExitCode, 0);
  std::string bytes = ReadFile(der);
  bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
  ASSERT_TRUE(writePEM(tampered, 0600, "CERTIFICATE REQUEST", bytes));

  struct Case {
    std::string name, pem, text;
    bool prefixOnly;
  };
  std::vector<Case> cases = {
      {"empty", "", "invalid CSR PEM", false},
      {"no PEM", "not a request", "invalid CSR PEM", false},
      {"certificate block", ReadFile(store_.Path("cluster-ca.crt")), "invalid CSR PEM", false},
      {"old label", "-----BEGIN NEW CERTIFICATE REQUEST-----\n" + body + "-----END NEW CERTIFICATE REQUEST-----\n",
       "invalid CSR PEM", false},
      {"junk DER", "-----BEGIN CERTIFICATE REQUEST-----\nAAECAwQ=\n-----END CERTIFICATE REQUEST-----\n",
       "parse CSR: ", true},
      {"bad signature", ReadFile(tampered), "bad CSR signature: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_.SignCSR(c.pem);
    ASSERT_FALSE(r);
    if (c.prefixOnly) {
      EXPECT_TRUE(r.error().Text().starts_with(c.text)) << r.error().Text();
      EXPECT_GT(r.error().Text().size(), c.text.size()) << "the cause follows the prefix";
    } else {
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
  EXPECT_TRUE(store_.SignCSR("").error().Is(kInvalidCSRPEM));
  // The request is checked before the authority is read.
  Store empty{tmp_ / "nothing"};
  EXPECT_EQ(empty.SignCSR("junk").error().Text(), "invalid CSR PEM");
  EXPECT_EQ(empty.SignCSR(kc->CSRPEM).error().Text(),
            "read CA cert: open " + tmp_ / "nothing" + "/cluster-ca.crt: no such file or directory");
}

TEST_F(ClusterTLS, LoadCAErrors) {
  const std::string certPEM = [&] {
    TempDir d;
    Store s{d.Path()};
    EXPECT_TRUE(s.InitCA("x"));
    return ReadFile(s.Path("cluster-ca.crt"));
  }();
  auto keyOf = [&](std::vector<std::string> args) {
    std::string path = tmp_ / "k.pem";
    args.insert(args.end(), {"-out", path});
    auto r = OpenSSL(args);
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    return ReadFile(path);
  };
  const std::string ed25519 = keyOf({"genpkey", "-algorithm", "ed25519"});
  const std::string rsa = keyOf({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
  const std::string ec = keyOf({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  const std::string ed448 = keyOf({"genpkey", "-algorithm", "ed448"});
  const std::string junkBlock = "-----BEGIN X-----\nAAECAwQ=\n-----END X-----\n";

  std::string dir = tmp_ / "ca";
  std::filesystem::create_directories(dir);
  struct Case {
    std::string name;
    std::optional<std::string> cert, key;
    std::string text;
    bool prefixOnly = false;
  };
  std::vector<Case> cases = {
      {"no cert", std::nullopt, ed25519, "read CA cert: open " + dir + "/cluster-ca.crt: no such file or directory"},
      {"cert not PEM", "hello", ed25519, "ca cert: invalid PEM"},
      {"cert junk", junkBlock, ed25519, "parse CA cert: ", true},
      {"no key", certPEM, std::nullopt, "read CA key: open " + dir + "/cluster-ca.key: no such file or directory"},
      {"key not PEM", certPEM, "hello", "ca key: invalid PEM"},
      {"key junk", certPEM, junkBlock, "parse CA key: ", true},
      {"rsa key", certPEM, rsa, "CA key is not ed25519 (got RSA)"},
      {"ecdsa key", certPEM, ec, "CA key is not ed25519 (got ECDSA)"},
      {"ed448 key", certPEM, ed448, "CA key is not ed25519 (got Ed448)"},
  };
  Store s{dir};
  auto kc = NewPeerKeyAndCSR("n", {"n"});
  ASSERT_TRUE(kc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(s.Path("cluster-ca.crt"));
    std::filesystem::remove(s.Path("cluster-ca.key"));
    if (c.cert) WriteFile(s.Path("cluster-ca.crt"), *c.cert);
    if (c.key) WriteFile(s.Path("cluster-ca.key"), *c.key);
    auto loaded = s.LoadCA();
    ASSERT_FALSE(loaded);
    auto signed_ = s.SignCSR(kc->CSRPEM);  // returns LoadCA's error unchanged
    ASSERT_FALSE(signed_);
    EXPECT_EQ(signed_.error().Text(), loaded.error().Text());
    if (c.prefixOnly) {
      EXPECT_TRUE(loaded.error().Text().starts_with(c.text)) << loaded.error().Text();
      EXPECT_GT(loaded.error().Text().size(), c.text.size());
    } else {
      EXPECT_EQ(loaded.error().Text(), c.text);
    }
  }
}

TEST_F(ClusterTLS, WriteOwnPeerMaterialWritesBothFilesAsGiven) {
  ASSERT_TRUE(store_.WriteOwnPeerMaterial("key text\n", "cert text"));
  EXPECT_EQ(modeOf(store_.Dir), 0700u);
  EXPECT_EQ(ReadFile(store_.Path("peer.key")), "key text\n");
  EXPECT_EQ(ReadFile(store_.Path("peer.crt")), "cert text");
  EXPECT_EQ(modeOf(store_.Path("peer.key")), 0600u);
  EXPECT_EQ(modeOf(store_.Path("peer.crt")), 0644u);

  // Existing files are replaced whole: a key left world-readable by
  // someone else comes back as 0600.
  ::chmod(store_.Path("peer.key").c_str(), 0644);
  ASSERT_TRUE(store_.WriteOwnPeerMaterial("k2", "c2"));
  EXPECT_EQ(ReadFile(store_.Path("peer.key")), "k2");
  EXPECT_EQ(ReadFile(store_.Path("peer.crt")), "c2");
  EXPECT_EQ(modeOf(store_.Path("peer.key")), 0600u);
  EXPECT_EQ(modeOf(store_.Path("peer.crt")), 0644u);

  // A directory that cannot be created is an error.
  WriteFile(tmp_ / "file", "x");
  Store bad{tmp_ / "file/secret"};
  auto st = bad.WriteOwnPeerMaterial("k", "c");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("not a directory"), std::string::npos) << st.error().Text();
}

TEST_F(ClusterTLS, WritePEMWrapsDERInOneBlock) {
  initCA();
  auto ca = store_.LoadCA();
  ASSERT_TRUE(ca);
  std::string path = tmp_ / "copy.crt";
  ASSERT_TRUE(writePEM(path, 0640, "CERTIFICATE", ca->CertDER));
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(ReadFile(path), ReadFile(store_.Path("cluster-ca.crt")));
  std::string key = tmp_ / "copy.key";
  ASSERT_TRUE(writePEM(key, 0600, "PRIVATE KEY", ca->KeyDER));
  EXPECT_EQ(ReadFile(key), ReadFile(store_.Path("cluster-ca.key")));
}

TEST_F(ClusterTLS, CAPoolTakesEveryCertificate) {
  EXPECT_EQ(store_.caPool().error().Text(),
            "open " + store_.Path("cluster-ca.crt") + ": no such file or directory");
  initCA("one");
  TempDir other;
  Store second{other.Path()};
  ASSERT_TRUE(second.InitCA("two"));
  std::string one = ReadFile(store_.Path("cluster-ca.crt")), two = ReadFile(second.Path("cluster-ca.crt"));

  auto pool = store_.caPool();
  ASSERT_TRUE(pool) << pool.error().Text();
  EXPECT_EQ(*pool, one);

  WriteFile(store_.Path("cluster-ca.crt"), one + "junk between\n" + ReadFile(store_.Path("cluster-ca.key")) + two);
  pool = store_.caPool();
  ASSERT_TRUE(pool) << pool.error().Text();
  EXPECT_EQ(*pool, one + two);

  for (std::string content : {std::string(""), std::string("no pem"), ReadFile(store_.Path("cluster-ca.key"))}) {
    WriteFile(store_.Path("cluster-ca.crt"), content);
    auto empty = store_.caPool();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Text(), "failed to add CA to pool");
  }
}

}  // namespace
}  // namespace orvane::clustertls
