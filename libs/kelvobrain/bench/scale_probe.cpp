// Scale probe: one write-ahead store of n keys (100-byte values) built in one transaction;
// prints the time and the resident-memory growth of its commit (with the checkpoint it
// triggers) and of a warm integrity check. For profiling (perf record) the store's costs
// that grow with its size. Usage: kelvobrain_scale_probe n [directory]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvobrain/store.h"
#include "must.h"

using namespace kelvobrain;
using Clock = std::chrono::steady_clock;

namespace {

using bench::must;

// Resident and peak resident memory in MiB (VmRSS, VmHWM).
std::pair<long, long> memory_mib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long rss = 0, hwm = 0;
  while (status >> key) {
    long kb = 0;
    if (key == "VmRSS:" && status >> kb) rss = kb / 1024;
    if (key == "VmHWM:" && status >> kb) hwm = kb / 1024;
  }
  return {rss, hwm};
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s n [directory]\n", argv[0]);
    return 2;
  }
  const std::int64_t n = std::atoll(argv[1]);
  const std::filesystem::path dir =
      argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  const std::filesystem::path path = dir / ("scale_probe_" + std::to_string(::getpid()) + ".db");
  {
    auto s = must(store::Store::open(path.string()));
    must(s->enable_wal_mode());
    const std::uint32_t root = must(s->create_tree());
    store::Tree tree = s->tree(root);
    const codec::Bytes value(100, 0x5a);
    must(s->begin_write());
    auto t0 = Clock::now();
    for (std::int64_t k = 0; k < n; ++k) must(tree.insert(k, value));
    const double insert_s = since(t0);
    const auto [rss0, hwm0] = memory_mib();
    t0 = Clock::now();
    must(s->commit());
    must(s->checkpoint());
    const double commit_s = since(t0);
    const auto [rss1, hwm1] = memory_mib();
    std::printf(
        "n=%lld inserts %.3f s; commit+checkpoint %.3f s; rss %ld MiB, peak %ld -> %ld MiB\n",
        static_cast<long long>(n), insert_s, commit_s, rss0, hwm0, hwm1);
    must(s->check_integrity(root));
    // SCALE_PROBE_CHECKS repeats the warm check (for profiles); the time is per check.
    const char* reps_env = std::getenv("SCALE_PROBE_CHECKS");
    const int reps = reps_env != nullptr ? std::max(1, std::atoi(reps_env)) : 1;
    std::vector<std::string> violations;
    t0 = Clock::now();
    for (int i = 0; i < reps; ++i) violations = must(s->check_integrity(root));
    const double check_s = since(t0) / reps;
    const auto [rss2, hwm2] = memory_mib();
    std::printf("check_integrity warm %.3f s, %zu violations; rss %ld MiB, peak %ld MiB\n", check_s,
                violations.size(), rss2, hwm2);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  return 0;
}
