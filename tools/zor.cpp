// zor: the command-line face of the library.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zor_common.h"

namespace zortool {

bool ParseAddress(const char* text, uint32_t* address) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || value > UINT32_MAX) return false;
  *address = static_cast<uint32_t>(value);
  return true;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace zortool

namespace {

using namespace zortool;

struct Command {
  const char* name;
  const char* usage;
  const char* help;
};

const Command kCommands[] = {
    {"demo", "zor demo",
     "Creates a heap, writes a message into a block, lets a second process read it by its flat\n"
     "address and by its far pointer, shows the heap's figures and segments, then frees the block\n"
     "and destroys the heap."},
    {"arena", "zor arena [--json]",
     "Shows the page provider's arena: name, base, size, pages in use and free, every live region\n"
     "with its owner and selectors, and the totals per owner process."},
    {"reclaim", "zor reclaim [--json]",
     "Gives back now the regions of processes that ended without freeing them."},
    {"inspect", "zor inspect ADDRESS [--json]",
     "Tells which region holds ADDRESS and who owns it; when the region is laid out as a heap\n"
     "segment, shows its block map and, for a payload address, the block's header. Only reads."},
};

void PrintUsage(FILE* out) {
  fputs("usage: zor <command> [--help]\n\ncommands:\n", out);
  for (const Command& c : kCommands) fprintf(out, "  %-30s\n", c.usage);
}

const Command* Find(const char* name) {
  for (const Command& c : kCommands) {
    if (strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

int Usage(const Command& c, const char* problem) {
  fprintf(stderr, "zor %s: %s\nusage: %s\n", c.name, problem, c.usage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  const char* name = argv[1];
  if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0 || strcmp(name, "help") == 0) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (strcmp(name, "demo-read") == 0) return DemoRead(argc - 2, argv + 2);  // the demo's second process
  const Command* command = Find(name);
  if (command == nullptr) {
    fprintf(stderr, "zor: unknown command '%s'\n", name);
    PrintUsage(stderr);
    return kExitUsage;
  }
  bool json = false;
  const char* operand = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printf("usage: %s\n\n%s\n", command->usage, command->help);
      return kExitOk;
    }
    if (strcmp(argv[i], "--json") == 0 && strcmp(name, "demo") != 0) {
      json = true;
    } else if (operand == nullptr && argv[i][0] != '-' && strcmp(name, "inspect") == 0) {
      operand = argv[i];
    } else {
      return Usage(*command, (std::string("unexpected argument '") + argv[i] + "'").c_str());
    }
  }
  if (strcmp(name, "demo") == 0) return Demo();
  if (strcmp(name, "arena") == 0) return Arena(json);
  if (strcmp(name, "reclaim") == 0) return Reclaim(json);
  uint32_t address = 0;
  if (operand == nullptr) return Usage(*command, "an ADDRESS is needed");
  if (!ParseAddress(operand, &address)) return Usage(*command, "ADDRESS must be a 32-bit number (decimal or 0x...)");
  return Inspect(address, json);
}
