// zor: the command-line face of the library.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zavozi95.h"
#include "zor_common.h"

namespace zortool {

// Turns the command line into a call of one command function, whose result becomes the exit
// status, and supplies the number parsing, escaping and failure reporting that the commands share.
// main looks the name up in kCommands, accepts only the options that command knows, and then
// dispatches by name. A new command needs both a table row and a branch in main, because a name
// found in the table but matched by no branch ends up in Inspect. Text from the arena, the
// environment or the arguments goes through Shown or JsonString before it is printed.
bool ParseAddress(const char* text, uint32_t* address) {
  // strtoull takes a minus sign and returns the negated value as an unsigned one, so a leading one
  // is refused here.
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix decide: 0x1000 is 4096, and 010 is octal 8.
  const unsigned long long value = strtoull(text, &end, 0);
  // Trailing characters, as in 12ab, and values from 4294967296 up are refused; *address is then
  // left untouched.
  if (errno != 0 || *end != '\0' || value > UINT32_MAX) return false;
  *address = static_cast<uint32_t>(value);
  return true;
}

namespace {
// Takes an unsigned char because a plain char may be negative for bytes from 0x80 up.
bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }
}  // namespace

// A byte of 0x80 or above stands for the character of the same number, so
// the document is plain ASCII and valid whatever the arena held.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Both characters are printable, so they must be caught before the general case would let them
    // through unescaped.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (!Printable(byte)) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Control bytes come out as visible text, an escape byte as \x1b, so they do not act on the
// terminal. A backslash passes unchanged, so the result is for reading, not for converting back.
std::string Shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (Printable(byte)) {
      out += c;
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

// With --json the failure is the command's whole document on standard output, so a caller must not
// have begun printing one and must print nothing after it.
void TellFailure(const std::string& arena, const std::string& cause, bool json) {
  if (json) {
    printf("{\"arena\": %s, \"exists\": true, \"error\": %s}\n", JsonString(arena).c_str(), JsonString(cause).c_str());
  } else {
    fprintf(stderr, "zor: %s\n", Shown(cause).c_str());
  }
}

}  // namespace zortool

