// Argument texts and the file names taken from them.
#include "run/command_line.h"

#include <cstring>

namespace segdrms {

// Copies a command-line word into a fixed-width blank-filled text, and turns such a text back into
// a NUL-terminated file name.
void argument_text(int argc, char** argv, int n, unsigned char out[k_text_length]) noexcept {
  std::memset(out, ' ', k_text_length);
  if (n < argc && argv[n] != nullptr) {
    const std::size_t len = std::strlen(argv[n]);
    std::memcpy(out, argv[n], len < k_text_length ? len : k_text_length);
  }
}

void name_of(const unsigned char text[k_text_length], char out[k_text_length + 1]) noexcept {
  // An all-blank text ends with len 0 and gives an empty name; leading and inner blanks stay.
  int len = k_text_length;
  while (len > 0 && text[len - 1] == ' ') --len;
  std::memcpy(out, text, static_cast<std::size_t>(len));
  out[len] = '\0';
}

}  // namespace segdrms
