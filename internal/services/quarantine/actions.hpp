#pragma once
// Releasing and discarding a held message: the one way the administrator
// API, the portal and the digest links change a message's status, each with
// its own actor, owner check and audit entry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/quarantine/message.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace orvane::quarantine {

// Kinds added to the error of the step that failed; the text stays that
// step's own. A failed status change keeps the repository's kinds
// (kNotPending, ...).
inline const ErrorKind kReadFailed{"quarantine message could not be read"};
inline const ErrorKind kNotOwner{"quarantine message belongs to someone else"};
inline const ErrorKind kSendFailed{"re-submission failed"};

// Re-submission runs under its own deadline, not the request's.
inline constexpr std::chrono::seconds kResubmitTimeout{30};

// What the operations work with.
struct ActionDeps {
  Repo& Messages;
  audit::Repo* Audit = nullptr;  // null: nothing is audited
  std::string_view Sendmail = kSendmailBinary;
};

// One release or discard.
struct Action {
  int64_t ID = 0;
  // Stamped on the row and written as the audit entry's actor.
  std::string Actor;
  // Whether the message may be changed by Actor; unset: by anyone.
  std::function<bool(const Message&)> Owns{};
  // The audit entry's action ("quarantine.release", ...); its subject is
  // the short blob id, its detail the changed row, or the row as read
  // before the change with DetailBeforeChange.
  std::string AuditAction;
  bool DetailBeforeChange = false;
  // Parent of the re-submission's own deadline: a client that goes away
  // must not cut a hand-over short.
  Context SendParent = Context::Background();
};

// Reads the message, checks the owner, hands it to sendmail again, then
// marks it released and writes the audit entry (a failed write is
// dropped: the release stands). The message is sent before its status is
// checked: releasing a released message sends it once more and then fails
// with kNotPending. Errors: the read's with kReadFailed, kNotOwner, the
// re-submission's with kSendFailed (nothing changed), the status change's.
Result<Message> Release(const Context& ctx, const ActionDeps& deps, const Action& a);

// Reads the message, checks the owner, marks it discarded, removes its blob
// file (a file left behind is only disk space) and writes the audit entry.
// Errors as for Release, without the re-submission.
Result<Message> Discard(const Context& ctx, const ActionDeps& deps, const Action& a);

}  // namespace orvane::quarantine
