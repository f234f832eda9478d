/*
 * Describes two test records, Address and Sample, to the JSON codec by giving each a json::Table
 * field list and a TableOf overload that returns it. Each table entry pairs a JSON key with a
 * member pointer, sometimes a second name, and flags such as OmitEmpty, NullWhenEmpty, ReadOnly
 * and ColumnOnly. The TableOf overloads never read their pointer argument; only its type picks
 * which table is returned.
 */
#pragma once
// A record that exercises every member type and flag of the codec.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json/record.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::sample {

namespace json = platform::json;
using platform::Time;

struct Address {
  std::string City;
  int Zip = 0;
  // Defaulted equality compares every member in declaration order, so a whole record can be
  // checked against another in one comparison.
  friend bool operator==(const Address&, const Address&) = default;
};

inline const auto kAddressFields = json::Table<Address>{"Address", {
    {"city", &Address::City},
    {"zip", &Address::Zip, "", json::OmitEmpty},
}};
// The pointer is never dereferenced, so a caller can pass a null Address pointer just to select
// this table.
inline const auto& TableOf(const Address*) { return kAddressFields; }

struct Sample {
  int64_t ID = 0;
  std::string Name;
  bool Active = false;
  int Port = 0;
  double Score = 0;
  std::string Note;
  std::optional<bool> Greylist;
  std::optional<bool> Flag;
  std::optional<int> MaybeInt;
  std::optional<int64_t> MaybeBig;
  std::optional<double> MaybeScore;
  std::optional<std::string> MaybeText;
  Time CreatedAt;
  std::optional<Time> SeenAt;
  std::vector<std::string> Tags;
  std::optional<std::vector<std::string>> Changed;
  json::RawJSON Detail;
  Address Home;
  std::vector<Address> Others;
  std::string Secret;
  std::string Computed;
  std::string LowerCode;
  std::string UpperCode;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Keys "code" and "Code" differ only in case and are bound to separate members. Entries such as
// "others" and "computed" give no second name or flags, unlike most entries here.
inline const auto kSampleFields = json::Table<Sample>{"Sample", {
    {"id", &Sample::ID, "id", json::ReadOnly},
    {"name", &Sample::Name, "name"},
    {"active", &Sample::Active, "active"},
    {"port", &Sample::Port, "port"},
    {"score", &Sample::Score, "score"},
    {"note", &Sample::Note, "note", json::OmitEmpty | json::NullWhenEmpty},
    {"greylist", &Sample::Greylist, "greylist_override", json::OmitEmpty},
    {"flag", &Sample::Flag, "flag"},
    {"maybe_int", &Sample::MaybeInt, "maybe_int"},
    {"maybe_big", &Sample::MaybeBig, "maybe_big"},
    {"maybe_score", &Sample::MaybeScore, "maybe_score"},
    {"maybe_text", &Sample::MaybeText, "maybe_text", json::NullWhenEmpty},
    {"created_at", &Sample::CreatedAt, "created_at", json::ReadOnly},
    {"seen_at", &Sample::SeenAt, "seen_at", json::OmitEmpty},
    {"tags", &Sample::Tags, "tags"},
    {"changed", &Sample::Changed, "changed"},
    {"detail", &Sample::Detail, "detail", json::OmitEmpty},
    {"home", &Sample::Home, "home"},
    {"others", &Sample::Others},
    {"secret", &Sample::Secret, "secret", json::ColumnOnly},
    {"computed", &Sample::Computed},
    {"code", &Sample::LowerCode},
    {"Code", &Sample::UpperCode},
}};
inline const auto& TableOf(const Sample*) { return kSampleFields; }

}  // namespace orvane::sample
