/*
 * Turns environment text into the arena's name, base, size and wait. Each number goes through one
 * strict parser, and the caller then applies that setting's own range checks, keeping the default
 * when the variable is unset. The first bad setting ends the read with a reason that quotes it.
 * The numeric fields are stored together after the last check, but the name is stored first, so a
 * failed read can leave it changed.
 */
#include "pagelode/settings.h"

#include <cstdlib>

#include "pages/device_protocol.h"
#include "platform/process_identity.h"
#include "zavozi95_checked.hpp"

namespace zavozi95::pagelode {

namespace {

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A set-user-id program never takes the arena's place from its caller's
// environment (ReadSetting).
const char* Setting(const char* name) { return ReadSetting(name); }

}  // namespace

bool ParseSettingNumber(const char* text, bool suffix_allowed, uint64_t* value) {
  const char* p = text;
  const bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (hex) p += 2;
  // "010" would be octal to strtoul and decimal to a reader: refuse it.
  if (!hex && p[0] == '0' && p[1] != '\0' && DigitValue(p[1], false) >= 0) return false;
  uint32_t n = 0;
  const char* first_digit = p;
  for (int d; (d = DigitValue(*p, hex)) >= 0; ++p) {
    // Both steps can overflow: for "4294967296", 429496729 * 10 still fits in 32 bits, and adding
    // the 6 does not.
    if (!zor::checked_mul(n, hex ? 16 : 10, &n) || !zor::checked_add(n, d, &n)) return false;
  }
  // Refuses text with no digits, such as "", "K" or a bare "0x".
  if (p == first_digit) return false;
  uint32_t scale = 1;
  if (suffix_allowed) {
    if (*p == 'K' || *p == 'k') scale = 1u << 10;
    if (*p == 'M' || *p == 'm') scale = 1u << 20;
    if (*p == 'G' || *p == 'g') scale = 1u << 30;
    // Steps over one suffix letter only, so "1MB" still fails the end-of-text check below.
    if (scale != 1) ++p;
  }
  if (*p != '\0') return false;
  // "3G" gives 3221225472 and fits; "4G" is 2^32 and is refused.
  if (!zor::checked_mul(n, scale, &n)) return false;
  *value = n;
  return true;
}

bool ReadArenaSettings(ArenaSettings* settings, std::string* why) {
  const char* name = Setting("PAGELODE_ARENA");
  if (name == nullptr) {
    settings->name = "/pagelode-" + std::to_string(EffectiveUserId());
  } else {
    settings->name = name[0] == '/' ? name : std::string("/") + name;
    // The search starts at 1 to pass over the leading slash, which does count toward the 200.
    if (settings->name.find('/', 1) != std::string::npos || settings->name.size() > 200) {
      *why = "PAGELODE_ARENA='" + std::string(name) + "' is not a plain object name (no '/', at most 200 characters)";
      return false;
    }
  }

  uint64_t base = kDefaultBase;
  uint64_t size = kDefaultSize;
  uint64_t wait = kDefaultWaitMilliseconds;
  if (const char* text = Setting("PAGELODE_BASE"); text != nullptr) {
    // Zero needs its own test because it is a multiple of the page size.
    if (!ParseSettingNumber(text, false, &base) || base == 0 || base % kPageBytes != 0) {
      *why = "PAGELODE_BASE='" + std::string(text) + "' is not a page-aligned address (digits or 0x and hex digits)";
      return false;
    }
  }
  if (const char* text = Setting("PAGELODE_SIZE"); text != nullptr) {
    if (!ParseSettingNumber(text, true, &size) || size % kPageBytes != 0 || size < kSmallestSize) {
      *why = "PAGELODE_SIZE='" + std::string(text) + "' is not a whole number of pages of at least 1M";
      return false;
    }
  }
  if (const char* text = Setting("PAGELODE_WAIT_MS"); text != nullptr) {
    if (!ParseSettingNumber(text, false, &wait) || wait == 0) {
      *why = "PAGELODE_WAIT_MS='" + std::string(text) + "' is not a number of milliseconds above 0";
      return false;
    }
  }
  // The address one past the arena's last byte must be a 32-bit address
  // too: the engine counts the byte one past a segment's end as its own.
  if (base + size >= (1ull << 32)) {
    *why = "PAGELODE_BASE + PAGELODE_SIZE reaches 4 GiB; flat addresses are 32-bit, the arena must end below";
    return false;
  }
  // The casts lose nothing, as the parser yields only values that fit in 32 bits.
  settings->base = static_cast<uint32_t>(base);
  settings->size = static_cast<uint32_t>(size);
  settings->wait_milliseconds = static_cast<uint32_t>(wait);
  return true;
}

}  // namespace zavozi95::pagelode
