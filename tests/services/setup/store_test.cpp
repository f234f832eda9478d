/*
 * Tests the setup Store and the bcrypt password helpers it relies on. The Store keeps first-time
 * setup state as one JSON file, setup.json, in a folder. Load treats a missing file as an empty,
 * incomplete state, and Save creates the folder and writes the file without leaving a .tmp
 * sibling. Complete checks and normalises the admin email, password, host name and ACME email,
 * hashes the password, then saves. It reads any existing file first, so only the same admin email
 * can replace a completed setup, and every refusal leaves the file as it was.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/platform/fs/fs.hpp"
#include "internal/services/setup/password.hpp"
#include "internal/services/setup/store.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::setup {
namespace {

using platform::Time;
using testing::TempDir;

// Masks to the permission bits, so comparisons with 0600 or 0700 ignore the file-type bits.
// Because st is zero-initialised, a failed stat records a test failure and returns 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Long enough for the 12-character minimum that Complete enforces, and well under the 72-byte
// bcrypt limit.
const std::string kPassword = "correct horse battery";

TEST(SetupStore, MissingFileIsEmptyState) {
  TempDir dir;
  // The folder does not exist, and the last check shows that Load creates nothing when it reads.
  Store store{dir / "nowhere"};
  auto st = store.Load();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(st->Completed);
  EXPECT_EQ(st->AdminEmail, "");
  EXPECT_FALSE(st->CompletedAt.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(SetupStore, SaveWritesIndentedFileAtomically) {
  TempDir dir;
  // Several missing levels, so Save must create every folder on the way.
  Store store{dir / "var/lib/orvane"};
  State st;
  st.AdminEmail = "admin@example.com";
  st.AdminPasswordHash = "$2b$12$abcdefghijklmnopqrstuu";
  st.FQDN = "mail.example.com";
  st.ACMEEmail = "acme@example.com";
  st.Completed = true;
  // Trailing zeros of the fraction are dropped when written (123450000 ns becomes .12345), and the
  // value must still read back equal.
  st.CompletedAt = Time::Unix(1765777476, 123450000);
  ASSERT_TRUE(store.Save(st));

  // The Store appends setup.json to its folder, and Path() reports that full file name.
  const std::string path = dir / "var/lib/orvane/setup.json";
  EXPECT_EQ(store.Path(), path);
  // Field order is fixed. first_mail_domain is left out when empty, and completed_at appears only
  // when set.
  EXPECT_EQ(testing::ReadFile(path),
            "{\n"
            "  \"admin_email\": \"admin@example.com\",\n"
            "  \"admin_password_hash\": \"$2b$12$abcdefghijklmnopqrstuu\",\n"
            "  \"fqdn\": \"mail.example.com\",\n"
            "  \"acme_email\": \"acme@example.com\",\n"
            "  \"completed\": true,\n"
            "  \"completed_at\": \"2025-12-15T05:44:36.12345Z\"\n"
            "}");
  // The file holds the password hash, so only the owner may read it, and only the owner may enter
  // the folder.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "var/lib/orvane"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  auto back = store.Load();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->AdminEmail, st.AdminEmail);
  EXPECT_EQ(back->AdminPasswordHash, st.AdminPasswordHash);
  EXPECT_EQ(back->FQDN, st.FQDN);
  EXPECT_EQ(back->ACMEEmail, st.ACMEEmail);
  EXPECT_TRUE(back->Completed);
  EXPECT_EQ(back->CompletedAt, st.CompletedAt);

  // With a first mail domain and HTML-sensitive characters; an empty state.
  st.FirstMailDomain = "example.com";
  st.FQDN = "a<b>&c";
  // A reset CompletedAt removes the completed_at key entirely instead of writing null.
  st.CompletedAt.reset();
  st.Completed = false;
  ASSERT_TRUE(store.Save(st));
  EXPECT_EQ(testing::ReadFile(path),
            "{\n"
            "  \"admin_email\": \"admin@example.com\",\n"
            "  \"admin_password_hash\": \"$2b$12$abcdefghijklmnopqrstuu\",\n"
            "  \"fqdn\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"acme_email\": \"acme@example.com\",\n"
            "  \"first_mail_domain\": \"example.com\",\n"
            "  \"completed\": false\n"
            "}");
  // Every string field is written even when empty. encodeState produces exactly the file content,
  // which a later test compares against.
  EXPECT_EQ(encodeState(State{}),
            "{\n  \"admin_email\": \"\",\n  \"admin_password_hash\": \"\",\n  \"fqdn\": \"\",\n"
            "  \"acme_email\": \"\",\n  \"completed\": false\n}");
}

TEST(SetupStore, CorruptAndUnreadableFiles) {
  TempDir dir;
  Store store{dir.Path()};
  // A truncated document and a field of the wrong type both fail with the parse prefix; neither
  // yields a partly filled state.
  testing::WriteFile(dir / "setup.json", "{\"admin_email\": ");
  auto st = store.Load();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("parse setup state: ")) << st.error().Text();

  testing::WriteFile(dir / "setup.json", R"({"completed": "yes"})");
  st = store.Load();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("parse setup state: ")) << st.error().Text();

  // A read error other than a missing file is returned unchanged.
  std::filesystem::remove(dir / "setup.json");
  // A folder where the file should be gives a read error other than not-found. Load returns that
  // error instead of treating it as an empty state.
  std::filesystem::create_directory(dir / "setup.json");
  st = store.Load();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read " + (dir / "setup.json") + ": is a directory");

  // Saving where the folder cannot be created fails and writes nothing.
  testing::WriteFile(dir / "file", "x");
  // The path runs through a regular file, so creating the folder fails at that file.
  Store blocked{dir / "file/sub"};
  auto saved = blocked.Save(State{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "mkdir " + (dir / "file") + ": not a directory") << saved.error().Text();
}

TEST(SetupStore, CompleteRefusesBadInput) {
  TempDir dir;
  Store store{dir.Path()};
  struct Case { std::string admin, password, fqdn, acme, err; };
  // Rows follow the order of the checks. The admin email is parsed before everything else, the
  // host name is checked before the password length, and hashing comes last. A row with several
  // bad fields therefore reports only the earliest one. The host name is quoted raw in its
  // message, with the tab escaped.
  const Case cases[] = {
      {"", kPassword, "mail.example.com", "acme@example.com", "invalid admin_email: mail: no address"},
      {"admin", kPassword, "mail.example.com", "acme@example.com",
       "invalid admin_email: mail: missing '@' or angle-addr"},
      {"a@example.com, b@example.com", kPassword, "mail.example.com", "acme@example.com",
       "invalid admin_email: mail: expected single address, got \", b@example.com\""},
      {"admin@example.com", kPassword, "mail.example.com", "acme@",
       "invalid acme_email: mail: no domain in addr-spec"},
      {"admin@", kPassword, "localhost", "acme@", "invalid admin_email: mail: no domain in addr-spec"},
      {"admin@example.com", kPassword, "localhost", "acme@example.com",
       "fqdn \"localhost\" does not look like a fully-qualified hostname"},
      {"admin@example.com", kPassword, " mail_1.example.com\t", "acme@example.com",
       "fqdn \" mail_1.example.com\\t\" does not look like a fully-qualified hostname"},
      {"admin@example.com", "12345678901", "mail.example.com", "acme@example.com",
       "admin_password must be at least 12 characters"},
      {"admin@example.com", "", "localhost.", "acme@example.com",
       "fqdn \"localhost.\" does not look like a fully-qualified hostname"},
      {"admin@example.com", std::string(73, 'p'), "mail.example.com", "acme@example.com",
       "hash admin password: bcrypt: password length exceeds 72 bytes"},
  };
  for (const auto& c : cases) {
    // The first-mail-domain argument is empty in every row, so no refusal here depends on it.
    auto st = store.Complete(c.admin, c.password, c.fqdn, c.acme, "");
    ASSERT_FALSE(st) << c.admin << " / " << c.fqdn;
    EXPECT_EQ(st.error().Text(), c.err);
  }
  // The too-short refusal carries kPasswordTooShort, so callers can test it with Is instead of
  // matching text.
  EXPECT_TRUE(store.Complete("a@example.com", "12345678901", "mail.example.com", "b@example.com", "")
                  .error()
                  .Is(kPasswordTooShort));
  // None of the refused calls created setup.json.
  EXPECT_FALSE(std::filesystem::exists(dir / "setup.json"));
}

TEST(SetupStore, CompleteStoresNormalisedStateAndGuardsTheAdmin) {
  TempDir dir;
  Store store{dir / "state"};
  // Taken before Complete so the stamped CompletedAt can be checked as not earlier than this.
  const Time before = Time::Now();
  // Exactly 12 bytes passes; a 72-byte password is still accepted.
  auto st = store.Complete("  Admin@Example.COM ", "123456789012", " mail.example.com.",
                           " ACME@Example.com", "  example.com ");
  ASSERT_TRUE(st) << st.error().Text();
  // Emails are trimmed and lower-cased. The host name is trimmed but keeps its trailing dot, and
  // the first mail domain is trimmed.
  EXPECT_EQ(st->AdminEmail, "admin@example.com");
  EXPECT_EQ(st->FQDN, "mail.example.com.");
  EXPECT_EQ(st->ACMEEmail, "acme@example.com");
  EXPECT_EQ(st->FirstMailDomain, "example.com");
  EXPECT_TRUE(st->Completed);
  ASSERT_TRUE(st->CompletedAt.has_value());
  EXPECT_FALSE(st->CompletedAt->Before(before));
  // Hashes are bcrypt 2b at cost 12, in the usual 60-character form.
  EXPECT_TRUE(st->AdminPasswordHash.starts_with("$2b$12$")) << st->AdminPasswordHash;
  EXPECT_EQ(st->AdminPasswordHash.size(), 60u);
  EXPECT_TRUE(CheckPassword(st->AdminPasswordHash, "123456789012"));
  EXPECT_FALSE(CheckPassword(st->AdminPasswordHash, "123456789013"));

  auto loaded = store.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->AdminPasswordHash, st->AdminPasswordHash);
  EXPECT_EQ(loaded->CompletedAt, st->CompletedAt);
  // What Complete returns is byte for byte what it saved.
  EXPECT_EQ(testing::ReadFile(store.Path()), encodeState(*st));

  // Another administrator cannot take over; the file stays as it was.
  const std::string file = testing::ReadFile(store.Path());
  auto other = store.Complete("other@example.com", kPassword, "mx.example.net", "acme@example.net", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "setup already completed under a different admin email");
  EXPECT_TRUE(other.error().Is(kDifferentAdmin));
  EXPECT_EQ(testing::ReadFile(store.Path()), file);

  // The given value is compared untrimmed (but ignoring case).
  auto padded = store.Complete(" admin@example.com", kPassword, "mx.example.net", "acme@example.net", "");
  ASSERT_FALSE(padded);
  EXPECT_TRUE(padded.error().Is(kDifferentAdmin));

  // The same administrator, in other capitals, replaces the whole state.
  const std::string longPassword(72, 'x');
  // A repeat by the same admin replaces every field. An argument left empty, here the first mail
  // domain, becomes empty instead of keeping the old value, and the password gets a new hash.
  auto again = store.Complete("ADMIN@example.com", longPassword, "mx.example.net", "acme@example.net", "");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->FQDN, "mx.example.net");
  EXPECT_EQ(again->FirstMailDomain, "");
  EXPECT_NE(again->AdminPasswordHash, st->AdminPasswordHash);
  EXPECT_TRUE(CheckPassword(again->AdminPasswordHash, longPassword));
  // A 73-byte candidate does not match a 72-byte password, so checking does not cut the input down
  // to 72 bytes.
  EXPECT_FALSE(CheckPassword(again->AdminPasswordHash, longPassword + "y"));
  auto reread = store.Load();
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->FQDN, "mx.example.net");
  EXPECT_EQ(testing::ReadFile(store.Path()).find("first_mail_domain"), std::string::npos);
}

TEST(SetupStore, CompleteReportsUnreadableState) {
  TempDir dir;
  Store store{dir.Path()};
  testing::WriteFile(dir / "setup.json", "not json");
  // Complete must read the current state to compare admin emails, so an unparsable file stops it,
  // and the file is not overwritten.
  auto st = store.Complete("admin@example.com", kPassword, "mail.example.com", "acme@example.com", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("parse setup state: ")) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(dir / "setup.json"), "not json");
}

TEST(Password, HashAndCheck) {
  auto h = HashPassword("s3cret password");
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(h->starts_with("$2b$12$"));
  auto h2 = HashPassword("s3cret password");
  ASSERT_TRUE(h2);
  EXPECT_NE(*h, *h2);  // fresh salt each time
  EXPECT_TRUE(CheckPassword(*h2, "s3cret password"));
  EXPECT_FALSE(CheckPassword(*h, "s3cret passwor"));
  EXPECT_FALSE(CheckPassword(*h, ""));
  // An empty or malformed hash makes CheckPassword return false; it does not throw or report an
  // error.
  EXPECT_FALSE(CheckPassword("", "s3cret password"));
  EXPECT_FALSE(CheckPassword("not a hash", "s3cret password"));
  // A published test vector (Openwall's crypt_blowfish suite): hashes made
  // by other bcrypt implementations verify.
  EXPECT_TRUE(CheckPassword("$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  // Changing one character of the password makes the same stored hash fail.
  EXPECT_FALSE(CheckPassword("$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));
  // 73 bytes is one past the limit. HashPassword's error has only the bcrypt prefix; Complete adds
  // "hash admin password: " in front of it.
  EXPECT_EQ(HashPassword(std::string(73, 'a')).error().Text(), "bcrypt: password length exceeds 72 bytes");
  // The explicit length of 8 keeps the embedded NUL inside the string, and such input is refused.
  EXPECT_FALSE(HashPassword(std::string("with\0nul", 8)));
}

}  // namespace
}  // namespace orvane::setup
