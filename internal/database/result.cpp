// Statement parameters in text form, and reading text-format results.
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "internal/database/detail.hpp"

namespace orvane::database {

namespace detail {
// The destructor is where the held libpq result is released with PQclear.
ResultHandle::~ResultHandle() { PQclear(res); }
}  // namespace detail

// ---- Params ----

Params& Params::Add(const char* v) {
  // A null pointer becomes a SQL NULL parameter (nullopt), not an empty string.
  if (v == nullptr) values_.emplace_back(std::nullopt);
  else values_.emplace_back(std::string(v));
  return *this;
}

Params& Params::addInt(int64_t v) {
  // 24 bytes hold the longest int64 text, "-9223372036854775808" at 20 characters, so to_chars
  // always fits; the same bound holds for the 20 digits of the largest uint64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  values_.emplace_back(std::string(buf, r.ptr));
  return *this;
}

Params& Params::addUint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  values_.emplace_back(std::string(buf, r.ptr));
  return *this;
}

Params& Params::Add(double v) {
  // PostgreSQL's float input takes "NaN", "Infinity" and "-Infinity" spelled this way, while
  // to_chars would write "nan" or "inf".
  if (std::isnan(v)) {
    values_.emplace_back("NaN");
  } else if (std::isinf(v)) {
    values_.emplace_back(v > 0 ? "Infinity" : "-Infinity");
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest round trip
    values_.emplace_back(std::string(buf, r.ptr));
  }
  return *this;
}

Params& Params::Add(const platform::Time& t) {
  values_.emplace_back(platform::FormatRFC3339Nano(t));
  return *this;
}

Params& Params::Add(std::span<const std::string> v) {
  // Array literal with every element quoted, so no element text can be
  // mistaken for NULL, a separator or a nested array.
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (char c : v[i]) {
      // Inside the quotes only a double quote or a backslash needs escaping. For example, the
      // elements a"b and c become {"a\"b","c"}, and an empty span gives {}.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  values_.emplace_back(std::move(out));
  return *this;
}

Params& Params::Add(std::span<const int64_t> v) {
  std::string out = "{";
  char buf[24];
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Integers go into the literal unquoted, for example {1,-2,3}.
    auto r = std::to_chars(buf, buf + sizeof buf, v[i]);
    out.append(buf, r.ptr);
  }
  out.push_back('}');
  values_.emplace_back(std::move(out));
  return *this;
}

// ---- Row ----

namespace {

// Thrown as std::logic_error, naming the column's index, its field name ("?" without a result),
// the quoted text and the wanted type.
[[noreturn]] void badColumn(const pg_result* res, size_t i, std::string_view want, std::string_view text) {
  throw std::logic_error(fmt::format("column {} ({}): cannot read {} as {}", i,
                                     res ? PQfname(res, static_cast<int>(i)) : "?", Quote(text), want));
}

int64_t parseInt64(const pg_result* res, size_t i, std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text fails too: "12x" stops at 'x', so p falls short of the end and the value is
  // rejected rather than read as 12. An out-of-range number fails through ec.
  if (ec != std::errc() || p != s.data() + s.size()) badColumn(res, i, "integer", s);
  return v;
}

double parseDouble(const pg_result* res, size_t i, std::string_view s) {
  double v = 0;
  // from_chars also reads PostgreSQL's "Infinity", "-Infinity" and "NaN".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) badColumn(res, i, "float", s);
  return v;
}

bool parseBool(const pg_result* res, size_t i, std::string_view s) {
  // Accepts libpq's text form "t"/"f" and the spelled-out words; anything else, such as "yes",
  // throws.
  if (s == "t" || s == "true") return true;
  if (s == "f" || s == "false") return false;
  badColumn(res, i, "boolean", s);
}

platform::Time parseTime(const pg_result* res, size_t i, std::string_view s) {
  auto t = platform::ParsePostgresTimestamp(s);
  if (!t) badColumn(res, i, "time stamp", s);
  return *t;
}

}  // namespace

size_t Row::Size() const { return res_ ? static_cast<size_t>(PQnfields(res_->res)) : 0; }

const char* Row::value(size_t i) const {
  // A Row without a result has Size 0, so it rejects every index.
  if (!res_ || i >= Size()) {
    throw std::out_of_range(fmt::format("column {} out of range (row has {})", i, Size()));
  }
  return PQgetvalue(res_->res, row_, static_cast<int>(i));
}

bool Row::IsNull(size_t i) const {
  // value is called only for its bounds check, so PQgetisnull is never given a column outside the
  // row.
  value(i);  // range check
  return PQgetisnull(res_->res, row_, static_cast<int>(i)) == 1;
}

std::string_view Row::Text(size_t i) const {
  const char* v = value(i);
  // The length comes from PQgetlength rather than a scan for the terminator, so the view covers
  // exactly the value.
  return std::string_view(v, static_cast<size_t>(PQgetlength(res_->res, row_, static_cast<int>(i))));
}

// NULL reads as the zero value (0, false or a default Time); the Opt forms below keep NULL apart
// as nullopt.
int64_t Row::Int64(size_t i) const { return IsNull(i) ? 0 : parseInt64(res_->res, i, Text(i)); }
double Row::Double(size_t i) const { return IsNull(i) ? 0 : parseDouble(res_->res, i, Text(i)); }
bool Row::Bool(size_t i) const { return IsNull(i) ? false : parseBool(res_->res, i, Text(i)); }
platform::Time Row::Time(size_t i) const {
  return IsNull(i) ? platform::Time() : parseTime(res_->res, i, Text(i));
}

std::optional<std::string> Row::OptText(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return std::string(Text(i));
}
std::optional<int64_t> Row::OptInt64(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int64(i);
}
std::optional<double> Row::OptDouble(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Double(i);
}
std::optional<bool> Row::OptBool(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Bool(i);
}
std::optional<platform::Time> Row::OptTime(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Time(i);
}

std::string_view Row::ColumnName(size_t i) const {
  value(i);
  return PQfname(res_->res, static_cast<int>(i));
}

std::optional<size_t> Row::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < Size(); ++i) {
    // The comparison is exact and case-sensitive, and the first column with the name wins; no
    // match gives nullopt.
    if (PQfname(res_->res, static_cast<int>(i)) == name) return i;
  }
  return std::nullopt;
}

// ---- Rows ----

size_t Rows::Size() const { return res_ ? static_cast<size_t>(PQntuples(res_->res)) : 0; }

Row Rows::operator[](size_t i) const {
  // The range is checked here, so the Row receives the result together with a row number known to
  // exist.
  if (i >= Size()) throw std::out_of_range(fmt::format("row {} out of range (result has {})", i, Size()));
  return Row(res_, static_cast<int>(i));
}

int64_t Rows::Affected() const {
  if (!res_) return 0;
  // PQcmdTuples gives an empty string for commands that report no count; from_chars then leaves v
  // at 0.
  std::string_view n = PQcmdTuples(res_->res);
  int64_t v = 0;
  std::from_chars(n.data(), n.data() + n.size(), v);
  return v;
}

std::string_view Rows::Command() const { return res_ ? PQcmdStatus(res_->res) : ""; }

size_t Rows::Columns() const { return res_ ? static_cast<size_t>(PQnfields(res_->res)) : 0; }

std::string_view Rows::ColumnName(size_t i) const {
  if (i >= Columns()) throw std::out_of_range(fmt::format("column {} out of range", i));
  return PQfname(res_->res, static_cast<int>(i));
}

}  // namespace orvane::database
