// Scanning kernels of the chunker: classifying blocks of code units,
// counting characters and measuring runs, in portable, AVX2 and AVX-512BW
// variants. Internal to chunker.cc, which instantiates its chunking code once
// per kernel set inside a function compiled for that set's instruction set,
// so that every kernel inlines into its caller. Include nowhere else.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics initialise placeholder registers from
// themselves, which -Wuninitialized reports at every inlined use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace orrimund::ingest::scan {

// Each kernel set is a struct of static functions.

// Units per block of the backward sentence search: one bit each in a mask.
inline constexpr size_t kBlock = 64;

// What a block of 64 code units holds, bit i standing for unit i. The masks
// are only filled in when every unit is ASCII, the common case; other blocks
// are searched one character at a time.
struct BlockClasses {
  bool ascii;
  uint64_t terminators;  // '.', '!', '?'
  uint64_t whitespace;   // U+0009 to U+000D, U+0020
};

// A run of code points: its UTF-8 length, its largest code point, and whether
// it holds a value that is no Unicode scalar value.
struct RunMeasure {
  uint64_t utf8_bytes;
  uint32_t max_code_point;
  bool invalid;
};

// Counts the set bits in each byte's top bit of `flags` (only bits 7, 15, ...,
// 63 may be set) without a popcount instruction, which the baseline x86-64
// target lacks (std::popcount would become a library call).
inline uint64_t count_byte_flags(uint64_t flags) {
  return ((flags >> 7) * 0x0101010101010101ULL) >> 56;
}

struct PortableKernels {
  static constexpr bool kBlocks = false;  // the sentence search goes character by character

  static void prefetch(const void*) {}

  // Bits 7, 15, ..., 63 flag the bytes of `word` that start a character.
  static uint64_t word_starts(uint64_t word) {
    return ~(word & ~(word << 1)) & 0x8080808080808080ULL;
  }

  template <class Unit>
  static RunMeasure measure(const Unit* units, size_t count) {
    // Plain 32-bit arithmetic in the inner loop, which compilers vectorise.
    uint64_t extra = 0;
    uint32_t max = 0;
    uint32_t surrogates = 0;
    for (size_t i = 0; i < count;) {
      const size_t stop = i + std::min<size_t>(count - i, size_t{1} << 24);
      uint32_t block_extra = 0;
      for (; i < stop; ++i) {
        const uint32_t c = units[i];
        block_extra += (c > 0x7F) + (c > 0x7FF) + (c > 0xFFFF);
        max = std::max(max, c);
        surrogates |= (c - 0xD800) < 0x800;
      }
      extra += block_extra;
    }
    return {count + extra, max, surrogates != 0 || max > 0x10FFFF};
  }

  template <class Wide, class Narrow>
  static void narrow(const Wide* from, size_t count, Narrow* to) {
    for (size_t i = 0; i < count; ++i)
      to[i] = static_cast<Narrow>(from[i]);
  }
};

#if defined(__x86_64__)

struct Avx2Kernels {
  static constexpr bool kBlocks = true;

  [[gnu::target("avx2,popcnt")]] static void prefetch(const void* at) {
    // Not _mm_prefetch: GCC may delete a loop that does nothing else.
    asm volatile("prefetcht1 %0" : : "m"(*static_cast<const char*>(at)));
  }

