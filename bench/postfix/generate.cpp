// Generator::Generate over a large registry: the first run (both files
// written, postmap and reload), unchanged re-runs (read and compare only),
// and a run after one relay host changed. postmap and sudo are stand-ins
// that exit at once, so the figures are the generator's own cost.
//
//   postfix-generate-bench [domains] [repeats]
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/services/postfix/generator.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

// A registry that lives only in memory. List returns a copy of All on every call, so edits to All
// between Generate calls show up in the next run. The lookups report kNotFound, and every write
// fails as read-only.
class MemoryRepo : public domains::Repo {
 public:
  std::vector<domains::Domain> All;
  Result<std::vector<domains::Domain>> List(const Context&) override { return All; }
  Result<domains::Domain> Get(const Context&, int64_t) override { return Fail(domains::kNotFound); }
  Result<domains::Domain> GetByName(const Context&, std::string_view) override { return Fail(domains::kNotFound); }
  Result<domains::Domain> Create(const Context&, domains::Domain) override { return Fail(Error("read-only")); }
  Result<domains::Domain> Update(const Context&, int64_t, domains::Domain) override {
    return Fail(Error("read-only"));
  }
  Status Delete(const Context&, int64_t) override { return Fail(Error("read-only")); }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Writes a shell script that exits 0 and marks it executable. Because the bin folder is put first
// on PATH, postmap and sudo resolve to these scripts.
void standIn(const std::string& dir, const std::string& name) {
  std::ofstream(dir + "/" + name) << "#!/bin/sh\nexit 0\n";
  ::chmod((dir + "/" + name).c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 20;

  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-postfix-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside tmpl's own buffer. Setup stops with status 1 if it cannot.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/bin");
  standIn(root + "/bin", "postmap");
  standIn(root + "/bin", "sudo");
  ::setenv("PATH", (root + "/bin:" + std::getenv("PATH")).c_str(), 1);

  auto repo = std::make_shared<MemoryRepo>();
  repo->All.reserve(n);
  // With the default n=10000, indices divisible by 10 are inactive (1000 of them), and indices not
  // divisible by 3 get a relay host.
  for (int i = 0; i < n; ++i) {
    domains::Domain d;
    d.ID = i + 1;
    d.Name = "domain-" + std::to_string(i) + ".example";
    d.Active = i % 10 != 0;  // one in ten inactive
    if (i % 3 != 0) d.RelayHost = "smtp:[10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1]:25";
    d.Direction = "inbound";
    repo->All.push_back(std::move(d));
  }

  // The generator reads domains from Repo and writes its files under Dir.
  postfix::Generator gen;
  gen.Dir = root + "/postfix.d";
  gen.Repo = repo;
  const Context ctx = Context::Background();

  auto t0 = Clock::now();
  // Renders in memory only, with no files and no postmap. The map is keyed by file name and is
  // also used below for the file sizes.
  auto files = postfix::Render(repo->All);
  const double render = ms(Clock::now() - t0);

  t0 = Clock::now();
  auto first = gen.Generate(ctx);
  const double firstRun = ms(Clock::now() - t0);
  if (!first) {
    std::fprintf(stderr, "first run: %s\n", first.error().Text().c_str());
    return 1;
  }

  std::vector<double> unchanged;
  for (int i = 0; i < repeats; ++i) {
    t0 = Clock::now();
    auto r = gen.Generate(ctx);
    unchanged.push_back(ms(Clock::now() - t0));
    // A re-run with an unchanged registry must touch nothing. Any touched file or error ends the
    // benchmark.
    if (!r || !r->Touched.empty()) {
      std::fprintf(stderr, "unchanged run wrote files\n");
      return 1;
    }
  }
  // Sorted so that the median, minimum and maximum can be read by position.
  std::sort(unchanged.begin(), unchanged.end());

  // With n=10000 this is index 5000, which was inactive and already had a relay host. Setting it
  // active as well makes the new host reach the output.
  repo->All[n / 2].RelayHost = "smtp:[192.0.2.1]:2525";
  repo->All[n / 2].Active = true;
  t0 = Clock::now();
  auto changed = gen.Generate(ctx);
  const double changedRun = ms(Clock::now() - t0);
  if (!changed) return 1;

  // The inactive count is n/10 rounded up: n=10000 gives 9000 active, and n=15 gives 13, since i=0
  // and i=10 are inactive.
  std::printf("domains: %d (%d active)\n", n, n - (n + 9) / 10);
  // at() throws if Render did not produce a file by that name.
  std::printf("file sizes: relay_domains %zu bytes, transport %zu bytes\n", files.at("relay_domains").size(),
              files.at("transport").size());
  std::printf("render only:            %8.2f ms\n", render);
  std::printf("first run (2 written):  %8.2f ms  (incl. stand-in postmap + sudo)\n", firstRun);
  // With 20 runs, the median is the element at index 10.
  std::printf("unchanged re-run:       %8.2f ms median, %.2f ms min, %.2f ms max over %d runs\n",
              unchanged[unchanged.size() / 2], unchanged.front(), unchanged.back(), repeats);
  std::printf("one relay host changed: %8.2f ms  (touched: %zu)\n", changedRun, changed->Touched.size());

  std::filesystem::remove_all(root);
  return 0;
}
