// Little-endian byte strings written field by field, for tests that build
// payload files by hand (older versions, unordered records, faults).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orrimund::test_support {

struct PayloadBytes {
  std::string data;

  PayloadBytes& raw(std::string_view bytes) {
    data.append(bytes);
    return *this;
  }
  PayloadBytes& u8(uint8_t value) {
    data.push_back(static_cast<char>(value));
    return *this;
  }
  PayloadBytes& u32(uint32_t value) { return fixed(value, 4); }
  PayloadBytes& u64(uint64_t value) { return fixed(value, 8); }
  // A u32 byte length, then the bytes.
  PayloadBytes& str(std::string_view text) {
    u32(static_cast<uint32_t>(text.size()));
    return raw(text);
  }

 private:
  PayloadBytes& fixed(uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
      data.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
};

}  // namespace orrimund::test_support
