/*
 * Computes the dot product of two int8 arrays as an int32, with a portable loop and SIMD kernels
 * for AVX2, AVX-512 VNNI and the AArch64 dot-product instructions. choose_kernel takes the first
 * kernel the CPU supports, in the order AArch64, VNNI, AVX2, then portable. g_selected stores that
 * kernel's function once, so dot_i8 calls it with no check per call. dot_i8_with runs whichever
 * kernel it is given, and the C entry point checks support before using the AArch64 kernel.
 */
#include "core/vector/int8_dot.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics initialise placeholder registers from
// themselves, which -Wuninitialized reports at every inlined use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <sys/auxv.h>
#endif

namespace orrimund {
namespace {

// Also scores the tail left over by the AVX2 and AArch64 kernels; n = 0 gives 0.
int32_t dot_portable(const int8_t* a, const int8_t* b, size_t n) {
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i)
    sum += static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]);
  return sum;
}

#if defined(__x86_64__)

// Takes 32 bytes per step, widening each 16-byte half to 16-bit lanes for madd; for n = 70 the
// loop covers 64 bytes and dot_portable the last 6.
__attribute__((target("avx2"))) int32_t dot_avx2(const int8_t* a, const int8_t* b, size_t n) {
  __m256i sum0 = _mm256_setzero_si256();
  __m256i sum1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Products of 16-bit lanes fit; each pair sum is at most 2 * 16384.
    sum0 =
        _mm256_add_epi32(sum0, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(va)),
                                                 _mm256_cvtepi8_epi16(_mm256_castsi256_si128(vb))));
    sum1 = _mm256_add_epi32(
        sum1, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(va, 1)),
                                _mm256_cvtepi8_epi16(_mm256_extracti128_si256(vb, 1))));
  }
  const __m256i sum = _mm256_add_epi32(sum0, sum1);
  // Folds the 256-bit total into four lanes, then two shuffle-and-add steps leave the sum of all
  // lanes in lane 0.
  __m128i lanes = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
  lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
  // 32-bit wrap-around is harmless: the true total fits, so modular sums agree.
  return static_cast<int32_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(lanes)) +
                              static_cast<uint32_t>(dot_portable(a + i, b + i, n - i)));
}

// vpdpbusd multiplies unsigned by signed bytes. With a' = a + 128 (flip the
// sign bit), sum(a' * b) = sum(a * b) + 128 * sum(b), and sum(b) comes from a
// second vpdpbusd against bytes of 1. Lanes wrap modulo 2^32, which cancels
// exactly because the final result fits in 32 bits.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) int32_t dot_avx512_vnni(const int8_t* a,
                                                                               const int8_t* b,
                                                                               size_t n) {
  const __m512i sign_bit = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i biased = _mm512_setzero_si512();
  __m512i b_sum = _mm512_setzero_si512();
  size_t i = 0;
  // Each dpbusd adds four byte products into each of the 16 32-bit lanes, so a step consumes 64
  // bytes.
  for (; i + 64 <= n; i += 64) {
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    biased = _mm512_dpbusd_epi32(biased, _mm512_xor_si512(va, sign_bit), vb);
    b_sum = _mm512_dpbusd_epi32(b_sum, ones, vb);
  }
  if (i < n) {
    // Masked-off bytes load as zero and are never touched in memory.
    const __mmask64 mask = (1ULL << (n - i)) - 1;  // n - i < 64
    const __m512i va = _mm512_maskz_loadu_epi8(mask, a + i);
    const __m512i vb = _mm512_maskz_loadu_epi8(mask, b + i);
    biased = _mm512_dpbusd_epi32(biased, _mm512_xor_si512(va, sign_bit), vb);
    b_sum = _mm512_dpbusd_epi32(b_sum, ones, vb);
  }
  // Shifting b_sum left by 7 gives 128 * sum(b). Zeroed bytes add nothing: a masked a byte becomes
  // 128 but meets a b byte of 0.
  const __m512i exact = _mm512_sub_epi32(biased, _mm512_slli_epi32(b_sum, 7));
  return _mm512_reduce_add_epi32(exact);
}

