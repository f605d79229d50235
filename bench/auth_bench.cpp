// Sign-in speed: PIN and card sign-ins against 5,000 configured people
// (every person's hashes are compared on every sign-in), password sign-in
// (one PBKDF2 derivation of 210,000 rounds dominates), and the memory that
// 500 open sessions take.
//
//   bench-auth [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "auth/hashes.h"
#include "base/log.h"

namespace {

using namespace tp;

// Times sign-ins through Auth::Login with Google Benchmark, then measures the heap that open
// sessions take. Every Auth made here reads the same configuration, built once with hashes under
// one key, and the PINs and cards are derived from a person's index, so a benchmark can recreate
// the secret of anyone it signs in. main builds that configuration before the timed runs, and the
// memory report comes last with an Auth of its own.
constexpr int kPeople = 5000;
const std::string kKey(32, 'k');

std::string pinOf(int i) { return std::to_string(100000 + i); }
std::string cardOf(int i) { return "04:A2:" + std::to_string(700000 + i); }

// The static is initialised once even when several threads call this, and later calls return the
// same pointer.
ConfigPtr site() {
  static ConfigPtr cfg = [] {
    auto c = std::make_shared<Config>();
    c->logins = {true, true, true};
    auto pw = hashPassword("correct horse battery");
    for (int i = 0; i < kPeople; i++) {
      UserCfg u;
      u.username = "user" + std::to_string(i);
      u.name = "User " + std::to_string(i);
      u.pinHash = hmacHex(kKey, "pin", pinOf(i));
      // The card number is normalised before hashing, while signIns hands Login the plain cardOf
      // form.
      u.cardHashes = {hmacHex(kKey, "card", normCard(cardOf(i)))};
      // Only user42 gets a password hash, the account that passwordSignIn uses.
      if (i == 42 && pw) u.passwordHash = *pw;
      c->users.push_back(std::move(u));
    }
    return ConfigPtr(c);
  }();
  return cfg;
}

std::unique_ptr<Auth> makeAuth() {
  AuthOptions o;
  o.key = kKey;
  o.cfg = [] { return site(); };
  return std::make_unique<Auth>(std::move(o));
}

void signIns(benchmark::State& state, const char* method) {
  // Shared by the threads of a run and by the PIN and card benchmarks. Thread 0 replaces it before
  // the loop, where the library holds the threads until all have arrived, so the others must not
  // touch it earlier.
  static std::unique_ptr<Auth> auth;
  if (state.thread_index() == 0) auth = makeAuth();
  // Threads start 997 people apart (0 and 997 with two), and the index wraps from 4999 to 0.
  int i = static_cast<int>(state.thread_index()) * 997;
  for (auto _ : state) {
    int who = i++ % kPeople;
    std::string secret = method == std::string("pin") ? pinOf(who) : cardOf(who);
    auto s = auth->Login(method, "", secret, "copier-1", "10.0.0.1");
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

void pinSignIn(benchmark::State& state) { signIns(state, "pin"); }
void cardSignIn(benchmark::State& state) { signIns(state, "card"); }
// Wall time is the basis for the rates, so the one- and two-thread figures can be compared.
BENCHMARK(pinSignIn)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(cardSignIn)->Threads(1)->Threads(2)->UseRealTime();

void passwordSignIn(benchmark::State& state) {
  auto auth = makeAuth();
  for (auto _ : state) {
    auto s = auth->Login("password", "user42", "correct horse battery", "copier-1", "10.0.0.1");
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(passwordSignIn)->Unit(benchmark::kMillisecond)->UseRealTime();

void keyedHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hmacHex(kKey, "pin", "123456"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(keyedHash);

// Heap in use after making 500 sessions, less before, per session.
void reportSessionMemory() {
  auto auth = makeAuth();
  (void)auth->Login("pin", "", pinOf(0), "copier-1", "10.0.0.1");  // warm up
  auth->Logout("");
  // uordblks counts bytes in use, so freed blocks do not add to the figure.
  size_t before = mallinfo2().uordblks;
  // People 1 to 500 each sign in once, with 250 addresses used twice each. Results are dropped,
  // which is why the report also prints how many sessions are held.
  for (int i = 1; i <= 500; i++) (void)auth->Login("pin", "", pinOf(i), "copier-1", "10.0.0." + std::to_string(i % 250));
  size_t after = mallinfo2().uordblks;
  std::printf("500 sessions: %zu sessions held, %.1f KiB heap (%.0f bytes per session)\n", auth->sessionCount(),
              static_cast<double>(after - before) / 1024.0, static_cast<double>(after - before) / 500.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Security events (the session limit, once 500 are open) are not timed.
  tp::log::setSink([](std::string_view) {});
  (void)site();  // build the 5,000 people before timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs whatever benchmark filter was given.
  reportSessionMemory();
  return 0;
}
