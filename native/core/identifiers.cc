/*
 * Checks identity text against two rules and, on failure, returns an InvalidIdentity error
 * carrying the kind, a copy of the text and the rule. validate_identifier takes 1 to
 * kIdentifierMaxBytes bytes of ASCII letters, underscores and, after the first byte, digits;
 * validate_byte_exact_id takes 1 to max_bytes bytes of well-formed UTF-8.
 */
#include "core/identifiers.h"

#include <cstdint>
#include <string>

namespace orrimund {
namespace {

bool is_ascii_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Well-formed UTF-8 as Unicode defines it: shortest forms only, no
// surrogates, nothing above U+10FFFF.
bool is_well_formed_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // Lead bytes 0xC0 and 0xC1 fall to the final branch, since they could only begin overlong
    // two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // After 0xE0 the second byte must be at least 0xA0 (no overlong forms); after 0xED it must
      // be at most 0x9F, which rejects surrogates.
      if (c == 0xE0)
        low = 0xA0;
      if (c == 0xED)
        high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      // After 0xF0 the second byte must be 0x90 or more; after 0xF4 at most 0x8F, so nothing past
      // U+10FFFF passes.
      if (c == 0xF0)
        low = 0x90;
      if (c == 0xF4)
        high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < length)
      return false;
    if (p[1] < low || p[1] > high)
      return false;
    for (size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF)
        return false;
    }
    p += length;
  }
  return true;
}

}  // namespace

Status validate_identifier(std::string_view kind, std::string_view text) {
  bool valid = !text.empty() && text.size() <= kIdentifierMaxBytes;
  for (size_t i = 0; valid && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The loop stops at the first bad byte: "9a" fails at i = 0, while "a9" passes.
    valid = is_ascii_letter(c) || c == '_' || (i > 0 && is_ascii_digit(c));
  }
  if (valid)
    return {};
  return std::unexpected(
      error::InvalidIdentity{kind, std::string(text), "must match [A-Za-z_][A-Za-z0-9_]{0,63}"});
}

Status validate_byte_exact_id(std::string_view kind, std::string_view text, size_t max_bytes) {
  if (!text.empty() && text.size() <= max_bytes && is_well_formed_utf8(text))
    return {};
  return std::unexpected(error::InvalidIdentity{
      kind, std::string(text), "must contain 1-" + std::to_string(max_bytes) + " UTF-8 bytes"});
}

}  // namespace orrimund
