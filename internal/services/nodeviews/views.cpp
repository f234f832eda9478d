/*
 * Gathers this node's views by running postqueue and journalctl under the caller's context and by
 * checking quarantine blob files on disk. Failures of the tools give empty results rather than
 * errors.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "internal/platform/exec/exec.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/nodeviews/lines.hpp"
#include "internal/services/nodeviews/nodeviews.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace orvane::nodeviews {

namespace {

namespace exec = platform::exec;
namespace json = platform::json;

constexpr size_t kMaxJournalLine = 1024 * 1024 - 1;

}  // namespace

std::optional<std::vector<postQueueEntry>> MailQueue(const Context& ctx) {
  auto r = exec::Run(ctx, {.Path = "postqueue", .Args = {"-p"}});
  if (!r) return std::vector<postQueueEntry>{};  // no queue tool: an empty list rather than an error
  return parsePostqueue(r->Stdout);
}

std::vector<std::string> JournalEntries(const Context& ctx, int tail) {
  auto r = exec::Run(ctx, {.Path = "journalctl",
                           .Args = {"-u", std::string(kServiceUnit), "-n", std::to_string(tail), "-o", "json",
                                    "--no-pager"}});
  std::vector<std::string> entries;
  if (!r) return entries;
  eachLine(r->Stdout, kMaxJournalLine, [&](std::string_view line) {
    if (line.empty()) return;
    // Each entry stays a JSON object; a line that is not JSON is dropped
    // rather than breaking the answer.
    if (auto v = json::Parse(line); v) entries.push_back(v->Encode());
  });
  return entries;
}

bool ValidBlobID(std::string_view id) {
  // Only these characters reach BlobFilePath, so an id cannot carry a slash or a dot into the
  // path.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> BlobFile(std::string_view dir, std::string_view id) {
  if (!ValidBlobID(id)) return Fail(kInvalidBlobID);
  std::string path = quarantine::BlobFilePath(dir, id);
  // fstat runs on the opened descriptor, so the regular-file check applies to the very file that
  // opened; a directory or a missing file both give kBlobNotFound.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  bool readable = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (fd >= 0) ::close(fd);
  if (!readable) return Fail(kBlobNotFound);
  return path;
}

}  // namespace orvane::nodeviews