  [[gnu::target("avx2,popcnt")]] static __m256i load(const void* at) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(at));
  }

  // 32 units as bytes, values above 0xFF replaced by 0xFF.
  template <class Unit>
  [[gnu::target("avx2,popcnt")]] static __m256i saturated_bytes(const Unit* units) {
    if constexpr (sizeof(Unit) == 1) {
      return load(units);
    } else if constexpr (sizeof(Unit) == 2) {
      const __m256i cap = _mm256_set1_epi16(0xFF);
      const __m256i low = _mm256_min_epu16(load(units), cap);
      const __m256i high = _mm256_min_epu16(load(units + 16), cap);
      // Packing works per 128-bit lane; the permutation restores unit order.
      return _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8);
    } else {
      const __m256i cap = _mm256_set1_epi32(0xFF);
      const __m256i a = _mm256_min_epu32(load(units), cap);
      const __m256i b = _mm256_min_epu32(load(units + 8), cap);
      const __m256i c = _mm256_min_epu32(load(units + 16), cap);
      const __m256i d = _mm256_min_epu32(load(units + 24), cap);
      const __m256i packed =
          _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
      return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }
  }

  [[gnu::target("avx2,popcnt")]] static uint64_t mask(__m256i low, __m256i high) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
           uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(high))} << 32;
  }

  [[gnu::target("avx2,popcnt")]] static __m256i terminators(__m256i bytes) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('.')),
                                           _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('!'))),
                           _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('?')));
  }

  [[gnu::target("avx2,popcnt")]] static __m256i whitespace(__m256i bytes) {
    const __m256i from_tab = _mm256_sub_epi8(bytes, _mm256_set1_epi8(0x09));
    const __m256i controls =  // U+0009 to U+000D
        _mm256_cmpeq_epi8(_mm256_min_epu8(from_tab, _mm256_set1_epi8(4)), from_tab);
    return _mm256_or_si256(controls, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(' ')));
  }

  template <class Unit>
  [[gnu::target("avx2,popcnt")]] static BlockClasses classify(const Unit* units) {
    const __m256i low = saturated_bytes(units);
    const __m256i high = saturated_bytes(units + 32);
    if (_mm256_movemask_epi8(_mm256_or_si256(low, high)) != 0)
      return {false, 0, 0};
    return {true, mask(terminators(low), terminators(high)),
            mask(whitespace(low), whitespace(high))};
  }

  [[gnu::target("avx2,popcnt")]] static size_t count_starts(const uint8_t* bytes) {
    // Continuation bytes are 0x80 to 0xBF, -128 to -65 as signed bytes.
    const __m256i last_continuation = _mm256_set1_epi8(-65);
    return std::popcount(mask(_mm256_cmpgt_epi8(load(bytes), last_continuation),
                              _mm256_cmpgt_epi8(load(bytes + 32), last_continuation)));
  }

  // Unsigned maxima of the lanes of `v`, reduced to one value.
  template <class Unit>
  [[gnu::target("avx2,popcnt")]] static uint32_t reduce_max(__m256i v) {
    __m128i m = _mm_setzero_si128();
    if constexpr (sizeof(Unit) == 1) {
      m = _mm_max_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
      m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
      m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
      m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
      m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
      return static_cast<uint32_t>(_mm_cvtsi128_si32(m)) & 0xFF;
    } else if constexpr (sizeof(Unit) == 2) {
      m = _mm_max_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
      m = _mm_max_epu16(m, _mm_srli_si128(m, 8));
      m = _mm_max_epu16(m, _mm_srli_si128(m, 4));
      m = _mm_max_epu16(m, _mm_srli_si128(m, 2));
      return static_cast<uint32_t>(_mm_cvtsi128_si32(m)) & 0xFFFF;
    } else {
      m = _mm_max_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
      m = _mm_max_epu32(m, _mm_srli_si128(m, 8));
      m = _mm_max_epu32(m, _mm_srli_si128(m, 4));
      return static_cast<uint32_t>(_mm_cvtsi128_si32(m));
    }
  }

  template <class Unit>
  [[gnu::target("avx2,popcnt")]] static __m256i max_of(__m256i a, __m256i b) {
    if constexpr (sizeof(Unit) == 1)
      return _mm256_max_epu8(a, b);
    if constexpr (sizeof(Unit) == 2)
      return _mm256_max_epu16(a, b);
    return _mm256_max_epu32(a, b);
  }

  template <class Unit>
  [[gnu::target("avx2,popcnt")]] static bool any_non_ascii(__m256i v) {
    if constexpr (sizeof(Unit) == 1)
      return _mm256_movemask_epi8(v) != 0;
    if constexpr (sizeof(Unit) == 2)
      return !_mm256_testz_si256(v, _mm256_set1_epi16(-0x80));
    return !_mm256_testz_si256(v, _mm256_set1_epi32(-0x80));
  }

  // The number of 32-bit lanes of `mask` that are set.
  [[gnu::target("avx2,popcnt")]] static int lane_flags(__m256i mask) {
    return std::popcount(static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(mask))));
  }

  // Adds the bytes that the units of `v` take in UTF-8 beyond the first (for
  // two-byte units, twice that), and flags surrogates.
  template <class Unit>
  [[gnu::target("avx2,popcnt")]] static void count_wide(__m256i v, uint64_t& extra,
                                                        __m256i& surrogates) {
    if constexpr (sizeof(Unit) == 1) {
      extra += std::popcount(static_cast<uint32_t>(_mm256_movemask_epi8(v)));
    } else if constexpr (sizeof(Unit) == 2) {
      // v >= c as max(v, c) == v; each unit gives two mask bits.
      const __m256i two_bytes = _mm256_cmpeq_epi16(_mm256_max_epu16(v, _mm256_set1_epi16(0x80)), v);
      const __m256i three_bytes =
          _mm256_cmpeq_epi16(_mm256_max_epu16(v, _mm256_set1_epi16(0x800)), v);
      extra += std::popcount(static_cast<uint32_t>(_mm256_movemask_epi8(two_bytes))) +
               std::popcount(static_cast<uint32_t>(_mm256_movemask_epi8(three_bytes)));
      surrogates = _mm256_or_si256(
          surrogates, _mm256_cmpeq_epi16(_mm256_and_si256(v, _mm256_set1_epi16(-0x800)),
                                         _mm256_set1_epi16(-0x2800)));  // 0xF800, 0xD800
    } else {
      // Signed comparisons: values from 2^31 on are caught as invalid by the maximum.
      extra += lane_flags(_mm256_cmpgt_epi32(v, _mm256_set1_epi32(0x7F))) +
               lane_flags(_mm256_cmpgt_epi32(v, _mm256_set1_epi32(0x7FF))) +
               lane_flags(_mm256_cmpgt_epi32(v, _mm256_set1_epi32(0xFFFF)));
      surrogates = _mm256_or_si256(
          surrogates, _mm256_cmpeq_epi32(_mm256_and_si256(v, _mm256_set1_epi32(-0x800)),
                                         _mm256_set1_epi32(0xD800)));
    }
  }

  template <class Unit>
  [[gnu::target("avx2,popcnt")]] static RunMeasure measure(const Unit* units, size_t count) {
    constexpr size_t kLanes = 32 / sizeof(Unit);
    uint64_t extra = 0;
    __m256i max = _mm256_setzero_si256();
    __m256i surrogates = _mm256_setzero_si256();
    size_t i = 0;
    // Four vectors at a time: a group of ASCII only adds to the maximum.
    for (; i + 4 * kLanes <= count; i += 4 * kLanes) {
      const __m256i v0 = load(units + i);
      const __m256i v1 = load(units + i + kLanes);
      const __m256i v2 = load(units + i + 2 * kLanes);
      const __m256i v3 = load(units + i + 3 * kLanes);
      const __m256i group = max_of<Unit>(max_of<Unit>(v0, v1), max_of<Unit>(v2, v3));
      max = max_of<Unit>(max, group);
      if (any_non_ascii<Unit>(group)) {
        count_wide<Unit>(v0, extra, surrogates);
        count_wide<Unit>(v1, extra, surrogates);
        count_wide<Unit>(v2, extra, surrogates);
        count_wide<Unit>(v3, extra, surrogates);
      }
    }
    for (; i + kLanes <= count; i += kLanes) {
      const __m256i v = load(units + i);
      max = max_of<Unit>(max, v);
      count_wide<Unit>(v, extra, surrogates);
    }
    if constexpr (sizeof(Unit) == 2)
      extra /= 2;
    const RunMeasure tail = PortableKernels::measure(units + i, count - i);
    const uint32_t vector_max = reduce_max<Unit>(max);
    return {i + extra + tail.utf8_bytes, std::max(vector_max, tail.max_code_point),
            tail.invalid || vector_max > 0x10FFFF || !_mm256_testz_si256(surrogates, surrogates)};
  }

  template <class Wide, class Narrow>
  [[gnu::target("avx2,popcnt")]] static void narrow(const Wide* from, size_t count, Narrow* to) {
    // Values fit the narrow width, so unsigned saturation keeps them intact.
    size_t i = 0;
    if constexpr (sizeof(Narrow) == 1) {
      for (; i + 32 <= count; i += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), saturated_bytes(from + i));
      }
    } else {
      for (; i + 16 <= count; i += 16) {
        const __m256i packed = _mm256_packus_epi32(load(from + i), load(from + i + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i),
                            _mm256_permute4x64_epi64(packed, 0xD8));
      }
    }
    PortableKernels::narrow(from + i, count - i, to + i);
  }
};

