// Session tokens per second: Signer::Issue, and Signer::Verify on a good
// token, a token with a forged MAC (rejected after the HMAC compare) and a
// token that is not base64 at all (rejected before any hashing). The
// signer uses the wall clock, as in the running service.
//
//   signer-bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <string>

#include "internal/services/session/signer.hpp"

namespace {

using namespace orvane;

session::Signer benchSigner() {
  session::Signer s;
  s.Secret = std::string(session::kSecretSize, '\x5a');
  s.Audience = std::string(session::kAdminAudience);
  s.TTL = session::kAdminTTL;
  return s;
}

std::string goodToken(const session::Signer& s) {
  auto t = s.Issue("admin@example.com");
  return t ? t->Text : std::string();
}

void BM_Issue(benchmark::State& state) {
  const auto signer = benchSigner();
  for (auto _ : state) {
    auto t = signer.Issue("admin@example.com");
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyValid(benchmark::State& state) {
  const auto signer = benchSigner();
  const std::string token = goodToken(signer);
  if (!signer.Verify(token)) {
    state.SkipWithError("issued token does not verify");
    return;
  }
  for (auto _ : state) {
    auto r = signer.Verify(token);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyForgedMAC(benchmark::State& state) {
  const auto signer = benchSigner();
  std::string token = goodToken(signer);
  // Another valid base64url character in the MAC's first position keeps the
  // encoding canonical, so the work up to the compare is the same.
  char& c = token[token.find('.') + 1];
  c = c == 'A' ? 'B' : 'A';
  auto probe = signer.Verify(token);
  if (probe || !probe.error().Is(session::kInvalidToken)) {
    state.SkipWithError("forged token not rejected as invalid");
    return;
  }
  for (auto _ : state) {
    auto r = signer.Verify(token);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyGarbage(benchmark::State& state) {
  const auto signer = benchSigner();
  const std::string token = "not*base64.at*all";
  for (auto _ : state) {
    auto r = signer.Verify(token);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Issue);
BENCHMARK(BM_VerifyValid);
BENCHMARK(BM_VerifyForgedMAC);
BENCHMARK(BM_VerifyGarbage);

BENCHMARK_MAIN();
