// Key material, selector syntax, key files and the DKIM key repository
// against a real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/dkim/dkim.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::dkim {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// Key material
// ---------------------------------------------------------------------------

TEST(KeyPair, PKCS8PEMAndMatchingTXT) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp) << kp.error().Text();
  EXPECT_TRUE(kp->PrivateKeyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n")) << kp->PrivateKeyPEM;
  EXPECT_TRUE(kp->PrivateKeyPEM.ends_with("-----END PRIVATE KEY-----\n"));
  static const std::regex txt(R"(v=DKIM1; k=ed25519; p=[A-Za-z0-9+/]{43}=)");
  EXPECT_TRUE(std::regex_match(kp->PublicKeyTXT, txt)) << kp->PublicKeyTXT;

  // The TXT value is the public half of the stored private key.
  auto derived = PublicTXTFromPrivatePEM(kp->PrivateKeyPEM);
  ASSERT_TRUE(derived) << derived.error().Text();
  EXPECT_EQ(*derived, kp->PublicKeyTXT);

  // The same with the openssl tool, independent of our code.
  TempDir dir;
  testing::WriteFile(dir / "k.pem", kp->PrivateKeyPEM);
  const std::string cmd = "openssl pkey -in " + (dir / "k.pem") + " -pubout -outform DER 2>/dev/null | tail -c 32 | base64";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    std::string b64(buf, n);
    while (!b64.empty() && (b64.back() == '\n')) b64.pop_back();
    EXPECT_EQ("v=DKIM1; k=ed25519; p=" + b64, kp->PublicKeyTXT);
  }
  // RFC 8410 PKCS#8 carries the 32-byte seed: 48 bytes of DER.
  const std::string der = "openssl pkey -in " + (dir / "k.pem") + " -outform DER 2>/dev/null | wc -c";
  if (FILE* p = ::popen(der.c_str(), "r")) {
    char buf[32] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    EXPECT_EQ(std::stoi(std::string(buf, n)), 48);
  }

  auto other = GenerateKeyPair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->PublicKeyTXT, kp->PublicKeyTXT);
}

