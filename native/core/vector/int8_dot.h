// Exact dot product of signed 8-bit vectors, the kernel of int8 scoring.
// Every variant returns the plain integer sum of a[i] * b[i] as a 32-bit
// signed integer, so int8 scores are bit-identical whichever runs. The sum
// cannot leave the 32-bit range below 131,072 components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orrimund {

enum class Int8DotKernel : uint8_t {
  Portable,
  Avx2,            // x86-64 AVX2: sign-extend to 16 bits, multiply-add pairs
  Avx512Vnni,      // x86-64 AVX-512 VNNI: unsigned-by-signed dot with a bias correction
  Aarch64DotProd,  // AArch64 signed dot-product instruction
};

const char* int8_dot_kernel_name(Int8DotKernel kernel);

// Whether `kernel` can run on this processor.
bool int8_dot_kernel_available(Int8DotKernel kernel);

// The fastest available kernel, chosen once per process.
Int8DotKernel selected_int8_dot_kernel();

// The exact sum over i < n of a[i] * b[i], with the selected kernel.
// REQUIRES: a and b hold n bytes each. Thread-safe.
int32_t dot_i8(const int8_t* a, const int8_t* b, size_t n);

// The same with a given kernel. REQUIRES: int8_dot_kernel_available(kernel).
int32_t dot_i8_with(Int8DotKernel kernel, const int8_t* a, const int8_t* b, size_t n);

// The AArch64 kernel under its established name; on other targets it is
// the portable kernel.
extern "C" int32_t orrimund_dot_i8_aarch64_dotprod(const int8_t* a, const int8_t* b, size_t n);

}  // namespace orrimund
