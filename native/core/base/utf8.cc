#include "core/base/utf8.h"

#include <simdjson.h>

#include <algorithm>
#include <cstddef>

namespace orrimund {

bool is_well_formed_utf8(std::string_view text) {
  // Short ASCII text (identifiers, keys, metadata values) is the common case
  // in the files read, and a plain scan of it costs less than the call into
  // the vectorised validator.
  if (text.size() <= 64) {
    unsigned char high = 0;
    for (const char c : text)
      high |= static_cast<unsigned char>(c);
    if (high < 0x80)
      return true;
  }
  return simdjson::validate_utf8(text.data(), text.size());
}

std::string describe_utf8_fault(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  const auto fault = [&](const char* what) {
    return std::string(what) + " byte sequence at offset " + std::to_string(p - begin);
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0)
        low = 0xA0;  // shortest form
      if (c == 0xED)
        high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0)
        low = 0x90;  // shortest form
      if (c == 0xF4)
        high = 0x8F;  // nothing above U+10FFFF
    } else {
      return fault("invalid");
    }
    // Check the bytes that are there; only a sequence that is valid so far
    // and then runs out is incomplete.
    const size_t available = std::min<size_t>(length, end - p);
    if (available >= 2 && (p[1] < low || p[1] > high))
      return fault("invalid");
    for (size_t i = 2; i < available; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF)
        return fault("invalid");
    }
    if (available < length)
      return fault("incomplete");
    p += length;
  }
  return "no fault";
}

}  // namespace orrimund
