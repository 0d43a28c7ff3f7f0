// The command line: each argument as a 255-character blank-filled text, and a file name
// taken from such a text.
#pragma once

#include "base/byte_stream.h"

namespace segdrms {

// The n-th word of the command line (the program's own path is word 0) as a blank-filled
// text: its first 255 bytes, or all blanks when it is missing or empty.
void argument_text(int argc, char** argv, int n, unsigned char out[k_text_length]) noexcept;

// The text without its trailing blanks, NUL-terminated: the file name a connection opens.
void name_of(const unsigned char text[k_text_length], char out[k_text_length + 1]) noexcept;

}  // namespace segdrms
