// zor: the command-line face of the library.
#include <cstdio>
#include <cstring>

#include "zavozi95.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void PrintUsage(FILE* out) {
  fputs(
      "usage: zor <command> [--help]\n"
      "\n"
      "commands:\n"
      "  demo    walk through what the library does, step by step\n",
      out);
}

const char* TextOf(uint32_t id) {
  for (const ZORStringEntry* e = zor_string_table; e->text != nullptr; ++e) {
    if (e->id == id) return e->text;
  }
  return "";
}

int Demo() {
  printf("ZAVOZI95 version %d (library answers %d)\n", ZOR_VERSION, ZORVersion());

  ZORLastError record = {0, 0};
  printf("last error before the engine starts: ZORGetLastError answers %d (nothing to report yet)\n",
         ZORGetLastError(&record));

  printf("options:\n");
  printf("  messages on              -> %d\n", ZORSetOption(ZOR_OPTION_MESSAGES, ZOR_ON));
  printf("  option 8 = 11 (below 12) -> %d (refused)\n", ZORSetOption(ZOR_OPTION_VALUE8, 11));
  printf("  option 8 = 12            -> %d\n", ZORSetOption(ZOR_OPTION_VALUE8, 12));
  printf("  base slots = 300         -> %d (refused: a segment holds at most 255 free slots)\n",
         ZORSetOption(ZOR_OPTION_BASE_SLOTS, 300));
  printf("  statistics on            -> %d\n", ZORSetOption(ZOR_OPTION_STATISTICS, ZOR_ON));

  int texts = 0;
  for (const ZORStringEntry* e = zor_string_table; e->text != nullptr; ++e) ++texts;
  printf("message texts in the library's table: %d, for example %u \"%s\"\n", texts, 32614u,
         TextOf(32614));
  printf("an error shows as one line on standard error: [<message>] <Error|Warning> <heap class>\n");
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  const char* command = argv[1];
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (strcmp(command, "demo") == 0) {
    if (argc > 2 && strcmp(argv[2], "--help") == 0) {
      puts("usage: zor demo\n\nWalks through the library's frame: version, options and messages.");
      return kExitOk;
    }
    if (argc > 2) {
      fprintf(stderr, "zor demo: unexpected argument '%s'\n", argv[2]);
      return kExitUsage;
    }
    return Demo() == kExitOk ? kExitOk : kExitFailure;
  }
  fprintf(stderr, "zor: unknown command '%s'\n", command);
  PrintUsage(stderr);
  return kExitUsage;
}
