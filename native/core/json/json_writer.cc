/*
 * Builds JSON text into one string as the caller emits events: opening and closing containers,
 * keys and scalars. A stack of Level entries records, for each open container, whether anything
 * has been written yet. That decides commas, and in pretty style whether the closing bracket goes
 * on its own line. Each value and key goes through before_value for its separator and indentation.
 * Errors are recorded (first only) while output continues, so one error() check after the whole
 * document suffices.
 */
#include "core/json/json_writer.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace orrimund::json {
namespace {

// True when every byte is printable ASCII other than '"' and '\\': such text
// is valid UTF-8 and is written as it is. Identifiers, keys and most texts
// are, and this test is much cheaper than validating and escaping them.
// Branch-free, so that the compiler can vectorise it.
bool is_plain_ascii(std::string_view value) {
  bool special = false;
  for (const char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Any byte >= 0x80 counts as special, so all non-ASCII UTF-8 takes the validating path; 0x7f
    // passes as plain.
    special |= (c < 0x20) | (c >= 0x80) | (c == '"') | (c == '\\');
  }
  return !special;
}

// Appends `value` quoted. REQUIRES: is_plain_ascii(value).
void append_quoted(std::string& out, std::string_view value) {
  // One resize then a copy, e.g. out "x" and value "ab" grow to size 5 holding x"ab".
  const size_t at = out.size();
  out.resize(at + value.size() + 2);
  char* data = out.data() + at;
  data[0] = '"';
  std::memcpy(data + 1, value.data(), value.size());
  data[value.size() + 1] = '"';
}

}  // namespace

void append_escaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run_start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append(value.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(value.data() + run_start, value.size() - run_start);
  out.push_back('"');
}

// to_chars with no format gives the shortest round-trip text. "1e+20" already has an 'e' and is
// kept, while "-0" becomes "-0.0".
void append_double(std::string& out, double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos)
    out += ".0";
}

void Writer::fail(std::string message) {
  if (!error_)
    error_ = std::move(message);
}

// Indents two spaces per open level. The end_* methods pop before calling this, so a closing
// bracket lines up with its opener.
void Writer::new_line() {
  out_.push_back('\n');
  out_.append(2 * levels_.size(), ' ');
}

// A value right after a key follows its ": " directly, because the comma and newline were emitted
// before the key. At top level nothing separates values.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty())
    return;
  Level& level = levels_.back();
  if (!level.empty)
    out_.push_back(',');
  level.empty = false;
  if (style_ == Style::Pretty)
    new_line();
}

void Writer::begin_object() {
  before_value();
  // The brace is still written and the level pushed, so later end calls stay matched even in
  // error.
  if (levels_.size() >= kMaxNestingDepth)
    fail("nesting deeper than 1024 levels");
  out_.push_back('{');
  levels_.push_back({true});
}

void Writer::begin_array() {
  before_value();
  if (levels_.size() >= kMaxNestingDepth)
    fail("nesting deeper than 1024 levels");
  out_.push_back('[');
  levels_.push_back({false});
}

// Requires an open container. An empty one closes as "{}" with no newline even in pretty style.
void Writer::end_object() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::Pretty && !empty)
    new_line();
  out_.push_back('}');
}

void Writer::end_array() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::Pretty && !empty)
    new_line();
  out_.push_back(']');
}

void Writer::key(std::string_view name) {
  before_value();
  // Plain ASCII needs neither validation nor escaping. Other text is escaped even when invalid,
  // with the error recorded.
  if (is_plain_ascii(name)) {
    append_quoted(out_, name);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
    return;
  }
  if (!simdjson::validate_utf8(name.data(), name.size()))
    fail("object key is not valid UTF-8");
  append_escaped(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::u64(uint64_t value) {
  before_value();
  // 24 bytes hold the 20 digits of UINT64_MAX, and i64's 19 digits plus sign.
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof(buffer), value).ptr);
}

void Writer::i64(int64_t value) {
  before_value();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof(buffer), value).ptr);
}

void Writer::f64(double value) {
  before_value();
  if (!std::isfinite(value)) {
    fail("non-finite number has no JSON representation");
    // null keeps the output well-formed while the error is set.
    out_ += "null";
    return;
  }
  append_double(out_, value);
}

void Writer::string(std::string_view value) {
  before_value();
  if (is_plain_ascii(value)) {
    append_quoted(out_, value);
    return;
  }
  if (!simdjson::validate_utf8(value.data(), value.size()))
    fail("string is not valid UTF-8");
  append_escaped(out_, value);
}

}  // namespace orrimund::json
