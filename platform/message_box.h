// The message box: one line on standard error.
#pragma once

namespace zavozi95 {

// Writes "[<caption>] <text>\n" to standard error with a single write, so that
// lines of several processes never interleave. It does not block for an
// answer. Null parts are shown empty; each part is cut at 255 characters.
void MessageBoxA(const char* text, const char* caption);

}  // namespace zavozi95
