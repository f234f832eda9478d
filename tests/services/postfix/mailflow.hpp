#pragma once
// Mail through a test Postfix: the snippet orvane-ctl prints, one SMTP
// session, and polling RCPT until a reload has reached smtpd.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/postfix/smtp.hpp"
#include "tests/support/mountns.hpp"

namespace orvane::postfixtest {

// What `orvane-ctl postfix snippet` prints.
inline std::string ctlSnippet() {
  auto r = orvane::testing::RunProgram({.Argv = {orvane::testing::BinaryPath("orvane-ctl"), "postfix", "snippet"}});
  if (!r || r->Status.Code != 0) {
    ADD_FAILURE() << "orvane-ctl postfix snippet: " << (r ? r->Stderr : r.error().Text());
    return "";
  }
  return r->Stdout;
}

// One SMTP session: the reply to each RCPT, then DATA when one was accepted.
struct Sent {
  std::vector<SmtpReply> Rcpt;
  SmtpReply Data;
};
inline Sent sendMail(int port, const std::vector<std::string>& rcpts, const std::string& subject) {
  Sent s;
  SmtpClient c;
  EXPECT_EQ(c.Connect(port).Code, 220);
  EXPECT_EQ(c.Command("EHLO client.orvane.test").Code, 250);
  EXPECT_EQ(c.Command("MAIL FROM:<sender@origin.test>").Code, 250);
  bool any = false;
  for (const auto& r : rcpts) {
    s.Rcpt.push_back(c.Command("RCPT TO:<" + r + ">"));
    any = any || s.Rcpt.back().Code == 250;
  }
  if (any) {
    s.Data = c.Data("From: sender@origin.test\nSubject: " + subject + "\n\nHello.\n.leading dot\n");
  }
  c.Command("QUIT");
  return s;
}

// The reply code to RCPT for one address, asked until it is `want` or limit
// passes (a reload reaches smtpd processes one after another).
inline int waitForRcpt(int port, const std::string& rcpt, int want, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int got = 0;
  do {
    SmtpClient c;
    c.Connect(port);
    c.Command("HELO client.orvane.test");
    c.Command("MAIL FROM:<sender@origin.test>");
    got = c.Command("RCPT TO:<" + rcpt + ">").Code;
    c.Command("QUIT");
    if (got == want) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } while (std::chrono::steady_clock::now() < until);
  return got;
}

}  // namespace orvane::postfixtest
