#pragma once
// Request binding: decode a JSON body into a zero-valued record, then check
// the record's field rules. A rule failure is reported one line per failing
// field, in the fields' declaration order, naming the first rule that failed:
//
//   Key: 'Request.AdminPassword' Error:Field validation for 'AdminPassword' failed on the 'min' tag
//
// lines joined by "\n". A record gets one rule table next to its handler:
//
//   const RuleTable<setup::Request> kRules{"Request", {
//       {"AdminEmail", &setup::Request::AdminEmail, {Required(), Email()}},
//       {"AdminPassword", &setup::Request::AdminPassword, {Required(), Min(12)}},
//   }};
//   auto in = Bind(req, kRules);
//   if (!in) return http::ErrorJSON(400, in.error().Text());
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/json/record.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// One rule: the tag named in the message and the test a value must pass.
struct Rule {
  std::string Tag;
  std::function<bool(std::string_view)> Check;
};

// Not empty.
Rule Required();
// An e-mail address in addr-spec form ("local@domain.tld"); white space
// around it is allowed, as the value is trimmed before it is stored.
Rule Email();
// At least n characters (UTF-8 code points, not bytes).
Rule Min(size_t n);

template <typename T>
struct FieldRules {
  std::string_view Field;  // the member's name as reported ("AdminEmail")
  std::string T::*Member;
  std::vector<Rule> Rules;
};

template <typename T>
struct RuleTable {
  std::string_view Record;  // the record's name as reported ("Request")
  std::vector<FieldRules<T>> Fields;
};

// "Key: '<record>.<field>' Error:Field validation for '<field>' failed on the '<tag>' tag"
std::string fieldErrorLine(std::string_view record, std::string_view field, std::string_view tag);

// "" when every field passes; else the failure lines.
template <typename T>
std::string Validate(const T& rec, const RuleTable<T>& table) {
  std::string out;
  for (const auto& f : table.Fields) {
    for (const auto& r : f.Rules) {
      if (r.Check(rec.*(f.Member))) continue;
      if (!out.empty()) out.push_back('\n');
      out += fieldErrorLine(table.Record, f.Field, r.Tag);
      break;  // first failing rule per field
    }
  }
  return out;
}

// The decoded, valid record; or an error whose text is the decoder's message
// or the rule lines (both answered with 400).
template <typename T>
  requires platform::json::Record<T>
Result<T> Bind(const http::Request& req, const RuleTable<T>& table) {
  auto rec = platform::json::Decode<T>(req.Body());
  if (!rec) return Fail(rec.error());
  if (auto lines = Validate(*rec, table); !lines.empty()) return Fail(Error(std::move(lines)));
  return rec;
}

// The addr-spec form the Email rule accepts (without trimming).
bool looksLikeEmail(std::string_view s);

}  // namespace orvane::handlers
