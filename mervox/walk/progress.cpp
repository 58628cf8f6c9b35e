/*
 * Builds the status lines that show how far the scan and the checks have come. Both line builders
 * pass their counts through the same digit grouping and the same percentage, and no state is kept
 * between calls.
 */
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "mervox/walk/walk.hpp"

namespace mervox::walk {

std::string Thousands(int64_t n) {
  // Negating INT64_MIN would overflow, so 1 is added first, the sign turned, and the 1 given back
  // in unsigned arithmetic.
  std::string digits = std::to_string(n < 0 ? static_cast<unsigned long long>(-(n + 1)) + 1ULL
                                          : static_cast<unsigned long long>(n));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: for 12345 at i = 2, as 5 - 2 =
    // 3.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Cut, not rounded: 2 of 3 gives 66. A zero total gives 0, and the result is not capped: 3 of 1
// gives 300.
int64_t Percent(int64_t n, int64_t total) {
  if (total == 0) return 0;
  return static_cast<int64_t>(std::trunc(static_cast<double>(n) * 100.0 / static_cast<double>(total)));
}

std::string ProgressText(int64_t dirCount, int64_t totalDirCount) {
  return fmt::format("2 of 6 - Scan {} of {} local dirs ({}%)", Thousands(dirCount),
                     Thousands(totalDirCount), Percent(dirCount, totalDirCount));
}

std::string CheckProgressText(std::string_view scanID, int64_t count, int64_t total) {
  return fmt::format("{} of 6 - Check for changes to local dirs and files - {} of {} ({}%)", scanID,
                     Thousands(count), Thousands(total), Percent(count, total));
}

}  // namespace mervox::walk
