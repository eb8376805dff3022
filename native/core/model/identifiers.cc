/*
 * Validates identifier text by one of two rules: an ASCII name pattern, or any well-formed UTF-8
 * of bounded byte length.
 */
#include "core/model/identifiers.h"

#include <cstdint>
#include <string>

#include "core/base/utf8.h"

namespace orrimund {
namespace {

bool is_ascii_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Status validate_identifier(std::string_view kind, std::string_view text) {
  bool valid = !text.empty() && text.size() <= kIdentifierMaxBytes;
  // The loop stops at the first bad byte, because `valid` is part of its condition.
  for (size_t i = 0; valid && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A digit is allowed only after the first byte: "_a1" passes, "1a" fails. Any byte of 0x80 or
    // above fails.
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
