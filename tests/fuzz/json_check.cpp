// SPDX-License-Identifier: MIT
#include "json_check.h"

#include <glib.h>

namespace fuzz {
namespace {

// Parses JSON by recursive descent in a single pass, with at_ as the only state that moves. Each
// rule advances at_ past what it accepts and returns false at the first mismatch, without moving
// at_ back, so a reader is good for one document() call. value() picks a rule from the next byte,
// and object() and array() call it again one level deeper. is_strict_json makes a new reader for
// each text.
class reader {
 public:
  explicit reader(std::string_view text) : text_(text) {}

  bool document() {
    space();
    if (!value(0)) return false;
    space();
    // Input left over is refused here: for "01", number() takes the 0 and stops, so at_ is 1 of 2.
    return at_ == text_.size();
  }

 private:
  // Deeper than any value a D-Bus message can carry.
  static constexpr int max_depth = 512;

  bool more() const { return at_ < text_.size(); }
  // The NUL given at the end matches no character a rule takes, so callers need no bounds check of
  // their own.
  char peek() const { return more() ? text_[at_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool digits() {
    const std::size_t from = at_;
    while (g_ascii_isdigit(peek())) ++at_;
    return at_ > from;
  }

  bool value(int depth) {
    // Bounds the recursion, and so the stack: depth 512 is still read, 513 is refused.
    if (depth > max_depth) return false;
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    take('{');
    space();
    if (take('}')) return true;
    do {
      space();
      if (!string()) return false;
      space();
      if (!take(':')) return false;
      space();
      if (!value(depth + 1)) return false;
      space();
    } while (take(','));
    return take('}');
  }

  bool array(int depth) {
    take('[');
    space();
    if (take(']')) return true;
    do {
      space();
      if (!value(depth + 1)) return false;
      space();
    } while (take(','));
    return take(']');
  }

  bool string() {
    if (!take('"')) return false;
    const std::size_t from = at_;
    while (more() && peek() != '"') {
      const auto c = static_cast<unsigned char>(peek());
      if (c < 0x20) return false;
      if (c != '\\') {
        ++at_;
        continue;
      }
      ++at_;
      const char e = peek();
      // May step past the end after a final backslash; e is then NUL and the string is refused
      // below.
      ++at_;
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++at_)
          if (!g_ascii_isxdigit(peek())) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || e == '\0') {
        return false;
      }
    }
    // Checks the raw bytes between the quotes, escapes included. Outside strings the grammar takes
    // ASCII only, so this covers the whole text.
    const std::string_view inside = text_.substr(from, at_ - from);
    return take('"') && g_utf8_validate(inside.data(), static_cast<gssize>(inside.size()), nullptr);
  }

  bool number() {
    take('-');
    if (!take('0') && !digits()) return false;
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

bool is_strict_json(std::string_view text) {
  return reader(text).document();
}

}  // namespace fuzz
