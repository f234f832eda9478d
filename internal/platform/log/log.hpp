#pragma once
// The process-wide structured logger: one JSON object per line on standard
// error, {"time":...,"level":"INFO","msg":...,<attributes in order>}. Each
// record is written with one write(2) under a lock, so records from several
// threads never interleave. DEBUG records are dropped. When the output is
// the journal's stream (JOURNAL_STREAM names it), each line starts with its
// syslog priority ("<3>" error … "<7>" debug), which journald strips.
//
//   log::Info("orvane-api listening", {log::String("addr", addr), log::String("version", v)});
//   log::Warn("postfix reload failed", {log::Err(err)});
//
// Never put secrets, passwords or tokens into a record.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/errors.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::platform::log {

enum class Level { Debug, Info, Warn, Error };

struct Attr {
  using Val = std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool,
                           platform::Time, std::vector<std::string>>;
  std::string Key;
  Val Value;
};

inline Attr String(std::string key, std::string_view v) { return {std::move(key), std::string(v)}; }
inline Attr Int(std::string key, int64_t v) { return {std::move(key), v}; }
inline Attr Uint(std::string key, uint64_t v) { return {std::move(key), v}; }
inline Attr Float(std::string key, double v) { return {std::move(key), v}; }
inline Attr Bool(std::string key, bool v) { return {std::move(key), v}; }
// Written in UTC RFC 3339 with up to nine fractional digits.
inline Attr Timestamp(std::string key, platform::Time t) { return {std::move(key), t}; }
// A JSON array of strings (e.g. the list of changed files).
inline Attr Strings(std::string key, std::vector<std::string> v) { return {std::move(key), std::move(v)}; }
// A JSON null.
inline Attr Null(std::string key) { return {std::move(key), nullptr}; }
// The error's text under the key "error".
inline Attr Err(const orvane::Error& e) { return {"error", e.Text()}; }

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

// One record as its line (with the trailing newline); the time is written
// in the local zone.
std::string FormatRecord(platform::Time t, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs);

// Where records go: a file descriptor (standard error by default) or, for
// tests, a function that receives each whole line (never prefixed).
// Whether fd is the journal's stream is decided here. Thread-safe.
void SetOutput(int fd);
void SetOutput(std::function<void(std::string_view line)> sink);
// Back to standard error.
void ResetOutput();

}  // namespace orvane::platform::log
