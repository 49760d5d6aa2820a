// SPDX-License-Identifier: MIT
#include "probe-text.h"

#include <glib.h>

#include <cstdio>

namespace probe {

namespace {

void escape_byte(std::string &out, unsigned char byte) {
  // Exactly fits a backslash, x, two digits and the NUL; the unsigned type keeps a high byte from
  // printing as eight digits.
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02x", byte);
  out += hex;
}

}  // namespace

bool hidden(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      break;
  }
  // Unicode classes these as letters or marks, so the category switch lets them through.
  switch (c) {
    case 0x034f:  // combining grapheme joiner
    case 0x115f:  // Hangul fillers, blank letters
    case 0x1160:
    case 0x3164:
    case 0xffa0:
      return true;
    default:
      return false;
  }
}

std::string shown(const std::string &text) {
  std::string out;
  const char *p = text.c_str();
  const char *end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // Steps one byte only, so decoding picks up again at the next valid character.
      escape_byte(out, static_cast<unsigned char>(*p++));
      continue;
    }
    const char *next = g_utf8_next_char(p);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      // Doubled, so that a literal backslash and n in a name differ from an escaped newline.
      case '\\':
        out += "\\\\";
        break;
      default:
        if (hidden(c)) {
          // U+200B, for example, becomes \xe2\x80\x8b.
          for (const char *b = p; b < next; ++b) escape_byte(out, static_cast<unsigned char>(*b));
        } else {
          out.append(p, next);
        }
    }
    p = next;
  }
  return out;
}

// Needs valid UTF-8, as shown() returns: the decoding here checks nothing.
int columns(const std::string &shown_text) {
  int width = 0;
  const char *end = shown_text.c_str() + shown_text.size();
  for (const char *p = shown_text.c_str(); p < end; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (g_unichar_iszerowidth(c)) continue;
    width += g_unichar_iswide(c) ? 2 : 1;
  }
  return width;
}

std::string padded(const std::string &shown_text, int width) {
  const int have = columns(shown_text);
  // Text too wide is returned whole, not cut; two wide characters padded to 6 get 2 spaces.
  return have >= width ? shown_text : shown_text + std::string(width - have, ' ');
}

}  // namespace probe
