// Little-endian fields of the binary payload files: unaligned loads, and a
// writer into storage sized beforehand (the encoders compute exact sizes
// first, so that a large file is written in one allocation and no write
// checks for room).
#pragma once

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orrimund {

// Asks for transparent huge pages over the whole 2 MiB pages inside
// [data, data + size). For the large buffers of a file or its decoded
// records, which are filled once from start to end: with 4 KiB pages,
// faulting them in costs as much as filling them. Call before the first
// write; only advice, so a system without huge pages works the same.
inline void advise_huge_pages(const void* data, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (size < 4 * kHugePage)
    return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHugePage - 1);
#ifdef MADV_HUGEPAGE
  if (begin < end)
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// REQUIRES: p points at sizeof(T) readable bytes.
template <typename T>
T load_little_endian(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big)
    value = std::byteswap(value);
  return value;
}

class LittleEndianWriter {
 public:
  // REQUIRES: out has room for everything that will be written.
  explicit LittleEndianWriter(char* out) : out_(out) {}

  void u8(uint8_t value) { *out_++ = static_cast<char>(value); }
  template <typename T>
  void fixed(T value) {
    if constexpr (std::endian::native == std::endian::big)
      value = std::byteswap(value);
    std::memcpy(out_, &value, sizeof value);
    out_ += sizeof value;
  }
  void bytes(std::string_view data) {
    std::memcpy(out_, data.data(), data.size());
    out_ += data.size();
  }
  // A u32 byte length, then the bytes. REQUIRES: data.size() <= UINT32_MAX.
  void string(std::string_view data) {
    fixed(static_cast<uint32_t>(data.size()));
    bytes(data);
  }
  // Unsigned LEB128: 7 bits at a time, lowest first.
  void varint(uint64_t value) {
    for (; value >= 0x80; value >>= 7)
      u8(static_cast<uint8_t>(value | 0x80));
    u8(static_cast<uint8_t>(value));
  }

 private:
  char* out_;
};

}  // namespace orrimund
