// Cost of one page region from the page provider (reserve, commit, alias,
// free: four device requests) beside one page from the kernel (mmap and
// munmap), measured in one run, the two taking turns round by round. Each
// cycle touches the page once.
//   pages_bench [--json FILE]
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

double OneRound(void (*cycle)()) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCycles; ++i) cycle();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / kCycles;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

int main(int argc, char** argv) {
  const char* json = argc == 3 && std::string(argv[1]) == "--json" ? argv[2] : nullptr;
  const std::string arena = "/zor-bench-" + std::to_string(getpid());
  setenv("PAGELODE_ARENA", arena.c_str(), 1);
  RegionCycle();  // makes the arena outside the measurement
  std::vector<double> regions, kernels;
  for (int r = 0; r < kRounds; ++r) {
    regions.push_back(OneRound(RegionCycle));
    kernels.push_back(OneRound(MmapCycle));
  }
  const double region = Median(regions);
  const double kernel = Median(kernels);
  printf("one-page region: reserve+commit+alias+free  %9.0f ns/cycle\n", region);
  printf("one page from the kernel: mmap+munmap         %9.0f ns/cycle\n", kernel);
  printf("ratio region / mmap: %.2f (target <= 1.50: %s)\n", region / kernel, region / kernel <= 1.5 ? "met" : "not met");
  if (json != nullptr) {
    if (FILE* f = fopen(json, "w"); f != nullptr) {
      fprintf(f, "{\"region_ns\": %.1f, \"mmap_ns\": %.1f, \"ratio\": %.3f, \"target\": 1.5}\n", region, kernel,
              region / kernel);
      fclose(f);
    }
  }
  shm_unlink(arena.c_str());
  return 0;
}
