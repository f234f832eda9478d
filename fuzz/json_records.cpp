// Request-body decoding into records, as the handlers do it. The first byte
// picks the record; the rest is the body. Every decoded record must encode
// to JSON that decodes to the same record (one encode/decode turn is a
// fixed point), and the checks the handlers run next must not fail hard.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/handlers/binding.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/domains/repo.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "internal/services/mailfilters/filters.hpp"
#include "internal/services/portalprefs/prefs.hpp"
#include "internal/services/quarantine/message.hpp"
#include "internal/services/setup/state.hpp"
#include "internal/services/setup/store.hpp"
#include "internal/services/setup/validate.hpp"

namespace orvane::fuzzrecords {

namespace json = platform::json;

// Every member kind the codec knows, nested records and lists included.
struct Inner {
  std::string Name;
  std::optional<int> Level;
};
inline const auto kInnerFields = json::Table<Inner>{"Inner", {
    {"name", &Inner::Name},
    {"level", &Inner::Level, "", json::OmitEmpty},
}};
inline const auto& TableOf(const Inner*) { return kInnerFields; }

struct Probe {
  bool Flag = false;
  int Small = 0;
  int64_t Big = 0;
  double Ratio = 0;
  std::string Text;
  platform::Time At;
  json::RawJSON Raw;
  std::vector<std::string> Tags;
  std::optional<std::vector<std::string>> MaybeTags;
  Inner One;
  std::vector<Inner> Many;
  std::optional<std::vector<Inner>> MaybeMany;
  std::optional<Inner> MaybeOne;
  std::optional<double> MaybeRatio;
  std::optional<platform::Time> MaybeAt;
};
inline const auto kProbeFields = json::Table<Probe>{"Probe", {
    {"flag", &Probe::Flag},
    {"small", &Probe::Small},
    {"big", &Probe::Big},
    {"ratio", &Probe::Ratio},
    {"text", &Probe::Text},
    {"at", &Probe::At},
    {"raw", &Probe::Raw, "", json::OmitEmpty},
    {"tags", &Probe::Tags},
    {"maybe_tags", &Probe::MaybeTags},
    {"one", &Probe::One},
    {"many", &Probe::Many},
    {"maybe_many", &Probe::MaybeMany},
    {"maybe_one", &Probe::MaybeOne, "", json::OmitEmpty},
    {"maybe_ratio", &Probe::MaybeRatio, "", json::OmitEmpty},
    {"maybe_at", &Probe::MaybeAt, "", json::OmitEmpty},
}};
inline const auto& TableOf(const Probe*) { return kProbeFields; }

}  // namespace orvane::fuzzrecords

namespace {

using namespace orvane;
namespace json = platform::json;

// Decodes body as T; a decoded record is put through one more
// encode/decode turn, which must give the same JSON.
template <typename T>
std::optional<T> decode(std::string_view body) {
  auto rec = json::Decode<T>(body);
  if (!rec) {
    FUZZ_CHECK(!rec.error().Text().empty());
    return std::nullopt;
  }
  const std::string once = json::Encode(*rec);
  FUZZ_CHECK(json::Parse(once).has_value());
  auto again = json::Decode<T>(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::Encode(*again) == once);
  return std::move(*rec);
}

const handlers::RuleTable<setup::Request>& setupRules() {
  using handlers::Email;
  using handlers::Min;
  using handlers::Required;
  static const handlers::RuleTable<setup::Request> table{"Request", {
      {"AdminEmail", &setup::Request::AdminEmail, {Required(), Email()}},
      {"AdminPassword", &setup::Request::AdminPassword, {Required(), Min(setup::kMinPasswordBytes)}},
      {"FQDN", &setup::Request::FQDN, {Required()}},
      {"ACMEEmail", &setup::Request::ACMEEmail, {Required(), Email()}},
  }};
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      if (auto d = decode<domains::Domain>(body)) {
        if (auto name = domains::normalizeName(d->Name); name) FUZZ_CHECK(domains::normalizeName(*name) == *name);
        domains::applyDefaults(*d);
        (void)decode<domains::Domain>(json::Encode(*d));
      }
      break;
    case 1:
      (void)decode<mailconfig::Config>(body);
      break;
    case 2:
      if (auto f = decode<mailfilters::SenderFilter>(body); f && mailfilters::ValidateSender(*f)) {
        // What validation stored passes again unchanged.
        auto again = *f;
        FUZZ_CHECK(mailfilters::ValidateSender(again).has_value());
        FUZZ_CHECK(json::Encode(again) == json::Encode(*f));
      }
      break;
    case 3:
      if (auto f = decode<mailfilters::ContentFilter>(body); f && mailfilters::ValidateContent(*f)) {
        auto again = *f;
        FUZZ_CHECK(mailfilters::ValidateContent(again).has_value());
        FUZZ_CHECK(json::Encode(again) == json::Encode(*f));
      }
      break;
    case 4:
      (void)decode<quarantine::StoreRequest>(body);
      break;
    case 5:
      if (auto r = decode<setup::Request>(body)) {
        // The rule lines name each failing field once, in field order.
        const std::string lines = handlers::Validate(*r, setupRules());
        if (!lines.empty()) FUZZ_CHECK(lines.starts_with("Key: 'Request."));
        if (lines.empty()) (void)setup::parseAddress(r->AdminEmail);
        (void)setup::looksLikeFQDN(r->FQDN);
      }
      break;
    case 6:
      if (auto p = decode<portalprefs::Prefs>(body)) (void)portalprefs::normalizeEmail(p->Email);
      break;
    case 7:
      (void)decode<fuzzrecords::Probe>(body);
      break;
  }
  return 0;
}
