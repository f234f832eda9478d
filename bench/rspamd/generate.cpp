// Timings of the Rspamd generator on a Release build. Each case prepares its
// data once, then times a first run (everything written) and unchanged
// re-runs (read and compare only). sudo and systemctl are stand-ins that
// exit at once, so the figures are the generator's own cost.
//
//   rspamd-generate-bench [repeats] [case-name-filter]
//
// Cases live in the table in main(); a new case is one entry with a setup
// function that fills the generator and returns the operation to time.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/services/dkim/dkim.hpp"
#include "internal/services/mailfilters/filters.hpp"
#include "internal/services/rspamd/generator.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void standIn(const std::string& dir, const std::string& name) {
  std::ofstream(dir + "/" + name) << "#!/bin/sh\nexit 0\n";
  ::chmod((dir + "/" + name).c_str(), 0755);
}

class MemoryDKIMRepo final : public dkim::Repo {
 public:
  std::vector<dkim::Key> Active;
  Result<dkim::Key> Create(const Context&, int64_t, std::string_view) override { return Failf("read-only"); }
  Result<std::vector<dkim::Key>> ListByDomain(const Context&, int64_t) override { return Failf("read-only"); }
  Result<std::vector<dkim::Key>> ListActiveAll(const Context&) override { return Active; }
  Status Deactivate(const Context&, int64_t) override { return Failf("read-only"); }
};

// One timed operation: true on success, with a short note ("9 files").
using Op = std::function<bool(std::string& note)>;

struct Case {
  std::string Name;
  // Fills gen (its folders are set already) and returns the operation.
  std::function<Op(rspamd::Generator& gen)> Setup;
};

// Generate, noting how many files changed. gen outlives the operation.
Op generateOp(rspamd::Generator& gen) {
  return [&gen](std::string& note) {
    auto r = gen.Generate(Context::Background());
    if (!r) {
      note = r.error().Text();
      return false;
    }
    note = std::to_string(r->Touched.size()) + " changed";
    return true;
  };
}

// `n` active keys on `n` domains, one generated pair shared by all (the
// benchmark times the generator, not key generation).
Op generateWithKeys(rspamd::Generator& gen, int n) {
  auto repo = std::make_shared<MemoryDKIMRepo>();
  auto kp = dkim::GenerateKeyPair();
  if (!kp) return nullptr;
  repo->Active.reserve(n);
  for (int i = 0; i < n; ++i) {
    dkim::Key k;
    k.ID = i + 1;
    k.DomainID = i + 1;
    k.Selector = "s" + std::to_string(2026 + i % 3);
    k.Algorithm = "ed25519";
    k.PrivateKeyPEM = kp->PrivateKeyPEM;
    k.PublicKeyTXT = kp->PublicKeyTXT;
    k.Active = true;
    k.DomainName = "domain-" + std::to_string(i) + ".example";
    repo->Active.push_back(std::move(k));
  }
  gen.DKIMRepo = repo;
  return generateOp(gen);
}

// The filter tables in memory; only the two list operations are used.
class MemoryFilterRepo final : public mailfilters::Repo {
 public:
  std::vector<mailfilters::SenderFilter> Senders;
  std::vector<mailfilters::ContentFilter> Contents;
  Result<std::vector<mailfilters::SenderFilter>> ListSenders(const Context&) override { return Senders; }
  Result<std::vector<mailfilters::SenderFilter>> ListSendersForUser(const Context&, std::string_view) override {
    return Failf("read-only");
  }
  Result<mailfilters::SenderFilter> GetSender(const Context&, int64_t) override { return Failf("read-only"); }
  Result<mailfilters::SenderFilter> CreateSender(const Context&, mailfilters::SenderFilter) override {
    return Failf("read-only");
  }
  Result<mailfilters::SenderFilter> UpdateSender(const Context&, int64_t, mailfilters::SenderFilter) override {
    return Failf("read-only");
  }
  Status DeleteSender(const Context&, int64_t) override { return Failf("read-only"); }
  Result<std::vector<mailfilters::ContentFilter>> ListContents(const Context&) override { return Contents; }
  Result<std::vector<mailfilters::ContentFilter>> ListContentsForUser(const Context&, std::string_view) override {
    return Failf("read-only");
  }
  Result<mailfilters::ContentFilter> GetContent(const Context&, int64_t) override { return Failf("read-only"); }
  Result<mailfilters::ContentFilter> CreateContent(const Context&, mailfilters::ContentFilter) override {
    return Failf("read-only");
  }
  Result<mailfilters::ContentFilter> UpdateContent(const Context&, int64_t, mailfilters::ContentFilter) override {
    return Failf("read-only");
  }
  Status DeleteContent(const Context&, int64_t) override { return Failf("read-only"); }
};

// An ApplySenderFilters or ApplyContentFilters run, noting how many files
// changed. gen and repo outlive the operation.
template <typename Apply>
Op applyOp(std::shared_ptr<MemoryFilterRepo> repo, Apply apply) {
  return [repo, apply](std::string& note) {
    auto r = apply(*repo);
    if (r.Err) {
      note = r.Err->Text();
      return false;
    }
    note = std::to_string(r.Changed.size()) + " changed";
    return true;
  };
}