struct Avx512Kernels {
  static constexpr bool kBlocks = true;

  [[gnu::target("avx512f,avx512bw,popcnt")]] static void prefetch(const void* at) {
    // Not _mm_prefetch: GCC may delete a loop that does nothing else.
    asm volatile("prefetcht1 %0" : : "m"(*static_cast<const char*>(at)));
  }

  [[gnu::target("avx512f,avx512bw,popcnt")]] static __m512i load(const void* at) {
    return _mm512_loadu_si512(at);
  }

  // Mask of the first `count` lanes. REQUIRES: count < 64.
  static uint64_t first_lanes(size_t count) { return (uint64_t{1} << count) - 1; }

  // 64 units as bytes, values above 0xFF replaced by 0xFF.
  template <class Unit>
  [[gnu::target("avx512f,avx512bw,popcnt")]] static __m512i saturated_bytes(const Unit* units) {
    if constexpr (sizeof(Unit) == 1) {
      return load(units);
    } else if constexpr (sizeof(Unit) == 2) {
      const __m256i low = _mm512_cvtusepi16_epi8(load(units));
      const __m256i high = _mm512_cvtusepi16_epi8(load(units + 32));
      return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
    } else {
      __m512i bytes = _mm512_castsi128_si512(_mm512_cvtusepi32_epi8(load(units)));
      bytes = _mm512_inserti32x4(bytes, _mm512_cvtusepi32_epi8(load(units + 16)), 1);
      bytes = _mm512_inserti32x4(bytes, _mm512_cvtusepi32_epi8(load(units + 32)), 2);
      return _mm512_inserti32x4(bytes, _mm512_cvtusepi32_epi8(load(units + 48)), 3);
    }
  }

