// orvane-postconf name=value...
//
// Run as root through "sudo -n" by the service account: checks every
// argument (CheckPostconfArgs) and only then runs "/usr/sbin/postconf -e"
// with all of them, in a fixed environment. A refused call changes nothing
// and exits 2; otherwise the exit status is postconf's.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/services/postfix/postconf_helper.hpp"

namespace {

constexpr const char* kPostconf = "/usr/sbin/postconf";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : argc), argv + argc);
  if (auto ok = orvane::postfix::CheckPostconfArgs(args); !ok) {
    std::fprintf(stderr, "orvane-postconf: %s; main.cf not changed\n", ok.error().Text().c_str());
    if (args.empty()) std::fputs("usage: orvane-postconf name=value...\n", stderr);
    return 2;
  }

  std::vector<char*> pcArgv;
  pcArgv.push_back(const_cast<char*>("postconf"));
  pcArgv.push_back(const_cast<char*>("-e"));
  for (auto& a : args) pcArgv.push_back(a.data());
  pcArgv.push_back(nullptr);
  // Nothing of the caller's environment (MAIL_CONFIG would pick another
  // configuration folder) reaches postconf.
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* env[] = {path, nullptr};
  ::umask(022);
  if (::chdir("/") != 0) {
    std::fprintf(stderr, "orvane-postconf: chdir /: %s\n", std::strerror(errno));
    return 1;
  }
  ::execve(kPostconf, pcArgv.data(), env);
  std::fprintf(stderr, "orvane-postconf: exec %s: %s\n", kPostconf, std::strerror(errno));
  return 1;
}
