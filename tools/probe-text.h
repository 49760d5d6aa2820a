// SPDX-License-Identifier: MIT
// Names as the probe shows them: on one line, escaped where a terminal
// would not show them as they are, and padded by what they take on screen.
#pragma once

#include <string>

namespace probe {

// text with control characters escaped (\t, \n, \r, \\ and \xHH; bytes that
// are not UTF-8 also as \xHH), so that it stays on one line of a table.
std::string shown(const std::string &text);

// The number of terminal columns that shown text takes: two for an East
// Asian wide character, none for a combining one.
int columns(const std::string &shown_text);

// shown_text padded with spaces to width columns.
std::string padded(const std::string &shown_text, int width);

}  // namespace probe
