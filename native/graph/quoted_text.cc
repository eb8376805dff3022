#include "graph/quoted_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace orrimund::graph {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

// is_unprintable binary-searches this table, so its ranges must be sorted by first and must not
// overlap, and each needs first <= last.
constexpr CodePointRange kUnprintable[] = {
#include "graph/unprintable_ranges.inc"
};

// upper_bound finds the first range that starts after code_point, so only the range just before it
// can contain the point. Checking that range's last bound settles the test.
bool is_unprintable(uint32_t code_point) {
  const auto* after = std::upper_bound(
      std::begin(kUnprintable), std::end(kUnprintable), code_point,
      [](uint32_t value, const CodePointRange& range) { return value < range.first; });
  return after != std::begin(kUnprintable) && code_point <= std::prev(after)->last;
}

// The code point at the start of `text` and its length in bytes, or length
// 0 when the text does not start with a well-formed sequence (overlong
// forms, surrogates and values past U+10FFFF included).
struct Decoded {
  uint32_t code_point = 0;
  size_t length = 0;
};

// REQUIRES: text is non-empty, because byte(0) is read unconditionally. Example: C3 A9 has a lead
// byte of the form 110xxxxx, so length is 2 and the lead contributes 0x03; the next byte adds
// 0x29, giving 0x03 << 6 | 0x29 = 0xE9. C0 80 decodes to 0, which is below lowest (0x80), so it is
// refused as overlong.
Decoded decode_one(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80)
    return {lead, 1};
  size_t length;
  uint32_t code_point;
  uint32_t lowest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, lowest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, lowest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, lowest = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length)
    return {};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80)
      return {};
    code_point = code_point << 6 | (byte(i) & 0x3F);
  }
  if (code_point < lowest || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF))
    return {};
  return {code_point, length};
}

// \u{hex}, lower case, without leading zeros.
void append_unicode_escape(std::string& out, uint32_t code_point) {
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && (code_point >> shift) == 0)
    shift -= 4;
  for (; shift >= 0; shift -= 4)
    out.push_back(kHexDigits[(code_point >> shift) & 0xF]);
  out.push_back('}');
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const Decoded decoded = decode_one(text.substr(i));
    // Only this one byte is escaped, and decoding restarts at the next byte. So in FF 41, the FF
    // becomes \xFF and the 41 is still read as 'A'.
    if (decoded.length == 0) {
      const auto byte = static_cast<uint8_t>(text[i]);
      out += "\\x";
      out.push_back(kUpperHexDigits[byte >> 4]);
      out.push_back(kUpperHexDigits[byte & 0xF]);
      ++i;
      continue;
    }
    const uint32_t code_point = decoded.code_point;
    switch (code_point) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_unprintable(code_point)) {
          append_unicode_escape(out, code_point);
        } else {
          out.append(text.substr(i, decoded.length));
        }
    }
    i += decoded.length;
  }
  out.push_back('"');
}

std::string quoted_text(std::string_view text) {
  std::string out;
  // The quotes add two bytes and escapes only make the output longer, so this reservation is a
  // lower bound.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace orrimund::graph
