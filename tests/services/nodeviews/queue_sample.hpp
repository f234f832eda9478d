#pragma once
// A `postqueue -p` output and the entries it holds as JSON, shared by the
// parser's tests and the mail-queue view's.
#include <string>

namespace orvane::testing {

// `postqueue -p` of a queue with an active, a deferred and a held message.
inline const std::string kQueue =
    "-Queue ID-  --Size-- ----Arrival Time---- -Sender/Recipient-------\n"
    "3F9B2C0E1A*     512 Tue Mar  5 10:12:13  alice@example.com\n"
    "                                         bob@example.org\n"
    "\n"
    "5A1D4C0E2B     1024 Wed Mar  6 09:01:02  carol@example.com\n"
    "(host mx.example.org[192.0.2.1] said: 450 4.2.0 <dave@example.net>: Recipient address rejected: Greylisted (in reply to RCPT TO command))\n"
    "                                         dave@example.net\n"
    "\n"
    "4TqL0Q2yXxz1Cq!  2048 Thu Mar 14 08:00:00  MAILER-DAEMON\n"
    "                                         erin@example.com\n"
    "\n"
    "-- 3 Kbytes in 3 Requests.\n";

inline const std::string kQueueJSON =
    R"([{"queue_id":"3F9B2C0E1A","size_bytes":512,"received_at":"Tue Mar 5 10:12:13","sender":"alice@example.com"},)"
    R"({"queue_id":"5A1D4C0E2B","size_bytes":1024,"received_at":"Wed Mar 6 09:01:02","sender":"carol@example.com"},)"
    R"({"queue_id":"4TqL0Q2yXxz1Cq!","size_bytes":2048,"received_at":"Thu Mar 14 08:00:00","sender":"MAILER-DAEMON"}])";

}  // namespace orvane::testing
