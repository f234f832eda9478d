#pragma once
// What `orvane-ctl backup` writes and `orvane-ctl restore` reads: the layout
// of a backup folder and its manifest.
//
//   DIR/database.dump     pg_dump of the database, custom format
//   DIR/files/etc/orvane/...       copies of the node's files (mode 0600,
//   DIR/files/var/lib/orvane/...   their own modes and owners are in the manifest)
//   DIR/manifest.json     written last: a folder without it is no backup
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::ctl::backup {

namespace json = platform::json;

// The folders a node is rebuilt from besides its database: configuration,
// secrets and DKIM keys, and the state with the quarantine's message files.
inline constexpr std::array<std::string_view, 2> kRoots = {"/etc/orvane", "/var/lib/orvane"};

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kDumpName = "database.dump";
inline constexpr std::string_view kFilesName = "files";
inline constexpr std::string_view kFormat = "orvane-backup";
inline constexpr int64_t kFormatVersion = 1;

inline constexpr std::string_view kTypeDir = "dir";
inline constexpr std::string_view kTypeFile = "file";
inline constexpr std::string_view kTypeSymlink = "symlink";

// One file system entry below a root (the roots themselves included).
struct Entry {
  std::string Path;    // absolute path on the node
  std::string Type;    // kTypeDir, kTypeFile or kTypeSymlink
  std::string Mode;    // permission bits in octal, e.g. "2750"
  std::string Owner;   // user and group names, used first on restore;
  std::string Group;   // the numbers when the name is unknown there
  int64_t UID = 0;
  int64_t GID = 0;
  int64_t Size = 0;    // files
  std::string SHA256;  // files: 64 lower-case hexadecimal digits
  std::string Target;  // symbolic links
};

inline const auto kEntryFields = json::Table<Entry>{
    "Entry",
    {
        {"path", &Entry::Path, ""},
        {"type", &Entry::Type, ""},
        {"mode", &Entry::Mode, ""},
        {"owner", &Entry::Owner, ""},
        {"group", &Entry::Group, ""},
        {"uid", &Entry::UID, ""},
        {"gid", &Entry::GID, ""},
        {"size", &Entry::Size, "", json::OmitEmpty},
        {"sha256", &Entry::SHA256, "", json::OmitEmpty},
        {"target", &Entry::Target, "", json::OmitEmpty},
    }};
inline const auto& TableOf(const Entry*) { return kEntryFields; }

struct Dump {
  std::string File;  // name inside the backup folder
  int64_t Size = 0;
  std::string SHA256;
};

inline const auto kDumpFields = json::Table<Dump>{
    "Dump",
    {
        {"file", &Dump::File, ""},
        {"size", &Dump::Size, ""},
        {"sha256", &Dump::SHA256, ""},
    }};
inline const auto& TableOf(const Dump*) { return kDumpFields; }

struct Manifest {
  std::string Format;
  int64_t FormatVersion = 0;
  std::string Version;  // of the orvane-ctl that wrote it
  std::string Host;
  platform::Time CreatedAt;
  Dump Database;
  std::vector<Entry> Files;
};

inline const auto kManifestFields = json::Table<Manifest>{
    "Manifest",
    {
        {"format", &Manifest::Format, ""},
        {"format_version", &Manifest::FormatVersion, ""},
        {"version", &Manifest::Version, ""},
        {"host", &Manifest::Host, ""},
        {"created_at", &Manifest::CreatedAt, ""},
        {"database", &Manifest::Database, ""},
        {"files", &Manifest::Files, ""},
    }};
inline const auto& TableOf(const Manifest*) { return kManifestFields; }

// Where the copy of a node path lies in the backup folder.
inline std::string CopyPath(const std::string& dir, const std::string& nodePath) {
  return dir + "/" + std::string(kFilesName) + nodePath;
}

struct FileSum {
  int64_t Size = 0;
  std::string SHA256;
};

// Size and SHA-256 of a file, read without following a final symbolic link.
Result<FileSum> SumFile(const std::string& path);

// The services that read and write the node's database and files.
inline constexpr std::array<std::string_view, 2> kUnits = {"orvane-api.service", "orvane-scheduler.service"};
inline constexpr std::string_view kSystemdDir = "/run/systemd/system";

// Running as root on a host booted with systemd: the commands that replace
// or remove the node's state stop the services around it.
bool UnderSystemd();
// "systemctl <verb> orvane-api.service orvane-scheduler.service";
// "systemctl <verb>: <cause> (<stderr>)".
Status Systemctl(std::string_view verb);

// Error texts of libpq and the PostgreSQL tools may span lines; the commands
// report one line.
std::string OneLine(std::string_view text);

}  // namespace orvane::ctl::backup