TEST(KeyPair, RspamdKeyForm) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp);
  auto r = RspamdKeyFromPEM(kp->PrivateKeyPEM);
  ASSERT_TRUE(r) << r.error().Text();
  // Base64 of 64 bytes: seed then public key, the latter equal to the TXT's.
  ASSERT_EQ(r->size(), 89u);
  EXPECT_EQ(r->back(), '\n');
  const std::string pubFromTXT = kp->PublicKeyTXT.substr(std::string("v=DKIM1; k=ed25519; p=").size());
  const std::string cmd = "printf '%s' '" + r->substr(0, 88) + "' | base64 -d | tail -c 32 | base64";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    EXPECT_EQ(std::string(buf, n), pubFromTXT + "\n");
  }
  EXPECT_FALSE(RspamdKeyFromPEM("not a key"));
  // Other PEM layouts take OpenSSL's general reader: CRLF line ends still
  // give the same key, an RSA key is refused.
  std::string crlf = std::regex_replace(kp->PrivateKeyPEM, std::regex("\n"), "\r\n");
  auto viaDecoder = RspamdKeyFromPEM(crlf);
  ASSERT_TRUE(viaDecoder) << viaDecoder.error().Text();
  EXPECT_EQ(*viaDecoder, *r);
  if (FILE* p = ::popen("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null", "r")) {
    std::string rsa;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) rsa.append(buf, n);
    ::pclose(p);
    ASSERT_TRUE(rsa.starts_with("-----BEGIN PRIVATE KEY-----")) << rsa;
    EXPECT_FALSE(RspamdKeyFromPEM(rsa));
    EXPECT_FALSE(PublicTXTFromPrivatePEM(rsa));
  }
  EXPECT_FALSE(PublicTXTFromPrivatePEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

// ---------------------------------------------------------------------------
// Selector syntax
// ---------------------------------------------------------------------------

TEST(Selector, Table) {
  const std::string l63(63, 'a'), l64(64, 'a');
  const struct {
    std::string in;
    bool ok;
  } cases[] = {
      {"s1", true},           {"mail", true},         {"2026-q1", true},   {"a.b.c", true},
      {"A-1.x9", true},       {l63, true},            {l63 + "." + l63, true},
      {l64, false},           {"", false},            {"a/b", false},      {"../etc", false},
      {"a..b", false},        {".a", false},          {"a.", false},       {"-a", false},
      {"a-", false},          {"a_b", false},         {"a b", false},      {"a\nb", false},
      {"s\xc3\xa9l", false},  {"a.-b", false},
  };
  for (const auto& c : cases) {
    auto st = ValidateSelector(c.in);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << Quote(c.in);
    if (!st) {
      EXPECT_TRUE(st.error().Is(kInvalidSelector)) << Quote(c.in);
    }
  }
  EXPECT_EQ(ValidateSelector("").error().Text(), "selector is empty");
  EXPECT_EQ(ValidateSelector("a/b").error().Text(), "invalid selector: \"a/b\"");
}

// ---------------------------------------------------------------------------
// Record and key files
// ---------------------------------------------------------------------------

TEST(KeyRecord, JSONNeverCarriesThePrivateKey) {
  Key k;
  k.ID = 3;
  k.DomainID = 7;
  k.Selector = "s1";
  k.Algorithm = "ed25519";
  k.PrivateKeyPEM = "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";
  k.PublicKeyTXT = "v=DKIM1; k=ed25519; p=x";
  k.Active = true;
  k.CreatedAt = platform::Time::Unix(1797400000, 500000000);
  const std::string j = platform::json::Encode(k);
  EXPECT_EQ(j, "{\"id\":3,\"domain_id\":7,\"selector\":\"s1\",\"algorithm\":\"ed25519\","
               "\"public_key_txt\":\"v=DKIM1; k=ed25519; p=x\",\"active\":true,"
               "\"created_at\":\"2026-12-16T05:46:40.5Z\"}");
  k.RevokedAt = platform::Time::Unix(1797400060);
  k.DomainName = "example.org";
  EXPECT_THAT(platform::json::Encode(k),
              HasSubstr("\"revoked_at\":\"2026-12-16T05:47:40Z\",\"domain_name\":\"example.org\"}"));
  EXPECT_THAT(platform::json::Encode(k), ::testing::Not(HasSubstr("secret")));
  // A body that names private_key_pem cannot set it.
  auto in = platform::json::Decode<Key>(R"({"private_key_pem":"x","selector":"s"})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->PrivateKeyPEM, "");
}

TEST(KeyFiles, WrittenPrivateOnlyForNamedKeys) {
  TempDir dir;
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp);
  Key a;
  a.DomainName = "example.org";
  a.Selector = "s1";
  a.PrivateKeyPEM = kp->PrivateKeyPEM;
  Key unnamed = a;
  unnamed.DomainName = "";
  const std::string keyDir = dir / "dkim";

  // An old world-readable file is narrowed to 0640.
  std::filesystem::create_directory(keyDir);
  testing::WriteFile(keyDir + "/example.org.s1.key", "old");
  ::chmod((keyDir + "/example.org.s1.key").c_str(), 0644);

  auto paths = WriteKeyFiles(keyDir, {a, unnamed});
  ASSERT_TRUE(paths) << paths.error().Text();
  EXPECT_EQ(*paths, (std::vector<std::string>{keyDir + "/example.org.s1.key"}));
  EXPECT_EQ(modeOf(paths->at(0)), 0640u);
  EXPECT_EQ(ReadFile(paths->at(0)), *RspamdKeyFromPEM(kp->PrivateKeyPEM));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keyDir), {}), 1);

  auto fresh = WriteKeyFiles(dir / "new/dkim", {a});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(modeOf(dir / "new/dkim"), 0750u);

  // In a set-group-ID folder of the signer's group (as installed) a new key
  // file takes that group, so the signer can read it and nobody else.
  const std::string shared = dir / "shared";
  std::filesystem::create_directory(shared);
  const gid_t signerGroup = 65534;
  ASSERT_EQ(::chown(shared.c_str(), ::getuid(), signerGroup), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02750), 0);
  auto inShared = WriteKeyFiles(shared, {a});
  ASSERT_TRUE(inShared) << inShared.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(inShared->at(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, signerGroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  Key evil = a;
  evil.Selector = "../../x";
  EXPECT_FALSE(WriteKeyFiles(keyDir, {evil}));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.key"));
}

// ---------------------------------------------------------------------------
// Repository
// ---------------------------------------------------------------------------

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = db_.Pool();
    repo_ = std::make_shared<PGRepo>(pool_);
  }
  int64_t domain(const std::string& name, bool active = true) {
    auto row = pool_->QueryRow(ctx_, "INSERT INTO domains (name, active) VALUES ($1, $2) RETURNING id",
                               {name, active});
    if (!row) throw std::runtime_error(row.error().Text());
    return row->Int64(0);
  }

  testing::TestDatabase db_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<PGRepo> repo_;
  Context ctx_ = Context::Background();
};

