// Check-out and check-in pairs on a warm pool of 8 connections to an in-process test server, on
// one thread and on 8 threads, beside a mutex-guarded vector pop and push pair in the same run.
// Prints "pool checkout pair: <x> ns (1 thread), <y> ns (8 threads); reference <z> ns".

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quarro-driver/driver/topology/pool.h"
#include "testcluster/server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace topology = quarro::topology;

double NsPerPair(Clock::duration d, long pairs) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
         static_cast<double>(pairs);
}

// Every thread runs `per_thread` pairs; the result is wall time per pair over all threads.
template <class F>
double Run(int threads, long per_thread, F pair) {
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (long i = 0; i < per_thread; ++i) pair();
    });
  }
  for (auto& t : ts) t.join();
  return NsPerPair(Clock::now() - start, per_thread * threads);
}

}  // namespace

int main() {
  // ServerOptions(), not {}: g++ 12 warns falsely about a member-wise built temporary.
  auto server = testcluster::Server::Start(testcluster::ServerOptions());
  if (!server) {
    std::fprintf(stderr, "test server: %s\n", server.error().Message().c_str());
    return 1;
  }
  topology::poolConfig cfg;
  cfg.Address = quarro::address::Address((*server)->address());
  cfg.MaxPoolSize = 8;
  cfg.MaintainInterval = std::chrono::seconds(-1);
  auto pool = topology::pool::New(cfg, {});
  if (pool->ready()) return 1;
  std::vector<std::shared_ptr<topology::connection>> warm;
  for (int i = 0; i < 8; ++i) {
    auto c = pool->checkOut(base::Context());
    if (!c) return 1;
    warm.push_back(*c);
  }
  for (auto& c : warm) (void)pool->checkIn(c);
  warm.clear();

  const base::Context ctx;
  auto pool_pair = [&] {
    auto c = pool->checkOut(ctx);
    if (c) (void)pool->checkIn(*c);
  };
  std::mutex mu;
  std::vector<std::shared_ptr<int>> stack(8, std::make_shared<int>(0));
  auto ref_pair = [&] {
    std::shared_ptr<int> v;
    {
      std::lock_guard lock(mu);
      v = std::move(stack.back());
      stack.pop_back();
    }
    std::lock_guard lock(mu);
    stack.push_back(std::move(v));
  };

  constexpr long kPairs = 200000;
  (void)Run(1, kPairs / 10, pool_pair);  // warm-up
  const double one = Run(1, kPairs, pool_pair);
  const double eight = Run(8, kPairs / 8, pool_pair);
  const double ref = Run(1, kPairs, ref_pair);
  std::printf("pool checkout pair: %.0f ns (1 thread), %.0f ns (8 threads); reference %.0f ns\n",
              one, eight, ref);
  pool->close(base::Context());
  topology::pool::WaitForBackgroundForTest();
  return 0;
}
