#pragma once
// How a local write versions the row it changes.

#include <string>

namespace vemra {

// The SQL value a local write gives `updated_at`: the time of the write (bound to its `?`), and
// always later than the version it replaces. Two edits within one millisecond, or after the clock
// went back, stay distinct versions, so the newer one is never taken for the one already sent.
inline const std::string nextVersionSQL = "MAX(?, MIN(updated_at, 9223372036854775806) + 1)";

}  // namespace vemra
