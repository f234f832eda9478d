#pragma once
// The quarantine digest: once per due interval each mailbox owner gets a
// German HTML mail listing their held messages, with one-click release and
// discard links that carry single-use tokens.
//
// Runner::Emit makes one run; it reads quarantine_messages, mail_config,
// domains, portal_user_prefs and portal_digest_tracking itself and writes
// portal_digest_tokens and portal_digest_tracking. ConsumeToken spends a
// token when its link is opened.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::mailconfig {
struct Config;
}

namespace orvane::digest {

namespace json = platform::json;

// Both callers give a run this long.
inline constexpr std::chrono::seconds kRunTimeout{300};
// Only messages received within this window make an address a recipient.
inline constexpr int kRecipientWindowDays = 30;
// Entries listed per digest at most.
inline constexpr int kMaxEntries = 50;
// The subject when mail_config's digest_subject is blank, and the title.
inline constexpr std::string_view kDefaultSubject = "Quarant\xC3\xA4ne-Bericht";
inline constexpr std::string_view kDefaultPortalBase = "http://127.0.0.1";
// Token actions.
inline constexpr std::string_view kRelease = "release";
inline constexpr std::string_view kDiscard = "discard";
inline constexpr std::string_view kView = "view";

struct RunStats {
  int64_t Recipients = 0;  // distinct addresses found
  int64_t Mails = 0;       // digests sendmail accepted
  int64_t Entries = 0;     // entries listed in those digests
};
inline const auto kRunStatsFields = json::Table<RunStats>{"RunStats", {
    {"recipients", &RunStats::Recipients},
    {"mails_sent", &RunStats::Mails},
    {"entries_total", &RunStats::Entries},
}};
inline const auto& TableOf(const RunStats*) { return kRunStatsFields; }

// One listed message.
struct Entry {
  int64_t ID = 0;
  std::string BlobID{};
  platform::Time ReceivedAt{};
  std::string Sender{};
  std::string Subject{};  // "" when NULL
  double Score = 0;       // 0 when NULL
  std::string Reason{};   // "" when NULL
};

// One link token before it is stored.
struct Action {
  int64_t EntryID = 0;
  std::string Action;  // kRelease, kDiscard or kView
  std::string Token;   // raw; only its hash is stored
};

// The counts reached and, when the run ended early, why.
struct EmitResult {
  RunStats Stats;
  std::optional<Error> Err;
};

struct Runner {
  std::shared_ptr<database::Pool> Pool{};
  // Put in front of every link; trailing "/" are dropped.
  std::string PortalBase{};
  // Empty: "noreply@" + mail_config's hostname ("localhost" when empty).
  std::string From{};
  // Empty: "sendmail" from PATH.
  std::string SendmailBin{};
  // Empty: the wall clock.
  std::function<platform::Time()> Now{};

  // One run under ctx (callers give it kRunTimeout). Per-recipient failures
  // are logged as warnings and skipped; a failure to read the configuration
  // or the recipients, or the end of ctx, ends the run with an error.
  EmitResult Emit(const Context& ctx) const;

 private:
  // Stores the entries' tokens, then builds and sends one digest.
  Status sendOne(const Context& ctx, const mailconfig::Config& cfg, const std::string& recipient,
                 const std::vector<Entry>& entries) const;
};

// -- Parts the runner is made of, for its tests and for the action links ----

// A duration text ("24h", "1h30m", "-1.5h", "90s", "0"): optional sign, then
// numbers with optional fractions, each with a unit of ns, us, µs, ms, s, m,
// h. Surrounding white space is ignored. nullopt when unreadable or empty.
std::optional<std::chrono::nanoseconds> ParseInterval(std::string_view text);

// 32 random bytes in URL-safe base64 without padding (43 characters).
Result<std::string> NewToken();
// The stored form: SHA-256 of the token text, 64 lower-case hex digits.
std::string HashToken(std::string_view raw);

// base without trailing "/" + "/portal/digest/action?action=..&id=..&token=..".
std::string ActionLink(std::string_view portalBase, std::string_view action, int64_t entryID,
                       std::string_view token);

// The HTML document of one digest. links holds the raw tokens keyed
// "<entry id>-<action>".
std::string RenderBody(std::string_view recipient, const std::vector<Entry>& entries,
                       const std::map<std::string, std::string>& links, std::string_view portalBase);

// -- When the scheduler fires ----------------------------------------------

// Ticks closer together than this never both start a run.
inline constexpr std::chrono::seconds kMinFireGap{45};

struct SendTime {
  int Hour = 0;
  int Minute = 0;
  friend bool operator==(const SendTime&, const SendTime&) = default;
};
// The time used when mail_config's digest_send_time does not parse.
inline constexpr SendTime kDefaultSendTime{8, 0};

// "HH:MM" after trimming: split at the first ":", both parts non-empty
// decimal digits (any number of them), hour at most 23, minute at most 59.
// nullopt otherwise ("24:00", "7", "07:30:00", "-1:30", "").
std::optional<SendTime> ParseSendTime(std::string_view text);

// Whether a tick at t starts a digest run: the digest is enabled, no run
// started within kMinFireGap before t (lastFire is the zero time when none
// has), and t's UTC hour and minute are the send time's (kDefaultSendTime
// when sendTime does not parse).
bool ShouldFire(const platform::Time& t, bool enabled, std::string_view sendTime, const platform::Time& lastFire);

// What a spent token was issued for.
struct ConsumedToken {
  std::string Email;
  std::string Action;
  int64_t EntryID = 0;  // 0 when the row has none
};

// A link token that is unknown, already used or older than 24 hours.
inline const ErrorKind kTokenNotFound{"digest token not found"};

// Spends a token that is unused and younger than 24 hours and returns what it
// was for; kTokenNotFound (and database::kNoRows) when no such token exists
// (unknown, used or expired), other database errors as they are.
Result<ConsumedToken> ConsumeToken(const Context& ctx, database::Pool& pool, std::string_view rawToken);
// What ConsumeToken would return, without spending the token.
Result<ConsumedToken> CheckToken(const Context& ctx, database::Pool& pool, std::string_view rawToken);

// The link tokens as the public action endpoint reads and spends them.
class Tokens {
 public:
  explicit Tokens(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}
  Result<ConsumedToken> Consume(const Context& ctx, std::string_view rawToken) const {
    return ConsumeToken(ctx, *pool_, rawToken);
  }
  Result<ConsumedToken> Check(const Context& ctx, std::string_view rawToken) const {
    return CheckToken(ctx, *pool_, rawToken);
  }

 private:
  std::shared_ptr<database::Pool> pool_;
};

}  // namespace orvane::digest
