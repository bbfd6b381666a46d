// What the zor subcommands share: exit statuses, argument parsing, JSON.
#pragma once

#include <cstdint>
#include <string>

namespace zortool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A 32-bit address in decimal or 0x-hex; false for anything else.
bool ParseAddress(const char* text, uint32_t* address);

// A string as a JSON string literal.
std::string JsonString(const std::string& text);

int Demo();
int DemoRead(int argc, char** argv);
int Arena(bool json);
int Reclaim(bool json);
int Names(bool json);
int Remove(bool force);
// The version of the arena's layout this zor reads and makes.
uint32_t ArenaLayoutVersion();
int Inspect(uint32_t address, bool json);

}  // namespace zortool
