// SPDX-License-Identifier: MIT
// Names as the probe shows them: on one line, escaped where a terminal
// would not show them as they are, and padded by what they take on screen.
#pragma once

#include <glib.h>

#include <string>

namespace probe {

// Whether c could hide or disguise what a line says: control characters,
// format characters (bidirectional controls such as U+202E, zero-width ones
// such as U+200B, U+FEFF), line and paragraph separators (U+2028, U+2029),
// and the blank fillers and joiners that show as nothing.
bool hidden(gunichar c);

// text with hidden characters escaped (\t, \n, \r, \\, else each byte as
// \xHH; bytes that are not UTF-8 also as \xHH), so that it stays on one line
// of a table and shows what it holds.
std::string shown(const std::string &text);

// The number of terminal columns that shown text takes: two for an East
// Asian wide character, none for a combining one.
int columns(const std::string &shown_text);

// shown_text padded with spaces to width columns.
std::string padded(const std::string &shown_text, int width);

}  // namespace probe
