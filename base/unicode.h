// Unicode character classes that text quoting needs: which code points print as themselves.
// Pure functions over a constant table; callable from any thread.

#pragma once

namespace base {

// True when r is a letter, mark, number, punctuation or symbol (the Unicode general categories
// L, M, N, P and S), or the ASCII space U+0020. Controls, format characters, other spaces, line
// and paragraph separators, surrogates, private-use and unassigned code points are not printable.
// The classes follow the Unicode 14.0 character database.
bool IsPrint(char32_t r);

}  // namespace base
