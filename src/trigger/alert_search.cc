#include "trigger/alert_search.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace trigger {

namespace {

// A needle and the offset of a second byte that, together with its first,
// rarely occurs in alert logs by chance: few candidates reach the full compare.
struct Needle {
  std::string_view text;
  size_t second;
};

// '*' and 'A' three bytes on; plain "**" shows up in masked text.
constexpr Needle kSeparatorNeedle{kAlertSeparator, 3};
// 'z' and 'k' four bytes on.
constexpr Needle kModuleNeedle{kModuleMarker, 4};

size_t FindScalar(const char* s, size_t from, size_t to, const Needle& needle) {
  const size_t m = needle.text.size();
  if (to < from || to - from < m) return kNotFound;
  const size_t last = to - m;
  size_t i = from;
  while (i <= last) {
    const void* hit = std::memchr(s + i, needle.text[0], last + 1 - i);
    if (hit == nullptr) return kNotFound;
    i = static_cast<size_t>(static_cast<const char*>(hit) - s);
    if (std::memcmp(s + i, needle.text.data(), m) == 0) return i;
    ++i;
  }
  return kNotFound;
}

#if defined(__x86_64__)

// Bits of `mask` are candidate starts counted from `base`; gives the first
// one that holds the whole needle.
inline size_t FirstMatch(const char* s, size_t base, uint64_t mask, const Needle& needle) {
  while (mask != 0) {
    const size_t pos = base + static_cast<size_t>(__builtin_ctzll(mask));
    if (std::memcmp(s + pos, needle.text.data(), needle.text.size()) == 0) return pos;
    mask &= mask - 1;
  }
  return kNotFound;
}

__attribute__((target("avx2"))) inline __m256i EqAvx2(__m256i v, const char* p) {
  return _mm256_cmpeq_epi8(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Candidate starts among the 32 at p: `first_eq` and the second byte.
__attribute__((target("avx2"))) inline uint32_t CandidatesAvx2(__m256i first_eq, __m256i second, const char* p,
                                                               size_t k) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(first_eq, EqAvx2(second, p + k))));
}

// The first needle byte alone filters 128 bytes per round: in alert logs the
// module marker's 'z' shows up about once in 1.5 KB, so most rounds cost four
// compares. Rounds with a hit add the second byte, which keeps text dense in
// the first byte (base64, say) from reaching the full compare.
__attribute__((target("avx2"))) size_t FindAvx2(const char* s, size_t from, size_t to, const Needle& needle) {
  const size_t m = needle.text.size();
  if (to < from || to - from < m) return kNotFound;
  const size_t starts_end = to - m + 1;  // one past the last possible start
  const size_t k = needle.second;
  const __m256i first = _mm256_set1_epi8(needle.text[0]);
  const __m256i second = _mm256_set1_epi8(needle.text[k]);
  size_t i = from;
  // Every byte loaded lies below `to`: the last start tested is below starts_end.
  for (; i + 128 <= starts_end; i += 128) {
    const char* p = s + i;
    const __m256i e0 = EqAvx2(first, p);
    const __m256i e1 = EqAvx2(first, p + 32);
    const __m256i e2 = EqAvx2(first, p + 64);
    const __m256i e3 = EqAvx2(first, p + 96);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(e0, e1), _mm256_or_si256(e2, e3));
    if (_mm256_testz_si256(any, any)) continue;
    const uint64_t low =
        CandidatesAvx2(e0, second, p, k) | (static_cast<uint64_t>(CandidatesAvx2(e1, second, p + 32, k)) << 32);
    const uint64_t high =
        CandidatesAvx2(e2, second, p + 64, k) | (static_cast<uint64_t>(CandidatesAvx2(e3, second, p + 96, k)) << 32);
    size_t pos = FirstMatch(s, i, low, needle);
    if (pos == kNotFound) pos = FirstMatch(s, i + 64, high, needle);
    if (pos != kNotFound) return pos;
  }
  for (; i + 32 <= starts_end; i += 32) {
    const size_t pos = FirstMatch(s, i, CandidatesAvx2(EqAvx2(first, s + i), second, s + i, k), needle);
    if (pos != kNotFound) return pos;
  }
  return FindScalar(s, i, to, needle);
}

#endif

SearchKind BestKind() {
#if defined(__x86_64__)
  static const SearchKind best = __builtin_cpu_supports("avx2") ? SearchKind::kAvx2 : SearchKind::kPortable;
  return best;
#else
  return SearchKind::kPortable;
#endif
}

size_t Find(SearchKind kind, const char* s, size_t from, size_t to, const Needle& needle) {
  switch (kind) {
#if defined(__x86_64__)
    case SearchKind::kAvx2:
      return FindAvx2(s, from, to, needle);
#endif
    default:
      return FindScalar(s, from, to, needle);
  }
}

}  // namespace

size_t FindSeparator(const char* s, size_t from, size_t to) {
  return Find(BestKind(), s, from, to, kSeparatorNeedle);
}

size_t FindModuleMarker(const char* s, size_t from, size_t to) { return Find(BestKind(), s, from, to, kModuleNeedle); }

std::vector<SearchKind> AvailableSearchKinds() {
  std::vector<SearchKind> kinds;
#if defined(__x86_64__)
  if (BestKind() == SearchKind::kAvx2) kinds.push_back(SearchKind::kAvx2);
#endif
  kinds.push_back(SearchKind::kPortable);
  return kinds;
}

size_t FindSeparatorWith(SearchKind kind, const char* s, size_t from, size_t to) {
  return Find(kind, s, from, to, kSeparatorNeedle);
}

size_t FindModuleMarkerWith(SearchKind kind, const char* s, size_t from, size_t to) {
  return Find(kind, s, from, to, kModuleNeedle);
}

size_t FindLastSeparator(const char* s, size_t from, size_t to) {
  constexpr size_t m = kAlertSeparator.size();
  if (to < from || to - from < m) return kNotFound;
  // Searched backwards from the end: the wanted separator is usually the
  // last record's, a few hundred bytes back.
  size_t starts_end = to - m + 1;
  while (starts_end > from) {
    const void* hit = ::memrchr(s + from, kAlertSeparator[0], starts_end - from);
    if (hit == nullptr) return kNotFound;
    const size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - s);
    if (std::memcmp(s + pos, kAlertSeparator.data(), m) == 0) return pos;
    starts_end = pos;
  }
  return kNotFound;
}

}  // namespace trigger