TEST_F(RepoTest, CreateStoresThePairAndRefusesDuplicates) {
  const int64_t d1 = domain("example.org"), d2 = domain("example.net");
  auto k = repo_->Create(ctx_, d1, "s1");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_GT(k->ID, 0);
  EXPECT_EQ(k->DomainID, d1);
  EXPECT_EQ(k->Selector, "s1");
  EXPECT_EQ(k->Algorithm, "ed25519");
  EXPECT_TRUE(k->Active);
  EXPECT_FALSE(k->CreatedAt.IsZero());
  EXPECT_TRUE(k->RevokedAt.IsZero());
  EXPECT_EQ(*PublicTXTFromPrivatePEM(k->PrivateKeyPEM), k->PublicKeyTXT);

  auto dup = repo_->Create(ctx_, d1, "s1");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kSelectorExists));
  EXPECT_EQ(dup.error().Text(), "selector already exists for this domain");
  EXPECT_TRUE(repo_->Create(ctx_, d2, "s1")) << "the same selector for another domain";

  for (const char* bad : {"", "a/b", "a..b"}) {
    auto r = repo_->Create(ctx_, d1, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kInvalidSelector)) << bad;
  }
  auto missing = repo_->Create(ctx_, 999999, "s1");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(kSelectorExists));
  EXPECT_FALSE(missing.error().Is(kInvalidSelector));
}

TEST_F(RepoTest, ListByDomainNewestFirstWithoutPrivateKeys) {
  const int64_t d1 = domain("example.org"), d2 = domain("example.net");
  auto a = repo_->Create(ctx_, d1, "a");
  auto b = repo_->Create(ctx_, d1, "b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(repo_->Create(ctx_, d2, "c"));
  ASSERT_TRUE(repo_->Deactivate(ctx_, a->ID));

  auto list = repo_->ListByDomain(ctx_, d1);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Selector, "b");
  EXPECT_EQ((*list)[1].Selector, "a");
  EXPECT_FALSE((*list)[1].Active);
  EXPECT_FALSE((*list)[1].RevokedAt.IsZero());
  for (const auto& k : *list) {
    EXPECT_EQ(k.PrivateKeyPEM, "");
    EXPECT_EQ(k.DomainName, "");
  }
  auto none = repo_->ListByDomain(ctx_, 424242);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RepoTest, ListActiveAllOnlyActiveKeysOfActiveDomains) {
  const int64_t org = domain("example.org"), net = domain("b.example"), off = domain("off.example", false);
  auto k1 = repo_->Create(ctx_, org, "s1");
  auto k2 = repo_->Create(ctx_, net, "mail");
  auto k3 = repo_->Create(ctx_, off, "s1");
  auto k4 = repo_->Create(ctx_, org, "old");
  ASSERT_TRUE(k1 && k2 && k3 && k4);
  ASSERT_TRUE(repo_->Deactivate(ctx_, k4->ID));

  auto all = repo_->ListActiveAll(ctx_);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].DomainName, "b.example");
  EXPECT_EQ((*all)[1].DomainName, "example.org");
  EXPECT_EQ((*all)[1].Selector, "s1");
  EXPECT_EQ((*all)[1].PrivateKeyPEM, k1->PrivateKeyPEM);
}

TEST_F(RepoTest, DeactivateMissingAndRepeated) {
  const int64_t d = domain("example.org");
  auto k = repo_->Create(ctx_, d, "s1");
  ASSERT_TRUE(k);
  ASSERT_TRUE(repo_->Deactivate(ctx_, k->ID));
  auto again = repo_->Deactivate(ctx_, k->ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(database::kNoRows));
  EXPECT_TRUE(again.error().Is(kAlreadyInactive));
  EXPECT_EQ(again.error().Text(), "no rows in result set");
  EXPECT_FALSE(again.error().Is(kNotFound));
  auto missing = repo_->Deactivate(ctx_, k->ID + 1000);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  EXPECT_EQ(missing.error().Text(), "dkim key not found");

  // Keys go with their domain.
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM domains WHERE id = $1", {d}));
  EXPECT_TRUE(repo_->Deactivate(ctx_, k->ID).error().Is(kNotFound));
}

}  // namespace
}  // namespace orvane::dkim
