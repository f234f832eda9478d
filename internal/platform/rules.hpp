#pragma once
// Field rules of request records: after a record is decoded, each of its
// text fields is checked against its rules. A failure is reported one line
// per failing field, in the fields' declaration order, naming the first rule
// that failed:
//
//   Key: 'Request.AdminPassword' Error:Field validation for 'AdminPassword' failed on the 'min' tag
//
// lines joined by "\n". Handlers bind request bodies with these tables
// (handlers/binding.hpp); services whose input also arrives another way
// (orvane-ctl) keep their table next to the record.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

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

// The addr-spec form the Email rule accepts (without trimming).
bool looksLikeEmail(std::string_view s);

}  // namespace orvane::platform
