// What the zor subcommands share: exit statuses, argument parsing, JSON.
#pragma once

#include <cstdint>
#include <string>

namespace zortool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// There is no arena to look at or remove: the same for every command.
inline constexpr int kExitNoArena = 3;

// A 32-bit address in decimal or 0x-hex; false for anything else.
bool ParseAddress(const char* text, uint32_t* address);

// A string as a JSON string literal of printable ASCII alone, whatever
// bytes the text holds: any other byte is written as \u00NN.
std::string JsonString(const std::string& text);

// A text that comes from outside (names from the arena, the settings, the
// causes that quote them) as a terminal may show it: every byte outside
// printable ASCII is written as \xNN.
std::string Shown(const std::string& text);

// A cause that stopped the command: one line on standard error, or with
// --json one document that holds it.
void TellFailure(const std::string& arena, const std::string& cause, bool json);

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
