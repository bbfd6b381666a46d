// Cost of one page region from the page provider (reserve, commit, alias,
// free: four device requests) beside one page from the kernel (mmap and
// munmap), measured in one run. Each cycle touches the page once.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pages/region_registry.h"
#include "platform/address.h"

using namespace zavozi95;

namespace {

constexpr int kCycles = 20000;
constexpr int kRounds = 7;

double NanosecondsPerCycle(void (*cycle)()) {
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCycles; ++i) cycle();
    const auto end = std::chrono::steady_clock::now();
    rounds.push_back(std::chrono::duration<double, std::nano>(end - start).count() / kCycles);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[kRounds / 2];
}

void RegionCycle() {
  uint32_t region = 0, base = 0, far_base = 0;
  if (!AllocateRegion(4096, &region, &base, 2, &far_base)) abort();
  *static_cast<volatile char*>(FlatToPointer(base)) = 1;
  ReleaseRegion(region, far_base);
}

void MmapCycle() {
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  *static_cast<volatile char*>(p) = 1;
  munmap(p, 4096);
}

}  // namespace

int main() {
  const std::string arena = "/zor-bench-" + std::to_string(getpid());
  setenv("PAGELODE_ARENA", arena.c_str(), 1);
  RegionCycle();  // makes the arena outside the measurement
  const double region = NanosecondsPerCycle(RegionCycle);
  const double kernel = NanosecondsPerCycle(MmapCycle);
  printf("one-page region: reserve+commit+alias+free  %9.0f ns/cycle\n", region);
  printf("one page from the kernel: mmap+munmap         %9.0f ns/cycle\n", kernel);
  printf("ratio region / mmap: %.2f\n", region / kernel);
  shm_unlink(arena.c_str());
  return 0;
}