namespace {

using namespace zortool;

struct Command {
  const char* name;
  const char* usage;
  const char* summary;  // one line for the command list
  const char* help;
};

// PrintUsage lists the rows in this order. The internal demo-read command has no row, so neither
// the list nor Find knows it.
const Command kCommands[] = {
    {"demo", "zor demo", "the walk-through that make demo runs",
     "Creates a heap, writes a message into a block, lets a second process read it by its flat\n"
     "address and by its far pointer, shows the heap's figures and segments, then frees the block\n"
     "and destroys the heap."},
    {"arena", "zor arena [--json]", "the arena: where it is, its regions and their owners",
     "Shows the page provider's arena: name, base, size, pages in use and free, every live region\n"
     "with its owner and selectors, its state (running; held or kept after its owner ended:\n"
     "a reader holds it or a kept name does; ended), and the totals per owner. Makes no arena."},
    {"names", "zor names [--json]", "the named blocks: name, address, owner",
     "Lists the names published in the arena (zorx_publish, zor::publish): each name, its flat\n"
     "address, the process that published it, running or ended, whether it is kept\n"
     "(zorx_publish_kept) and whether a process that found it holds its publisher's memory.\n"
     "Makes no arena."},
    {"reclaim", "zor reclaim [--json]", "give back the regions and names of ended processes",
     "Gives back now the regions of processes that ended without freeing them, and drops the\n"
     "names they published; never what a reader holds or a kept name keeps. Makes no arena."},
    {"inspect", "zor inspect ADDRESS [--json]", "which region holds ADDRESS, and its block map",
     "Tells which region holds ADDRESS and who owns it; when the region is laid out as a heap\n"
     "segment, shows its block map and, for a payload address, the block's header. Only reads."},
    {"remove", "zor remove [--force]", "remove the arena once no process uses it",
     "Removes the arena's shared-memory object (/dev/shm/<name>) when no running process holds\n"
     "an owner slot in it, and refuses otherwise. --force removes it anyway, and also removes an\n"
     "arena that cannot be used (of another version, half made, another size): processes that\n"
     "map it keep their memory until they end; the next program that needs an arena makes a\n"
     "fresh one."},
};

// `fallback` is only text for the usage message; changing it here changes no default.
struct Setting {
  const char* name;
  const char* fallback;
  const char* meaning;
};

const Setting kSettings[] = {
    {"PAGELODE_ARENA", "/pagelode-<uid>", "name of the shared-memory object, in /dev/shm"},
    {"PAGELODE_BASE", "0x20000000", "where the arena is mapped in every process (below 4 GiB)"},
    {"PAGELODE_SIZE", "512M", "its size; K, M and G accepted"},
    {"PAGELODE_WAIT_MS", "10000", "how long one call waits in all for the arena's lock or maker"},
};

void PrintUsage(FILE* out) {
  fputs("usage: zor <command> [--help]\n       zor --version\n\ncommands:\n", out);
  for (const Command& c : kCommands) fprintf(out, "  %-30s %s\n", c.usage, c.summary);
  fputs("\nexit status: 0 done, 1 failed (the cause on standard error, or in the JSON document's \"error\"),\n"
        "2 bad usage, 3 there is no arena (every command that reads or removes one)\n", out);
  fputs("\nsettings (environment; processes that share blocks must use the same):\n", out);
  for (const Setting& s : kSettings) {
    const char* now = getenv(s.name);
    // An unset and an empty variable both show no current value. The test also keeps a null
    // pointer from reaching Shown.
    fprintf(out, "  %-17s default %-16s %s%s%s%s\n", s.name, s.fallback, s.meaning,
            now != nullptr && now[0] != '\0' ? " (now " : "",
            now != nullptr && now[0] != '\0' ? Shown(now).c_str() : "", now != nullptr && now[0] != '\0' ? ")" : "");
  }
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
  if (strcmp(name, "--version") == 0) {
    printf("zor %s (library version %d, arena layout %u)\n", ZAVOZI95_VERSION_TEXT, ZORVersion(), ArenaLayoutVersion());
    return kExitOk;
  }
  // Handled before the lookup because the table has no such row; program and command name are
  // dropped, so DemoRead sees only its own operands.
  if (strcmp(name, "demo-read") == 0) return DemoRead(argc - 2, argv + 2);  // the demo's second process
  const Command* command = Find(name);
  if (command == nullptr) {
    fprintf(stderr, "zor: unknown command '%s'\n", Shown(name).c_str());
    PrintUsage(stderr);
    return kExitUsage;
  }
  bool json = false, force = false;
  const char* operand = nullptr;
  for (int i = 2; i < argc; ++i) {
    // Help returns before any command runs, so "zor remove --force --help" removes nothing.
    // Arguments are read in order, though, and an unacceptable one before it is reported first.
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printf("usage: %s\n\n%s\n", command->usage, command->help);
      return kExitOk;
    }
    // Options are tied to commands: demo and remove fall through to the error below when given
    // --json, as the other commands do with --force.
    if (strcmp(argv[i], "--json") == 0 && strcmp(name, "demo") != 0 && strcmp(name, "remove") != 0) {
      json = true;
    } else if (strcmp(argv[i], "--force") == 0 && strcmp(name, "remove") == 0) {
      force = true;
    } else if (operand == nullptr && argv[i][0] != '-' && strcmp(name, "inspect") == 0) {
      // Only the first operand of inspect is taken; a second one is reported as unexpected.
      operand = argv[i];
    } else {
      return Usage(*command, ("unexpected argument '" + Shown(argv[i]) + "'").c_str());
    }
  }
  if (strcmp(name, "demo") == 0) return Demo();
  if (strcmp(name, "arena") == 0) return Arena(json);
  if (strcmp(name, "names") == 0) return Names(json);
  if (strcmp(name, "reclaim") == 0) return Reclaim(json);
  if (strcmp(name, "remove") == 0) return Remove(force);
  // Find has already refused unknown names and the other commands have returned, so only inspect
  // gets here.
  uint32_t address = 0;
  if (operand == nullptr) return Usage(*command, "an ADDRESS is needed");
  if (!ParseAddress(operand, &address)) return Usage(*command, "ADDRESS must be a 32-bit number (decimal or 0x...)");
  return Inspect(address, json);
}