#endif  // __x86_64__

#if defined(__aarch64__)
// Each vdotq adds four byte products into each of four lanes, 16 bytes per step, and a scalar loop
// finishes the rest.
__attribute__((target("+dotprod"))) int32_t dot_aarch64_dotprod(const int8_t* a, const int8_t* b,
                                                                size_t n) {
  int32x4_t lanes = vdupq_n_s32(0);
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    lanes = vdotq_s32(lanes, vld1q_s8(a + i), vld1q_s8(b + i));
  int32_t sum = vaddvq_s32(lanes);
  for (; i < n; ++i)
    sum += static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]);
  return sum;
}
#endif

// On x86 the AArch64 check reaches the default case and returns false; on AArch64 the x86 ones do
// the same.
Int8DotKernel choose_kernel() {
  for (Int8DotKernel kernel :
       {Int8DotKernel::Aarch64DotProd, Int8DotKernel::Avx512Vnni, Int8DotKernel::Avx2}) {
    if (int8_dot_kernel_available(kernel))
      return kernel;
  }
  return Int8DotKernel::Portable;
}

using KernelFunction = int32_t (*)(const int8_t*, const int8_t*, size_t);

// Kernels not built for this architecture map to dot_portable, as do unknown values.
KernelFunction function_of(Int8DotKernel kernel) {
  switch (kernel) {
#if defined(__x86_64__)
    case Int8DotKernel::Avx2:
      return dot_avx2;
    case Int8DotKernel::Avx512Vnni:
      return dot_avx512_vnni;
#endif
#if defined(__aarch64__)
    case Int8DotKernel::Aarch64DotProd:
      return dot_aarch64_dotprod;
#endif
    default:
      return dot_portable;
  }
}

// Set during static initialisation, which is why int8_dot_kernel_available calls
// __builtin_cpu_init itself.
const KernelFunction g_selected = function_of(choose_kernel());

}  // namespace

const char* int8_dot_kernel_name(Int8DotKernel kernel) {
  switch (kernel) {
    case Int8DotKernel::Portable:
      return "portable";
    case Int8DotKernel::Avx2:
      return "avx2";
    case Int8DotKernel::Avx512Vnni:
      return "avx512-vnni";
    case Int8DotKernel::Aarch64DotProd:
      return "aarch64-dotprod";
  }
  // Reached only for values outside the four named kernels.
  return "unknown";
}

bool int8_dot_kernel_available(Int8DotKernel kernel) {
#if defined(__x86_64__)
  // May run from static initialisers, before libgcc has read the CPU model.
  __builtin_cpu_init();
#endif
  switch (kernel) {
    case Int8DotKernel::Portable:
      return true;
#if defined(__x86_64__)
    case Int8DotKernel::Avx2:
      return __builtin_cpu_supports("avx2");
    case Int8DotKernel::Avx512Vnni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vnni");
#endif
#if defined(__aarch64__)
    case Int8DotKernel::Aarch64DotProd:
      return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
#endif
    default:
      return false;
  }
}

Int8DotKernel selected_int8_dot_kernel() {
  // Runs choose_kernel again, so it names the same kernel that g_selected holds.
  static const Int8DotKernel kernel = choose_kernel();
  return kernel;
}

int32_t dot_i8(const int8_t* a, const int8_t* b, size_t n) {
  return g_selected(a, b, n);
}

// Does not check CPU support: an unsupported SIMD kernel may execute instructions the CPU lacks.
int32_t dot_i8_with(Int8DotKernel kernel, const int8_t* a, const int8_t* b, size_t n) {
  return function_of(kernel)(a, b, n);
}

// A C-linkage entry point: without AArch64 or without dot-product support it falls back to
// dot_portable.
extern "C" int32_t orrimund_dot_i8_aarch64_dotprod(const int8_t* a, const int8_t* b, size_t n) {
#if defined(__aarch64__)
  if (int8_dot_kernel_available(Int8DotKernel::Aarch64DotProd))
    return dot_aarch64_dotprod(a, b, n);
#endif
  return dot_portable(a, b, n);
}

}  // namespace orrimund
