// Little-endian fields of the binary payload files: unaligned loads, and a
// writer into storage sized beforehand (the encoders compute exact sizes
// first, so that a large file is written in one allocation and no write
// checks for room).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orrimund {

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
