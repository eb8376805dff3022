/*
 * Tests that each int8 dot-product kernel this machine can run returns exactly the 64-bit
 * reference sum, over random lengths and extreme values; dot_i8 and the aarch64 entry point face
 * the same check. It also tests that the selected kernel is the last available one in the listed
 * order.
 */
#include "core/vector/int8_dot.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orrimund {
namespace {

// Widening to 64 bits before multiplying keeps the reference free of overflow for every length
// tested here.
int64_t plain_sum(const std::vector<int8_t>& a, const std::vector<int8_t>& b) {
  int64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += int64_t{a[i]} * int64_t{b[i]};
  return sum;
}

// Kernels are listed in a fixed order, and only those int8_dot_kernel_available accepts are kept,
// so the result depends on the machine.
std::vector<Int8DotKernel> available_kernels() {
  std::vector<Int8DotKernel> kernels;
  for (Int8DotKernel kernel : {Int8DotKernel::Portable, Int8DotKernel::Avx2,
                               Int8DotKernel::Avx512Vnni, Int8DotKernel::Aarch64DotProd}) {
    if (int8_dot_kernel_available(kernel))
      kernels.push_back(kernel);
  }
  return kernels;
}

void expect_all_exact(const std::vector<int8_t>& a, const std::vector<int8_t>& b) {
  const int64_t expected = plain_sum(a, b);
  // The kernel results compared below must fit in 32 bits, so a reference outside that range stops
  // the test first.
  ASSERT_GE(expected, INT32_MIN);
  ASSERT_LE(expected, INT32_MAX);
  for (Int8DotKernel kernel : available_kernels()) {
    EXPECT_EQ(dot_i8_with(kernel, a.data(), b.data(), a.size()), expected)
        << int8_dot_kernel_name(kernel) << " n=" << a.size();
  }
  EXPECT_EQ(dot_i8(a.data(), b.data(), a.size()), expected);
  EXPECT_EQ(orrimund_dot_i8_aarch64_dotprod(a.data(), b.data(), a.size()), expected);
}

TEST(Int8DotTest, EveryKernelMatchesThePlainSumOnRandomLengths) {
  // A fixed seed makes the random vectors the same on every run.
  std::mt19937 random(42);
  std::uniform_int_distribution<int> byte(-128, 127);
  for (size_t n = 0; n <= 300; ++n) {  // every tail length of every block size
    std::vector<int8_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = static_cast<int8_t>(byte(random));
      b[i] = static_cast<int8_t>(byte(random));
    }
    expect_all_exact(a, b);
  }
}

TEST(Int8DotTest, ExtremesAtTheLargestSafeDimension) {
  // 131071 * (-128 * -128) = 2147467264 stays below INT32_MAX = 2147483647, while 131072 elements
  // would reach 2^31.
  const size_t n = 131071;
  struct Case {
    int8_t a, b;
  };
  for (const Case c : {Case{-128, -128}, Case{-128, 127}, Case{127, 127}, Case{127, -128}}) {
    expect_all_exact(std::vector<int8_t>(n, c.a), std::vector<int8_t>(n, c.b));
  }
  // Odd tails at large sizes, too.
  for (size_t m : {n - 1, n - 63, size_t{1000003 % n}}) {
    expect_all_exact(std::vector<int8_t>(m, -128), std::vector<int8_t>(m, -128));
  }
}

TEST(Int8DotTest, SelectsTheBestKernelThisMachineHas) {
  const std::vector<Int8DotKernel> kernels = available_kernels();
  // The kernel chosen is expected to be the last available one in the listed order.
  EXPECT_EQ(selected_int8_dot_kernel(), kernels.back());
  std::cout << "int8 dot kernel: " << int8_dot_kernel_name(selected_int8_dot_kernel()) << "\n";
}

}  // namespace
}  // namespace orrimund
