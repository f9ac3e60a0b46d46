#pragma once

// The terminal the program runs in, if any.
#include <utility>

namespace kx40::os {

enum class Stream { In, Out, Err };

bool isTerminal(Stream stream);

// Lets the error stream's terminal take the cursor sequences the live table
// draws with.  False where it cannot: the table falls back to plain lines.
bool enableTerminalSequences();

// Columns and rows of the error stream's terminal; 80 x 24 when unknown.
std::pair<int, int> terminalSize();

// One byte of standard input, waiting at most `ms`: 1 when read, 0 when
// nothing came yet, -1 at the end of the input or on an error.
int readInputByte(char &c, int ms);

} // namespace kx40::os
