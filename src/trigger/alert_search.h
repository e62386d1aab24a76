// Byte-string searches for the alert-log hot path. Each looks for an
// occurrence that lies wholly inside [from, to) of `s` and gives its position,
// or kNotFound. Where the processor has AVX2 the forward searches test 32
// candidate positions at once on the needle's first byte, then on a second
// one, both rare in alert logs, before comparing the whole needle; elsewhere
// they take memchr on the first byte.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace trigger {

inline constexpr size_t kNotFound = static_cast<size_t>(-1);

// The 8 bytes that begin every alert record.
inline constexpr std::string_view kAlertSeparator = "** Alert";
// The module whose segfaults are counted.
inline constexpr std::string_view kModuleMarker = "zavik.so";
// The segfault rule; rule 10100 contains it too and counts alike.
inline constexpr std::string_view kRuleMarker = "Rule: 1010";

// First alert separator in [from, to).
size_t FindSeparator(const char* s, size_t from, size_t to);
// Last alert separator in [from, to).
size_t FindLastSeparator(const char* s, size_t from, size_t to);
// First module marker in [from, to).
size_t FindModuleMarker(const char* s, size_t from, size_t to);

// The implementations the forward searches choose from, best first; the
// choice is made once, by what the processor offers. Exposed for tests.
enum class SearchKind { kAvx2, kPortable };
std::vector<SearchKind> AvailableSearchKinds();
size_t FindSeparatorWith(SearchKind kind, const char* s, size_t from, size_t to);
size_t FindModuleMarkerWith(SearchKind kind, const char* s, size_t from, size_t to);

}  // namespace trigger
