// Handing a held message back to the mail system, and the placeholder
// message stored when no raw message came in.
#include <string>
#include <string_view>

#include "internal/platform/exec/exec.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace orvane::quarantine {

namespace exec = platform::exec;

Status ResubmitViaSendmail(const Context& ctx, const std::string& path, std::string_view recipient,
                           std::string_view sendmail) {
  if (recipient.ends_with('>')) recipient.remove_suffix(1);
  if (recipient.starts_with('<')) recipient.remove_prefix(1);
  // Opened first so that a blob held by another node (or discarded) fails
  // with the system's own "open <path>: ..." text and nothing is started.
  if (auto st = BlobReadable(path); !st) return st;
  // "-i": a line holding only "." is message text, not the end of it.
  // "--": a recipient starting with "-" stays a recipient.
  exec::Command cmd{
      .Path = std::string(sendmail),
      .Args = {"-i", "--", std::string(recipient)},
      .StdinFile = path,
  };
  auto run = exec::Run(ctx, cmd);
  if (!run) return Fail(run.error().WithStderr().Wrapf("sendmail {}", recipient));
  return Ok();
}

namespace {

// Header values come from the caller; a line break in one must not start a
// header of its own.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

std::string syntheticMessage(const StoreRequest& req, platform::Time now) {
  std::string m;
  m += "From: " + oneLine(req.Sender) + "\r\n";
  m += "To: " + oneLine(req.Recipient) + "\r\n";
  if (!req.Subject.empty()) m += "Subject: " + oneLine(req.Subject) + "\r\n";
  m += "Date: " + platform::FormatRFC1123Z(now) + "\r\n";
  m += "\r\n";
  m += "[quarantined placeholder body \xE2\x80\x94 no raw message was provided]\r\n";
  if (!req.Reason.empty()) m += "[reason: " + oneLine(req.Reason) + "]\r\n";
  return m;
}

}  // namespace orvane::quarantine
