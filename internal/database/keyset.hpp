#pragma once
// Filtered lists ordered newest first by (time stamp, id), paged by keyset.
//
// A Keyset is the last row of the page before. The next page holds the rows
// strictly after it in that order, so rows sharing one time stamp are neither
// skipped nor repeated. FilteredList builds such a query from fixed SQL
// fragments; values only ever travel as parameters.
//
//   database::FilteredList q("SELECT ... FROM t", "created_at", "id");
//   if (!actor.empty()) q.Where("actor = ?", actor);
//   q.After(before);
//   auto rows = pool->Query(ctx, q.SQL(limit + 1), q.Args());
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/database/database.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::database {

struct Keyset {
  platform::Time At;
  int64_t ID = 0;
};

class FilteredList {
 public:
  // selectFrom: "SELECT <columns> FROM <table>"; the two columns give the
  // order and the keyset. All three are fixed texts of the caller.
  FilteredList(std::string selectFrom, std::string timeColumn, std::string idColumn)
      : sql_(std::move(selectFrom)), time_(std::move(timeColumn)), id_(std::move(idColumn)) {
    sql_ += " WHERE TRUE";
  }

  // Adds " AND (<cond>)"; each "?" in cond stands for the next value, in
  // order. cond is fixed SQL text and must hold no other "?".
  template <typename... Ts>
  FilteredList& Where(std::string_view cond, Ts&&... values) {
    sql_ += " AND (";
    for (char c : cond) {
      if (c == '?') sql_ += "$" + std::to_string(args_.Size() + ++pending_);
      else sql_ += c;
    }
    sql_ += ")";
    pending_ = 0;
    (args_.Add(std::forward<Ts>(values)), ...);
    return *this;
  }

  // Only rows after `at` in the list's order; nothing for the first page.
  FilteredList& After(const std::optional<Keyset>& at) {
    if (at) Where("(" + time_ + ", " + id_ + ") < (?::timestamptz, ?::bigint)", at->At, at->ID);
    return *this;
  }

  // The statement, newest first, with `limit` as its last parameter.
  std::string SQL(int64_t limit) {
    args_.Add(limit);
    return sql_ + " ORDER BY " + time_ + " DESC, " + id_ + " DESC LIMIT $" + std::to_string(args_.Size());
  }
  const Params& Args() const { return args_; }

 private:
  std::string sql_;
  std::string time_;
  std::string id_;
  Params args_;
  size_t pending_ = 0;
};

}  // namespace orvane::database
