#pragma once
// What a real MIME parser (Python's email package) and HTML parser
// (html.parser) make of a mail: runs mailcheck.py next to this file and
// collects its "key<TAB>value" lines. Used by the mail and digest tests.
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/exec/exec.hpp"
#include "tests/support/paths.hpp"

namespace orvane::testing {

class ParsedMail {
 public:
  explicit ParsedMail(const std::string& message) {
    platform::exec::Command cmd{
        .Path = python(),
        .Args = {orvane::testing::SourceDir() + "/tests/platform/mail/mailcheck.py"},
        .Stdin = message};
    auto r = platform::exec::Run(Context::Background(), cmd);
    if (!r) throw std::runtime_error("mailcheck.py: " + r.error().WithStderr().Text());
    std::string_view rest = r->Stdout;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      values_[std::string(line.substr(0, tab))].push_back(unescape(line.substr(tab + 1)));
    }
  }

  // The first value of key; "" when absent.
  std::string Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? "" : it->second.front();
  }
  bool Has(const std::string& key) const { return values_.contains(key); }
  std::vector<std::string> All(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  // Debian's interpreter when present: a version-manager shim on PATH costs
  // a second per start.
  static std::string python() {
    return platform::exec::LookPath("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  }
  static std::string unescape(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '\\' || i + 1 == v.size()) {
        out.push_back(v[i]);
        continue;
      }
      char n = v[++i];
      out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
    }
    return out;
  }
  std::map<std::string, std::vector<std::string>> values_;
};

}  // namespace orvane::testing
