// Quoting of texts that quillpost did not write (mail values, paths, error
// texts of other programs) wherever it shows them inside its own: diagnostic
// line values, configuration problems, DSN problems.
//
//   quoteIfNeeded("EOF")            EOF
//   quoteIfNeeded("read /x: gone")  "read /x: gone"
//   quoted("a\"b\n")                "a\"b\n"
//
// A quoted text is one line of valid UTF-8 in double quotes: '"' and '\' are
// escaped with a backslash, \a \b \f \n \r \t \v stand for those controls,
// other characters that are not printable are written \xHH (below U+0080),
// \uHHHH or \UHHHHHHHH, and each byte that is not part of valid UTF-8 is \xHH.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace base {

// `text` unchanged when it can stand alone as a key or value of a diagnostic
// line; otherwise quoted. It is quoted when it is empty or holds a control
// below U+0020, a space, '"', '=', U+FFFD, any other white space, another
// character that is not printable (except DEL, which stays bare like '\'), or
// bytes that are not valid UTF-8. Accepts any bytes.
std::string quoteIfNeeded(std::string_view text);

// `text` always in double quotes, escaped as above. Accepts any bytes.
std::string quoted(std::string_view text);

// `text` with the password it may hold, were it a URL, replaced by "xxxxx", for
// echoing a value that may be a secret (a DSN typed where a flag belongs). The
// mask is generous, since a mistyped URL has no reliable structure: everything
// between the first ":" (or, when "//" follows it, the first ":" after the
// "//") and the last "@" goes. Text without both stays as it is.
//   "https://pub:SECRET@host/1"  ->  "https://pub:xxxxx@host/1"
std::string maskUrlPassword(std::string_view text);

// `argv` as one line that a POSIX shell reads back into the same arguments:
// each argument bare when it holds only letters, digits and "@%+=:,./_-",
// otherwise in single quotes (a quote in it written '\''); joined by spaces.
// For showing which command ran.
std::string shellCommandLine(std::span<const std::string> argv);

}  // namespace base
