#include "pagelode/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pages/device_protocol.h"

namespace zavozi95::pagelode {

namespace {

bool ParseNumber(const char* text, uint64_t* value) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = strtoull(text, &end, 0);
  if (errno != 0 || end == text || text[0] == '-') return false;
  uint64_t scale = 1;
  if (*end == 'K' || *end == 'k') scale = 1ull << 10;
  if (*end == 'M' || *end == 'm') scale = 1ull << 20;
  if (*end == 'G' || *end == 'g') scale = 1ull << 30;
  if (scale != 1) ++end;
  if (*end != '\0' || n > (UINT64_MAX / scale)) return false;
  *value = n * scale;
  return true;
}

}  // namespace

bool ReadArenaSettings(ArenaSettings* settings, std::string* why) {
  const char* name = getenv("PAGELODE_ARENA");
  if (name == nullptr || name[0] == '\0') {
    settings->name = "/pagelode-" + std::to_string(geteuid());
  } else {
    settings->name = name[0] == '/' ? name : std::string("/") + name;
    if (settings->name.find('/', 1) != std::string::npos || settings->name.size() > 200) {
      *why = "PAGELODE_ARENA='" + std::string(name) + "' is not a plain object name (no '/', at most 200 characters)";
      return false;
    }
  }

  uint64_t base = kDefaultBase;
  uint64_t size = kDefaultSize;
  if (const char* text = getenv("PAGELODE_BASE"); text != nullptr && text[0] != '\0') {
    if (!ParseNumber(text, &base) || base == 0 || base % kPageBytes != 0) {
      *why = "PAGELODE_BASE='" + std::string(text) + "' is not a page-aligned address";
      return false;
    }
  }
  if (const char* text = getenv("PAGELODE_SIZE"); text != nullptr && text[0] != '\0') {
    if (!ParseNumber(text, &size) || size % kPageBytes != 0 || size < kSmallestSize) {
      *why = "PAGELODE_SIZE='" + std::string(text) + "' is not a whole number of pages of at least 1M";
      return false;
    }
  }
  if (base + size > (1ull << 32)) {
    *why = "PAGELODE_BASE + PAGELODE_SIZE passes 4 GiB; flat addresses are 32-bit";
    return false;
  }
  settings->base = static_cast<uint32_t>(base);
  settings->size = static_cast<uint32_t>(size);
  return true;
}

}  // namespace zavozi95::pagelode
