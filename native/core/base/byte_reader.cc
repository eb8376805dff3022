/*
 * Builds the out-of-line InvalidFormat failures for ByteReader; every message names the reader's
 * file kind except the one for an overlong varint, which is static.
 */
#include "core/base/byte_reader.h"

#include <string>

namespace orrimund {

Status ByteReader::finish() const {
  if (remaining() != 0) {
    return invalid_format(std::string(file_kind_) + " file has " + std::to_string(remaining()) +
                          " trailing bytes");
  }
  return {};
}

std::unexpected<OrrimundError> ByteReader::take_failure(size_t end) const {
  // An end below position_ means that position_ + count wrapped around size_t, and that case gets
  // its own message apart from a plain read past the end.
  if (end < position_)
    return invalid_format(std::string(file_kind_) + " reader offset overflow");
  return invalid_format(std::string(file_kind_) + " file ended unexpectedly");
}

std::unexpected<OrrimundError> ByteReader::varint_too_long() {
  return invalid_format("variable-length integer is too long");
}

std::unexpected<OrrimundError> ByteReader::utf8_failure(std::string_view text) const {
  return invalid_format("invalid UTF-8 string in " + std::string(file_kind_) +
                        " file: " + describe_utf8_fault(text));
}

}  // namespace orrimund
