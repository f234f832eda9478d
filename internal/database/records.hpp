#pragma once
// Reading result rows into records through their field table. A repository
// selects (or returns) the table's columns in field order, and these
// functions turn each row into the record: NULL is the member's zero value
// and a text that does not fit the member is "scan <Record>: ..." / "scan
// <column>: ...".
//
//   auto rows = pool->Query(ctx, "SELECT " + kDomainFields.SelectList() + " FROM domains");
//   Result<std::vector<Domain>> all = database::ScanRecords<Domain>(std::move(rows));
//   Result<Domain> one = database::ScanOne<Domain>(pool->QueryRow(ctx, sql, {id}), kNotFound);
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/json/record.hpp"

namespace orvane::database {

// The record from the first `columns` values of row, which follow the
// table's Columns(). Their number must match the table's.
namespace detail {
// Fills rec from row's first `columns` values; values is scratch space the
// caller may reuse across rows.
template <typename T>
Status ScanInto(T& rec, const Row& row, size_t columns, std::vector<std::optional<std::string_view>>& values) {
  values.clear();
  for (size_t i = 0; i < columns; ++i) {
    if (row.IsNull(i)) values.emplace_back(std::nullopt);
    else values.emplace_back(row.Text(i));
  }
  return platform::json::tableOf<T>().Scan(rec, values);
}
}  // namespace detail

template <typename T>
  requires platform::json::Record<T>
Result<T> ScanRecord(const Row& row, size_t columns) {
  std::vector<std::optional<std::string_view>> values;
  values.reserve(columns);
  T rec{};
  if (auto st = detail::ScanInto(rec, row, columns, values); !st) return Fail(st.error());
  return rec;
}

// The record from all values of row.
template <typename T>
  requires platform::json::Record<T>
Result<T> ScanRecord(const Row& row) {
  return ScanRecord<T>(row, row.Size());
}

// Every row as a record, in the result's order; the first row that does not
// scan fails the whole list. `columns` as for ScanRecord (all by default).
template <typename T>
  requires platform::json::Record<T>
Result<std::vector<T>> ScanRecords(const Rows& rows, std::optional<size_t> columns = std::nullopt) {
  std::vector<T> out(rows.Size());
  std::vector<std::optional<std::string_view>> values;
  size_t i = 0;
  for (const auto& row : rows) {
    if (auto st = detail::ScanInto(out[i++], row, columns.value_or(row.Size()), values); !st)
      return Fail(st.error());
  }
  return out;
}

// The same for a query's result: its error passes through unchanged.
template <typename T>
  requires platform::json::Record<T>
Result<std::vector<T>> ScanRecords(const Result<Rows>& rows) {
  if (!rows) return Fail(rows.error());
  return ScanRecords<T>(*rows);
}

// A single-row read or write: the row as a record, the query's error
// unchanged, or notFound when there was no row.
template <typename T>
  requires platform::json::Record<T>
Result<T> ScanOne(const Result<Row>& row, const ErrorKind& notFound) {
  if (!row) {
    if (row.error().Is(kNoRows)) return Fail(notFound);
    return Fail(row.error());
  }
  return ScanRecord<T>(*row);
}

// The same without a not-found mapping: no row stays kNoRows.
template <typename T>
  requires platform::json::Record<T>
Result<T> ScanOne(const Result<Row>& row) {
  if (!row) return Fail(row.error());
  return ScanRecord<T>(*row);
}

}  // namespace orvane::database
