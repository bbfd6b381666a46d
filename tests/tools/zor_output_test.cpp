// What zor prints, whatever the arena holds: a peer's bytes in a name reach
// no terminal raw, every --json document parses, and a view that could not
// take the arena's lock says so and fails instead of showing an empty arena.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pagelode/arena_layout.h"
#include "pagelode/owners.h"
#include "platform/address.h"
#include "support/arena_words.h"
#include "support/peer_process.h"
#include "support/test_arena.h"
#include "zavozi95.h"

namespace zavozi95 {
namespace {

struct ZorRun {
  int status;
  std::string out;  // standard output and standard error
};

// zor with `args` (and `env` before it), as a process of its own.
ZorRun Zor(const std::string& args, const std::string& env = "") {
  const std::string command = env + " '" + std::string(ZOR_PATH) + "' " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ZorRun run{-1, ""};
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Whether `text` is one JSON document, as a JSON parser reads it.
bool ParsesAsJson(const std::string& text) {
  char path[] = "/tmp/zor-json-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  const std::string check =
      std::string("python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' ") + path;
  const bool parsed = written && system(check.c_str()) == 0;
  unlink(path);
  return parsed;
}

bool OnlyPrintableLines(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\n' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

TEST(ZorOutput, BytesAPeerWroteAreEscapedAndEveryJsonDocumentParses) {
  test::TestArena arena;
  const uint32_t block = ZORAlloc(HEAP_ID_PAGES, 100);
  ASSERT_NE(block, 0u);
  ASSERT_EQ(zorx_publish("plain", block), ZORX_DONE);
  pagelode::OwnerRef me{};
  ASSERT_TRUE(pagelode::OwnedSlot(&me));
  // A terminal escape, a bell, a byte that is no UTF-8, a quote and a
  // backslash; and the same bytes with no terminator in the entry at all.
  ASSERT_TRUE(
      test::PokeFromPeer(test::NameEntryPokes(900, "\x1b[2J\x07\xff\"\\end", block, me.slot + 1, me.generation)));
  std::vector<test::Poke> unterminated = test::NameEntryPokes(901, "", block, me.slot + 1, me.generation);
  for (int i = 0; i < 16; ++i) unterminated[i].value = 0x9b1b9bffu;
  ASSERT_TRUE(test::PokeFromPeer(unterminated));

  const ZorRun names = Zor("names");
  EXPECT_EQ(names.status, 0) << names.out;
  EXPECT_TRUE(OnlyPrintableLines(names.out)) << names.out;
  EXPECT_NE(names.out.find("\\x1b[2J\\x07\\xff\"\\end"), std::string::npos) << names.out;
  EXPECT_NE(names.out.find("plain"), std::string::npos) << names.out;
  const std::string address = std::to_string(block);
  for (const std::string& command : std::vector<std::string>{"names --json", "arena --json", "reclaim --json",
                                                              "inspect " + address + " --json"}) {
    const ZorRun run = Zor(command);
    EXPECT_EQ(run.status, 0) << command << ": " << run.out;
    EXPECT_TRUE(ParsesAsJson(run.out)) << command << ": " << run.out;
    EXPECT_TRUE(OnlyPrintableLines(run.out)) << command << ": " << run.out;
  }
  // The arena's own name comes from the environment: it is shown escaped too.
  const ZorRun odd = Zor("arena", "PAGELODE_ARENA=\"$(printf '/zor-test-\\033[31m')\"");
  EXPECT_EQ(odd.status, 3) << odd.out;
  EXPECT_TRUE(OnlyPrintableLines(odd.out)) << odd.out;
  EXPECT_NE(odd.out.find("/zor-test-\\x1b[31m"), std::string::npos) << odd.out;
}

// Every view that could not take the lock says so and exits 1, in text and
// as a JSON document with the cause.
TEST(ZorOutput, AViewThatCouldNotTakeTheLockSaysSoAndFails) {
  test::TestArena arena;
  const uint32_t block = ZORAlloc(HEAP_ID_PAGES, 100);
  ASSERT_NE(block, 0u);
  test::PeerProcess locker({ZOR_PEER_PATH, "lock"});
  ASSERT_EQ(locker.ReadLine(10000), "locked");
  const std::string address = std::to_string(block);
  for (const std::string& view : {std::string("arena"), std::string("names"), std::string("reclaim"),
                                  "inspect " + address}) {
    const ZorRun text = Zor(view, "PAGELODE_WAIT_MS=200");
    EXPECT_EQ(text.status, 1) << view << ": " << text.out;
    EXPECT_NE(text.out.find("the lock of the arena " + arena.name() + " has been held"), std::string::npos)
        << view << ": " << text.out;
    EXPECT_EQ(text.out.find("no live regions"), std::string::npos) << view << ": " << text.out;
    EXPECT_EQ(text.out.find("nothing to reclaim"), std::string::npos) << view << ": " << text.out;
    EXPECT_EQ(text.out.find("no names"), std::string::npos) << view << ": " << text.out;
    const ZorRun json = Zor(view + " --json", "PAGELODE_WAIT_MS=200");
    EXPECT_EQ(json.status, 1) << view << ": " << json.out;
    EXPECT_TRUE(ParsesAsJson(json.out)) << view << ": " << json.out;
    EXPECT_NE(json.out.find("\"error\": \"the lock of the arena"), std::string::npos) << view << ": " << json.out;
  }
}

}  // namespace
}  // namespace zavozi95
