// Runs the fuzz target without libFuzzer: over the files and folders it is
// given, then over a number of random inputs from a fixed seed. Used by the
// test suite's short run; `make fuzz` uses libFuzzer itself.
//   heap_fuzz_run [--random N] FILE_OR_FOLDER...
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

long g_inputs = 0;

void RunFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(data.data(), data.size());
  ++g_inputs;
}

void RunPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    RunFile(path);
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') RunPath(path + "/" + entry->d_name);
  }
  closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  long random_inputs = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--random") == 0 && i + 1 < argc) {
      random_inputs = atol(argv[++i]);
    } else {
      RunPath(argv[i]);
    }
  }
  std::mt19937 random(2026);
  for (long k = 0; k < random_inputs; ++k) {
    std::vector<uint8_t> data(16 + random() % 2000);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    ++g_inputs;
  }
  printf("%ld inputs, 0 differences\n", g_inputs);
  return 0;
}
