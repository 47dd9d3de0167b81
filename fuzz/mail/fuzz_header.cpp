// Any bytes on standard input end in a header block and a message text, or in
// one of the reading failures; and the outcome cannot depend on how the input
// was cut into reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/message.hpp"

namespace {

struct Outcome {
  std::string failure;
  mail::HeaderBlock header;
  mail::EntryFields fields;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

Outcome intake(std::string_view input, size_t maxRead, const mail::DateContext& context) {
  mail::StringSource source(input, maxRead);
  diag::Result<mail::Message> message = mail::readMessage(source);
  if (!message) return {message.error().message(), {}, {}, {}};
  Outcome outcome{{}, message->header, {}, {}};
  outcome.fields = mail::buildEntryFields("v0", message->header, "root", context);
  diag::Result<std::string> text = mail::readMessageText(*message, source);
  if (!text) return {text.error().message(), {}, {}, {}};
  outcome.text = std::move(*text);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const mail::DateContext context = [] {
    absl::TimeZone zone;
    if (!absl::LoadTimeZone("America/New_York", &zone)) zone = absl::UTCTimeZone();
    return mail::DateContext{absl::UnixEpoch(), zone};
  }();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Outcome whole = intake(input, SIZE_MAX, context);
  Outcome pieces = intake(input, 7, context);
  if (!(whole == pieces)) __builtin_trap();
  if (whole.failure == "malformed initial line: " || whole.failure == "malformed header line: ") {
    // Only an empty first line or logical line could give these; neither fails.
    __builtin_trap();
  }
  return 0;
}
