// Checks of UTF-8 text read from files and identifiers. Well-formed means as
// Unicode defines it: shortest forms only, no surrogates, nothing above
// U+10FFFF.
#pragma once

#include <string>
#include <string_view>

namespace orrimund {

// Vectorised; cheap enough to run over every string of a large file.
bool is_well_formed_utf8(std::string_view text);

// Where and how `text` first stops being well-formed, e.g. "invalid byte
// sequence at offset 3" or "incomplete byte sequence at offset 7" (cut off
// by the end of the text). Meant for error messages, so not optimised.
// REQUIRES: !is_well_formed_utf8(text).
std::string describe_utf8_fault(std::string_view text);

}  // namespace orrimund
