// Texts quoted for messages, so that a name with quotes, line breaks or
// invisible characters still reads unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace orrimund::graph {

// Appends `text` in double quotes. Backslash and double quote get a
// backslash; tab, line feed, carriage return and NUL become \t, \n, \r and
// \0; other controls, format, separator, private-use and unassigned code
// points, and combining marks, become \u{hex} (lower case, no leading
// zeros); everything else printable is kept as it is. Bytes that are not
// well-formed UTF-8 become \xHH.
void append_quoted(std::string& out, std::string_view text);

std::string quoted_text(std::string_view text);

}  // namespace orrimund::graph