// `n` sender rules over every map, scope and activity, in no sorted order.
Op applySenders(rspamd::Generator& gen, int n) {
  auto repo = std::make_shared<MemoryFilterRepo>();
  std::filesystem::create_directories(gen.Dir);  // multimap.conf goes there; Generate makes it elsewhere
  repo->Senders.reserve(n);
  static const char* kLists[] = {"whitelist", "blacklist"};
  for (int i = 0; i < n; ++i) {
    mailfilters::SenderFilter f;
    f.ID = i + 1;
    f.ListType = kLists[i % 2];
    const int h = (i * 7919) % n;  // scatter the values
    switch (i % 3) {
      case 0:
        f.MatchType = "sender";
        f.Value = "user" + std::to_string(h) + "@sender-" + std::to_string(h % 97) + ".example";
        break;
      case 1:
        f.MatchType = "sender_domain";
        f.Value = "domain-" + std::to_string(h) + ".example";
        break;
      default:
        f.MatchType = "ip";
        f.Value = "10." + std::to_string(h / 65536 % 256) + "." + std::to_string(h / 256 % 256) + "." +
                  std::to_string(h % 256);
    }
    f.Action = i % 2 == 0 ? "accept" : "reject";
    if (i % 5 == 0) f.DomainID = i % 40 + 1;
    else if (i % 5 == 1) f.UserEmail = "owner" + std::to_string(i % 300) + "@example.org";
    f.Active = i % 10 != 9;
    repo->Senders.push_back(std::move(f));
  }
  return applyOp(repo, [&gen](mailfilters::Repo& r) { return gen.ApplySenderFilters(Context::Background(), r); });
}

// `n` content rules over every generated type, mode and scope (with a few
// stored-only ones), with patterns that need quoting.
Op applyContents(rspamd::Generator& gen, int n) {
  auto repo = std::make_shared<MemoryFilterRepo>();
  repo->Contents.reserve(n);
  static const char* kTypes[] = {"body_keyword", "subject_keyword", "header_match", "attachment_name"};
  static const char* kModes[] = {"contains", "exact", "regex"};
  static const char* kActions[] = {"reject", "quarantine", "discard", "add_header", "accept"};
  for (int i = 0; i < n; ++i) {
    mailfilters::ContentFilter f;
    f.ID = n - i;  // reverse order: the file is ordered by id
    f.FilterType = kTypes[i % 4];
    f.MatchMode = kModes[i % 3];
    f.Pattern = "pattern \"" + std::to_string(i) + "\" \\d+\nnext line";
    f.Action = kActions[i % 5];
    f.HeaderName = "X-Header-" + std::to_string(i % 20);
    f.Priority = i % 300;
    f.Active = i % 10 != 9;
    if (i % 4 == 0) {
      f.Scope = "user";
      f.UserEmail = "user" + std::to_string(i) + "@example.org";
    } else if (i % 4 == 1) {
      f.Scope = "domain";
      f.DomainID = i % 40 + 1;  // no domain repository: these never fire
    } else {
      f.Scope = "global";
    }
    repo->Contents.push_back(std::move(f));
  }
  return applyOp(repo, [&gen](mailfilters::Repo& r) { return gen.ApplyContentFilters(Context::Background(), r); });
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string filter = argc > 2 ? argv[2] : "";

  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-rspamd-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/bin");
  standIn(root + "/bin", "sudo");
  standIn(root + "/bin", "systemctl");
  ::setenv("PATH", (root + "/bin:" + std::getenv("PATH")).c_str(), 1);

  const std::vector<Case> cases = {
      {"Generate, 1000 DKIM keys", [](rspamd::Generator& g) { return generateWithKeys(g, 1000); }},
      {"Generate, no DKIM repository", [](rspamd::Generator& g) { return generateOp(g); }},
      {"ApplySenderFilters, 50000 rules", [](rspamd::Generator& g) { return applySenders(g, 50000); }},
      {"ApplyContentFilters, 5000 rules", [](rspamd::Generator& g) { return applyContents(g, 5000); }},
  };

  std::printf("%-40s %12s %12s %12s  %s\n", "case", "first ms", "rerun med", "rerun max", "note");
  int failures = 0;
  int index = 0;
  for (const auto& c : cases) {
    if (!filter.empty() && c.Name.find(filter) == std::string::npos) continue;
    const std::string dir = root + "/case" + std::to_string(index++);
    rspamd::Generator gen;
    gen.Dir = dir + "/local.d";
    gen.DKIMKeyDir = dir + "/dkim";
    gen.MapDir = dir + "/maps";
    gen.LuaDir = dir + "/lua.local.d";
    Op op = c.Setup(gen);
    if (!op) {
      ++failures;
      std::printf("%-40s FAILED: setup\n", c.Name.c_str());
      continue;
    }

    std::string firstNote, note;
    auto t0 = Clock::now();
    bool ok = op(firstNote);
    const double first = ms(Clock::now() - t0);
    std::vector<double> reruns;
    for (int i = 0; ok && i < repeats; ++i) {
      t0 = Clock::now();
      ok = op(note);
      reruns.push_back(ms(Clock::now() - t0));
    }
    if (!ok) {
      ++failures;
      std::printf("%-40s FAILED: %s\n", c.Name.c_str(), (note.empty() ? firstNote : note).c_str());
      continue;
    }
    std::sort(reruns.begin(), reruns.end());
    const double med = reruns.empty() ? 0 : reruns[reruns.size() / 2];
    const double max = reruns.empty() ? 0 : reruns.back();
    std::printf("%-40s %12.2f %12.2f %12.2f  first: %s; rerun: %s\n", c.Name.c_str(), first, med, max,
                firstNote.c_str(), note.c_str());
  }

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return failures == 0 ? 0 : 1;
}
