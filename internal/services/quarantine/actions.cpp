/*
 * Release and Discard each read the message through readOwned, change its status in the
 * repository, then pass the rows from before and after the change to auditChange. Release first
 * hands the blob to sendmail, so a failed hand-over leaves the row unchanged.
 */
#include "internal/services/quarantine/actions.hpp"

#include <utility>

namespace orvane::quarantine {

namespace {

// The message, if Actor may change it.
Result<Message> readOwned(const Context& ctx, const ActionDeps& deps, const Action& a) {
  auto m = deps.Messages.Get(ctx, a.ID);
  if (!m) return Fail(m.error().Also(kReadFailed));
  // When Owns is unset, the owner check is skipped.
  if (a.Owns && !a.Owns(*m)) return Fail(kNotOwner);
  return m;
}

void auditChange(const Context& ctx, const ActionDeps& deps, const Action& a, const Message& before,
                 const Message& after) {
  if (deps.Audit == nullptr) return;
  audit::Entry e;
  e.Actor = a.Actor;
  e.Action = a.AuditAction;
  e.Subject = ShortID(after.BlobID);
  e.Detail = audit::MustMarshalDetail(a.DetailBeforeChange ? before : after);
  (void)deps.Audit->Log(ctx, e);  // the change stands either way
}

}  // namespace

Result<Message> Release(const Context& ctx, const ActionDeps& deps, const Action& a) {
  auto m = readOwned(ctx, deps, a);
  if (!m) return m;
  {
    // The deadline hangs off SendParent, not ctx, so a request that ends does not cut sendmail
    // short.
    auto own = Context::WithTimeout(a.SendParent, kResubmitTimeout);
    CancelGuard done(own);
    if (auto st = ResubmitViaSendmail(own, deps.Messages.BlobPath(*m), m->Recipient, deps.Sendmail); !st)
      return Fail(st.error().Also(kSendFailed));
  }
  auto released = deps.Messages.MarkReleased(ctx, a.ID, a.Actor);
  if (!released) return released;
  auditChange(ctx, deps, a, *m, *released);
  return released;
}

Result<Message> Discard(const Context& ctx, const ActionDeps& deps, const Action& a) {
  auto m = readOwned(ctx, deps, a);
  if (!m) return m;
  auto discarded = deps.Messages.MarkDiscarded(ctx, a.ID, a.Actor);
  if (!discarded) return discarded;
  (void)deps.Messages.RemoveBlob(*discarded);
  auditChange(ctx, deps, a, *m, *discarded);
  return discarded;
}

}  // namespace orvane::quarantine
