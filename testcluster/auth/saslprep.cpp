/*
 * Prepares a password for key derivation: printable ASCII is returned as it is, and other text
 * goes through libidn's SASLprep profile.
 */
#include "testcluster/auth/saslprep.h"

#include <stringprep.h>

#include <cstdlib>

#include "base/bytes.h"

namespace testcluster::auth {

base::Result<std::string> SaslPrep(std::string_view text) {
  // The NUL check matters because the text is later passed as a C string, which would end at the
  // first NUL and drop the rest.
  if (text.find('\0') != std::string_view::npos || !base::ValidUTF8(text)) {
    return base::Unexpected(base::New("SASLprep: the text is not NUL-free UTF-8"));
  }
  // Plain ASCII made only of printable characters is its own prepared form; most passwords are.
  bool printable_ascii = true;
  for (char c : text) {
    // Bytes of 0x80 and above leave the loop whether char is signed (negative, so below 0x20) or
    // unsigned (above 0x7e).
    if (c < 0x20 || c > 0x7e) {
      printable_ascii = false;
      break;
    }
  }
  if (printable_ascii) return std::string(text);

  std::string input(text);
  char* out = nullptr;
  int rc =
      stringprep_profile(input.c_str(), &out, "SASLprep", static_cast<Stringprep_profile_flags>(0));
  if (rc != STRINGPREP_OK) {
    std::free(out);
    return base::Unexpected(
        base::New(std::string("SASLprep: ") + stringprep_strerror(static_cast<Stringprep_rc>(rc))));
  }
  std::string prepared(out);
  std::free(out);
  return prepared;
}

}  // namespace testcluster::auth
