// The body of a mail as a mail reader shows it: for a single-part text mail,
// its transfer encoding (quoted-printable or base64) undone and its charset
// converted to UTF-8. The sendmail front end forwards bodies this way, since
// programs such as Debian 13's cron write job output quoted-printable; under
// quillpost's own name the body is never decoded.
//
//   std::string body = ...;  // "caf=C3=A9 a=3Db\n"
//   mail::BodyDecoding decoding = mail::decodeForReading(header, body);
//   // body == "café a=b\n", decoding.undone == "quoted-printable"
//
// The header's fields are read as RFC 2045 and RFC 2231 write them; the
// charsets are glibc's iconv's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "mail/header.hpp"

namespace mail {

// The type names of the decoding failures.
inline constexpr std::string_view kMimeErrorType = "mail::MimeError";
inline constexpr std::string_view kCharsetErrorType = "mail::CharsetError";

// A Content-Type field's value.
struct ContentType {
  std::string type;     // in lower case: "text"
  std::string subtype;  // in lower case: "plain"
  // Parameter name in lower case -> value: unquoted, RFC 2231 continuations
  // joined and extended values percent-decoded (their charset and language
  // dropped).
  std::map<std::string, std::string> parameters;
};

// Reads a Content-Type value: type "/" subtype, then ";"-separated parameters
// attribute "=" (token or quoted string), with blanks, line ends and comments
// in parentheses allowed between the parts; names in any letter case. Reading
// stops at the first malformed parameter, keeping those before it. Fails with
// "malformed Content-Type: <value>" (type mail::MimeError) when the type or
// subtype is missing or is not a token.
[[nodiscard]] base::Result<ContentType> parseContentType(std::string_view value);

// The mechanism a Content-Transfer-Encoding value names, in lower case and
// without blanks and comments ("Quoted-Printable (x)" -> "quoted-printable");
// "7bit" for an empty value. Cannot fail.
std::string transferEncodingName(std::string_view value);

// Undoes quoted-printable: "=" and two hexadecimal digits (either letter
// case) become that byte; "=" at the end of a line (after the line's trailing
// blanks, which are dropped) joins the line to the next, as does "=" at the
// end of the text. Any other "=" stays as it came, with what follows it. Line
// ends (LF or CR LF) stay as they came. Cannot fail.
std::string decodeQuotedPrintable(std::string_view text);

// Undoes base64 (RFC 4648's alphabet). Blanks and line ends are skipped; the
// last group may lack its "=" padding. Fails (type mail::MimeError) with
// "invalid base64: byte 0xNN at offset N" for a byte outside the alphabet,
// "invalid base64: data after padding at offset N", or "invalid base64: a
// lone character in the last group".
[[nodiscard]] base::Result<std::string> decodeBase64(std::string_view text);

// Whether text in `charset` (any letter case) is taken as it is, with no
// conversion: UTF-8 and US-ASCII under their common names, and "".
bool isUtf8Compatible(std::string_view charset);

// `text`, in `charset`, converted to UTF-8 with iconv. Fails (type
// mail::CharsetError) with "unknown charset: <name>" when the name has bytes
// other than letters, digits and "-_.:+" or iconv does not know it; "invalid
// <name> sequence at byte N", "incomplete <name> sequence at byte N" when the
// text is not in that charset; "iconv_open: <system text>" or "iconv: <system
// text>" for another failure of iconv; "converting from <name> gave invalid
// UTF-8" should iconv's output not be UTF-8.
[[nodiscard]] base::Result<std::string> convertToUtf8(std::string_view text,
                                                      std::string_view charset);

// What decodeForReading did.
struct BodyDecoding {
  // What was undone, for the QUILLPOST_BODY_DECODED field: "quoted-printable",
  // "base64", the charset converted from ("iso-8859-1"), or both
  // ("quoted-printable, iso-8859-1"); "" when the body stayed as it came.
  std::string undone;
  // Why a body that could have been decoded stayed as it came: a malformed
  // Content-Type, a base64 or charset failure.
  std::optional<base::Failure> failure;
};

// Decodes `body` in place as `header` describes it, for a single-part text
// mail only: a Content-Type of type "text", or none (text/plain in US-ASCII).
// quoted-printable and base64 are undone; 7bit, 8bit, binary and no
// Content-Transfer-Encoding leave the bytes as they are; then a charset that
// is not isUtf8Compatible is converted to UTF-8. Other types (multipart,
// application, ...), an unknown transfer encoding, an unknown charset and any
// failure leave `body` exactly as it came. Cannot fail.
BodyDecoding decodeForReading(const HeaderBlock& header, std::string& body);

}  // namespace mail
