// Any mail body under any Content-Type and Content-Transfer-Encoding, as the
// front end decodes it for reading:
//   - nothing crashes, and no undefined behaviour;
//   - when nothing was undone, the body is exactly as it came;
//   - when a charset was converted, the body is valid UTF-8;
//   - quoted-printable and base64 never lengthen the text;
//   - parameter names come out in lower case.
// The input's first byte picks the Content-Transfer-Encoding, its first line
// after that is the Content-Type value (an empty line: no Content-Type), and
// the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "mail/mime_body.hpp"
#include "property.hpp"

namespace {

constexpr std::string_view kEncodings[] = {
    "quoted-printable",     "base64",     "8bit",  "7bit", "",
    "Quoted-Printable (x)", "x-uuencode", "binary"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view encoding = kEncodings[data[0] % std::size(kEncodings)];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t newline = input.find('\n');
  const std::string_view contentType = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  mail::HeaderBlock header;
  if (!contentType.empty()) header["Content-Type"] = {std::string(contentType)};
  if (!encoding.empty()) header["Content-Transfer-Encoding"] = {std::string(encoding)};

  if (base::Result<mail::ContentType> type = mail::parseContentType(contentType)) {
    for (const auto& [name, value] : type->parameters) {
      fuzz::require(name == base::asciiLowerCased(name), "parameter names are in lower case");
    }
  }
  fuzz::require(mail::decodeQuotedPrintable(body).size() <= body.size(),
                "quoted-printable never lengthens the text");
  if (base::Result<std::string> bytes = mail::decodeBase64(body)) {
    fuzz::require(bytes->size() <= body.size(), "base64 never lengthens the text");
  }

  std::string shown(body);
  const mail::BodyDecoding decoding = mail::decodeForReading(header, shown);
  if (decoding.undone.empty()) {
    fuzz::require(shown == body, "a body with nothing undone is as it came");
  } else if (decoding.undone != "quoted-printable" && decoding.undone != "base64") {
    fuzz::require(base::isValidUtf8(shown), "a converted body is valid UTF-8");
  }
  return 0;
}
