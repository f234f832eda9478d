// orvane-ctl setup: the first-run setup from a terminal (prompts, the
// password twice without echo) or from a script (flags, the password from a
// file or standard input, never from the command line). The rules, the
// hashing and setup.json are the setup service's, as for
// POST /api/v1/setup/complete.
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmd/orvane-ctl/commands.hpp"
#include "cmd/orvane-ctl/terminal.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text.hpp"
#include "internal/platform/timefmt/time.hpp"
#include "internal/services/setup/store.hpp"

namespace orvane::ctl {
namespace {

namespace fs = platform::fs;

constexpr std::string_view kSetupUsage =
    "Usage: orvane-ctl setup [--admin-email <addr>] [--fqdn <host>] [--acme-email <addr>]\n"
    "                        [--first-mail-domain <domain>] [--password-file <file> | --password-stdin]\n"
    "On a terminal it asks for what the flags do not give, the password twice without echo.\n"
    "Otherwise --admin-email, --fqdn, --acme-email and a password source are required.\n"
    "The password is never taken from the command line.\n";

// Longer input is no password (bcrypt takes at most 72 bytes); it is not
// read further.
constexpr size_t kMaxPasswordInput = 4096;

struct Flags {
  std::optional<std::string> adminEmail, fqdn, acmeEmail, firstMailDomain, passwordFile;
  bool passwordStdin = false;
  bool help = false;
};

// A usage error: its text (never an argument's value) or "" for the usage
// alone.
Result<Flags> parseFlags(Args args) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string>* target = nullptr;
    if (a == "--admin-email") target = &f.adminEmail;
    else if (a == "--fqdn") target = &f.fqdn;
    else if (a == "--acme-email") target = &f.acmeEmail;
    else if (a == "--first-mail-domain") target = &f.firstMailDomain;
    else if (a == "--password-file") target = &f.passwordFile;
    if (target != nullptr) {
      if (i + 1 == args.size()) return Failf("setup: {} needs a value", a);
      *target = args[++i];
      continue;
    }
    if (a == "--password-stdin") {
      f.passwordStdin = true;
    } else if (a == "-h" || a == "--help") {
      f.help = true;
    } else if (a.starts_with("--password") || a.starts_with("--admin-password")) {
      return Failf(
          "setup: the password is never taken from the command line (other users can read it there): "
          "use --password-file, --password-stdin or the prompt");
    } else if (a.starts_with("-")) {
      // The name only: "--flag=value" may hold a secret.
      return Failf("setup: unknown flag {}", Quote(a.substr(0, a.find('='))));
    } else {
      return Failf("setup: unexpected argument: give every value with its flag");
    }
  }
  if (f.passwordStdin && f.passwordFile) {
    return Failf("setup: --password-file and --password-stdin exclude each other");
  }
  return f;
}

int usage(Io io, const Error& e) {
  io.err << e.Text() << '\n' << kSetupUsage;
  return kExitUsage;
}

int refuse(Io io, std::string_view text) {
  // One line per reason (the field rules give one per failing field).
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    io.err << "setup: " << text.substr(start, nl == std::string_view::npos ? nl : nl - start) << '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return kExitFailed;
}

// Asks for a value the flags did not give; nullopt at end of input.
std::optional<std::string> ask(Io io, std::string_view prompt) {
  io.err << prompt << std::flush;
  return ReadLine();
}

std::optional<std::string> askSecret(Io io, std::string_view prompt) {
  io.err << prompt << std::flush;
  return ReadSecretLine();
}

}  // namespace

// orvane-ctl setup [flags]
int RunSetup(Args args, Io io) {
  auto flags = parseFlags(args);
  if (!flags) return usage(io, flags.error());
  if (flags->help) {
    io.out << kSetupUsage;
    return kExitOK;
  }

  const setup::Store store{std::string(setup::kDefaultDir)};
  // An unreadable state is left to Complete, which reports it as the API does.
  if (auto cur = store.Load(); cur && cur->Completed) {
    std::string since = cur->CompletedAt ? " since " + platform::FormatRFC3339(*cur->CompletedAt) : "";
    return refuse(io, "this node is already set up (administrator " + cur->AdminEmail + since +
                          "); nothing was changed. A signed-in administrator can run it again through "
                          "POST /api/v1/setup/complete");
  }

  const bool fromSource = flags->passwordStdin || flags->passwordFile.has_value();
  const bool interactive = !fromSource && StdinIsTerminal();
  if (!interactive && (!fromSource || !flags->adminEmail || !flags->fqdn || !flags->acmeEmail)) {
    return usage(io, Error("setup: without a terminal, --admin-email, --fqdn, --acme-email and "
                           "--password-file or --password-stdin are required"));
  }

  setup::Request req;
  if (interactive) {
    const auto noInput = [&] { return refuse(io, "no input; nothing was changed"); };
    if (!flags->adminEmail) flags->adminEmail = ask(io, "Administrator e-mail: ");
    if (!flags->adminEmail) return noInput();
    if (!flags->fqdn) flags->fqdn = ask(io, "Host name of this node (FQDN): ");
    if (!flags->fqdn) return noInput();
    if (!flags->acmeEmail) {
      flags->acmeEmail = ask(io, fmt::format("E-mail for certificate registration [{}]: ", TrimSpace(*flags->adminEmail)));
      if (!flags->acmeEmail) return noInput();
      if (TrimSpace(*flags->acmeEmail).empty()) flags->acmeEmail = *flags->adminEmail;
    }
    auto first = askSecret(io, "Administrator password (at least 12 characters): ");
    if (!first) return noInput();
    auto again = askSecret(io, "The same password again: ");
    if (!again) return noInput();
    if (*first != *again) return refuse(io, "the two passwords differ; nothing was changed");
    req.AdminPassword = std::move(*first);
  } else {
    auto pw = flags->passwordStdin ? ReadAllStdin(kMaxPasswordInput) : fs::ReadFile(*flags->passwordFile);
    if (!pw) return refuse(io, pw.error().Wrap("read the password").Text());
    if (pw->size() > kMaxPasswordInput) {
      return refuse(io, fmt::format("read the password: {} holds more than {} bytes", *flags->passwordFile,
                                    kMaxPasswordInput));
    }
    req.AdminPassword = WithoutLineEnd(std::move(*pw));
  }
  req.AdminEmail = *flags->adminEmail;
  req.FQDN = *flags->fqdn;
  req.ACMEEmail = *flags->acmeEmail;
  req.FirstMailDomain = flags->firstMailDomain.value_or("");

  if (auto ok = setup::CheckRequest(req); !ok) return refuse(io, ok.error().Text());
  auto st = store.Complete(req.AdminEmail, req.AdminPassword, req.FQDN, req.ACMEEmail, req.FirstMailDomain);
  if (!st) return refuse(io, st.error().Text());
  io.out << "setup complete: administrator " << st->AdminEmail << ", host name " << st->FQDN << " ("
         << store.Path() << ")\n";
  return kExitOK;
}

}  // namespace orvane::ctl