  template <class Unit>
  [[gnu::target("avx512f,avx512bw,popcnt")]] static BlockClasses classify(const Unit* units) {
    const __m512i v = saturated_bytes(units);
    if (_mm512_movepi8_mask(v) != 0)
      return {false, 0, 0};
    const uint64_t terminators = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('.')) |
                                 _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('!')) |
                                 _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('?'));
    const uint64_t whitespace =
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(' ')) |
        _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(0x09)), _mm512_set1_epi8(4));
    return {true, terminators, whitespace};
  }

  [[gnu::target("avx512f,avx512bw,popcnt")]] static size_t count_starts(const uint8_t* bytes) {
    // Continuation bytes are 0x80 to 0xBF, -128 to -65 as signed bytes.
    return std::popcount(_mm512_cmpgt_epi8_mask(load(bytes), _mm512_set1_epi8(-65)));
  }

  template <class Unit>
  [[gnu::target("avx512f,avx512bw,popcnt")]] static __m512i load_first(const Unit* units,
                                                                       size_t count) {
    if constexpr (sizeof(Unit) == 1)
      return _mm512_maskz_loadu_epi8(first_lanes(count), units);
    if constexpr (sizeof(Unit) == 2) {
      return _mm512_maskz_loadu_epi16(static_cast<__mmask32>(first_lanes(count)), units);
    }
    return _mm512_maskz_loadu_epi32(static_cast<__mmask16>(first_lanes(count)), units);
  }

  template <class Unit>
  [[gnu::target("avx512f,avx512bw,popcnt")]] static uint32_t reduce_max(__m512i v) {
    if constexpr (sizeof(Unit) == 4)
      return _mm512_reduce_max_epu32(v);
    // Widen the top unit of each 32-bit lane by shifting, then reduce as 32-bit values.
    if constexpr (sizeof(Unit) == 1) {
      v = _mm512_max_epu8(v, _mm512_srli_epi32(v, 16));
      v = _mm512_max_epu8(v, _mm512_srli_epi32(v, 8));
      return _mm512_reduce_max_epu32(_mm512_and_si512(v, _mm512_set1_epi32(0xFF)));
    }
    v = _mm512_max_epu16(v, _mm512_srli_epi32(v, 16));
    return _mm512_reduce_max_epu32(_mm512_and_si512(v, _mm512_set1_epi32(0xFFFF)));
  }

  template <class Unit>
  [[gnu::target("avx512f,avx512bw,popcnt")]] static __m512i max_of(__m512i a, __m512i b) {
    if constexpr (sizeof(Unit) == 1)
      return _mm512_max_epu8(a, b);
    if constexpr (sizeof(Unit) == 2)
      return _mm512_max_epu16(a, b);
    return _mm512_max_epu32(a, b);
  }

  template <class Unit>
  [[gnu::target("avx512f,avx512bw,popcnt")]] static bool any_non_ascii(__m512i v) {
    if constexpr (sizeof(Unit) == 1)
      return _mm512_movepi8_mask(v) != 0;
    if constexpr (sizeof(Unit) == 2)
      return _mm512_test_epi16_mask(v, _mm512_set1_epi16(-0x80)) != 0;
    return _mm512_test_epi32_mask(v, _mm512_set1_epi32(-0x80)) != 0;
  }

  // Adds the bytes that the units of `v` take in UTF-8 beyond the first, and
  // flags surrogates.
  template <class Unit>
  [[gnu::target("avx512f,avx512bw,popcnt")]] static void count_wide(__m512i v, uint64_t& extra,
                                                                    uint64_t& surrogates) {
    if constexpr (sizeof(Unit) == 1) {
      extra += std::popcount(_mm512_movepi8_mask(v));
    } else if constexpr (sizeof(Unit) == 2) {
      extra += std::popcount(_mm512_cmpge_epu16_mask(v, _mm512_set1_epi16(0x80))) +
               std::popcount(_mm512_cmpge_epu16_mask(v, _mm512_set1_epi16(0x800)));
      surrogates |= _mm512_cmpeq_epi16_mask(_mm512_and_si512(v, _mm512_set1_epi16(-0x800)),
                                            _mm512_set1_epi16(-0x2800));  // 0xF800, 0xD800
    } else {
      extra += std::popcount(_mm512_cmpge_epu32_mask(v, _mm512_set1_epi32(0x80))) +
               std::popcount(_mm512_cmpge_epu32_mask(v, _mm512_set1_epi32(0x800))) +
               std::popcount(_mm512_cmpge_epu32_mask(v, _mm512_set1_epi32(0x10000)));
      surrogates |= _mm512_cmpeq_epi32_mask(_mm512_and_si512(v, _mm512_set1_epi32(-0x800)),
                                            _mm512_set1_epi32(0xD800));
    }
  }

  template <class Unit>
  [[gnu::target("avx512f,avx512bw,popcnt")]] static RunMeasure measure(const Unit* units,
                                                                       size_t count) {
    constexpr size_t kLanes = 64 / sizeof(Unit);
    uint64_t extra = 0;
    uint64_t surrogates = 0;
    __m512i max = _mm512_setzero_si512();
    size_t i = 0;
    // Four vectors at a time: a group of ASCII only adds to the maximum.
    for (; i + 4 * kLanes <= count; i += 4 * kLanes) {
      const __m512i v0 = load(units + i);
      const __m512i v1 = load(units + i + kLanes);
      const __m512i v2 = load(units + i + 2 * kLanes);
      const __m512i v3 = load(units + i + 3 * kLanes);
      const __m512i group = max_of<Unit>(max_of<Unit>(v0, v1), max_of<Unit>(v2, v3));
      max = max_of<Unit>(max, group);
      if (any_non_ascii<Unit>(group)) {
        count_wide<Unit>(v0, extra, surrogates);
        count_wide<Unit>(v1, extra, surrogates);
        count_wide<Unit>(v2, extra, surrogates);
        count_wide<Unit>(v3, extra, surrogates);
      }
    }
    // Then a vector at a time, the last one a masked load.
    for (; i < count; i += kLanes) {
      const __m512i v = count - i >= kLanes ? load(units + i) : load_first(units + i, count - i);
      max = max_of<Unit>(max, v);
      count_wide<Unit>(v, extra, surrogates);
    }
    const uint32_t max_code_point = reduce_max<Unit>(max);
    return {count + extra, max_code_point, surrogates != 0 || max_code_point > 0x10FFFF};
  }

  template <class Wide, class Narrow>
  [[gnu::target("avx512f,avx512bw,popcnt")]] static void narrow(const Wide* from, size_t count,
                                                                Narrow* to) {
    constexpr size_t kLanes = 64 / sizeof(Wide);
    for (size_t i = 0; i < count; i += kLanes) {
      const size_t lanes = std::min(kLanes, count - i);
      const __m512i v = lanes == kLanes ? load(from + i) : load_first(from + i, lanes);
      if constexpr (sizeof(Wide) == 2) {
        _mm512_mask_cvtepi16_storeu_epi8(to + i, static_cast<__mmask32>(first_lanes(lanes)), v);
      } else if constexpr (sizeof(Narrow) == 2) {
        _mm512_mask_cvtepi32_storeu_epi16(to + i, static_cast<__mmask16>(first_lanes(lanes)), v);
      } else {
        _mm512_mask_cvtepi32_storeu_epi8(to + i, static_cast<__mmask16>(first_lanes(lanes)), v);
      }
    }
  }
};

#endif  // __x86_64__

}  // namespace orrimund::ingest::scan
