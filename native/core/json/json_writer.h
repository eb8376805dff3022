// JSON writing with members in the order the caller emits them, compact or
// pretty-printed with two-space indentation. Strings are escaped minimally:
// '"' and '\\', \b \t \n \f \r, other control characters as lowercase \u00xx;
// everything else (including '/' and non-ASCII text) is written unchanged.
// Doubles are written in the shortest form that reads back to the same bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrimund::json {

// The deepest nesting of arrays and objects that Parser accepts; the writer
// refuses to go deeper, so everything it writes can be read back.
inline constexpr size_t kMaxNestingDepth = 1024;

class Writer {
 public:
  enum class Style : uint8_t { Compact, Pretty };

  explicit Writer(Style style = Style::Compact) : style_(style) {}

  // Opening a container beyond kMaxNestingDepth puts the writer in error.
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next value is the member named `name` of the open object.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void u64(uint64_t value);
  void i64(int64_t value);
  // Non-finite values have no JSON form: they put the writer in error.
  void f64(double value);
  // Text that is not valid UTF-8 puts the writer in error.
  void string(std::string_view value);

  // The first error met, if any; once in error the output is meaningless.
  const std::optional<std::string>& error() const { return error_; }

  // REQUIRES: every container opened has been closed.
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void new_line();
  void fail(std::string message);

  struct Level {
    bool is_object;
    bool empty = true;
  };

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::optional<std::string> error_;
};

// Appends `value` as a JSON string literal (with quotes), escaped as above.
// REQUIRES: value is valid UTF-8.
void append_escaped(std::string& out, std::string_view value);

// Appends the shortest round-trip form of a finite double; integral values
// keep a ".0" so they read back as floating point ("1.0", "-0.0", "1e+20").
void append_double(std::string& out, double value);

}  // namespace orrimund::json
