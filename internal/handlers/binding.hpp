#pragma once
// Request binding: decode a JSON body into a zero-valued record, then check
// the record's field rules. A rule failure is reported one line per failing
// field, in the fields' declaration order, naming the first rule that failed:
//
//   Key: 'Request.AdminPassword' Error:Field validation for 'AdminPassword' failed on the 'min' tag
//
// lines joined by "\n". A record gets one rule table next to its handler
// (or next to the record, when another program checks it too):
//
//   const RuleTable<loginRequest> kRules{"loginRequest", {
//       {"Email", &loginRequest::Email, {Required()}},
//       {"Password", &loginRequest::Password, {Required()}},
//   }};
//   auto in = Bind(req, kRules);
//   if (!in) return http::ErrorJSON(400, in.error().Text());
#include <utility>

#include "internal/platform/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/rules.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// The rule machinery lives in platform/rules.hpp, so services can check
// their records the same way; handlers name it from here.
using platform::Email;
using platform::FieldRules;
using platform::fieldErrorLine;
using platform::looksLikeEmail;
using platform::Min;
using platform::Required;
using platform::Rule;
using platform::RuleTable;
using platform::Validate;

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

}  // namespace orvane::handlers
