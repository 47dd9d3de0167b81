// Any bytes on standard input end in a header block and a message text, or in
// one of the reading failures; and the outcome cannot depend on how the input
// was cut into reads. Read as the sendmail front end reads it, as a transport
// agent does, only empty input fails, and no text is lost: the message text is
// a piece of the input, and with no header field it is all of the input after
// an empty first line, if any.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mail/body.hpp"
#include "mail/fields.hpp"
#include "mail/reader.hpp"

namespace {

struct Outcome {
  std::string failure;
  mail::HeaderBlock header;
  mail::EntryFields fields;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

Outcome intake(std::string_view input, size_t maxRead, const base::Host& host,
               mail::HeaderRule rule = mail::HeaderRule::kStrict) {
  mail::MailReader reader(std::make_unique<mail::StringSource>(input, maxRead), UINT64_MAX, rule);
  base::Result<mail::HeaderBlock> header = reader.readHeader();
  if (!header) return {header.error().message(), {}, {}, {}};
  Outcome outcome{{}, *header, {}, {}};
  outcome.fields = mail::buildEntryFields("v0", *header, "root", host);
  base::Result<std::string> text = reader.readBody();
  if (!text) return {text.error().message(), {}, {}, {}};
  outcome.text = std::move(*text);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Host host = [] {
    base::Host h;
    h.clock = [] { return absl::UnixEpoch(); };
    if (!absl::LoadTimeZone("America/New_York", &h.localZone)) h.localZone = absl::UTCTimeZone();
    return h;
  }();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Outcome whole = intake(input, SIZE_MAX, host);
  Outcome pieces = intake(input, 7, host);
  if (!(whole == pieces)) __builtin_trap();
  if (whole.failure == "malformed initial line: " || whole.failure == "malformed header line: ") {
    // Only an empty first line or logical line could give these; neither fails.
    __builtin_trap();
  }

  const Outcome agent = intake(input, SIZE_MAX, host, mail::HeaderRule::kTransportAgent);
  if (!(agent == intake(input, 7, host, mail::HeaderRule::kTransportAgent))) __builtin_trap();
  if (!agent.failure.empty() && !(agent.failure == "EOF" && input.empty())) __builtin_trap();
  if (input.find(agent.text) == std::string_view::npos) __builtin_trap();
  if (agent.failure.empty() && agent.header.empty()) {
    std::string_view rest = input;
    if (rest.starts_with("\n"))
      rest.remove_prefix(1);
    else if (rest.starts_with("\r\n"))
      rest.remove_prefix(2);
    std::string all(rest);
    mail::trimUnicodeSpace(all);
    if (agent.text != all) __builtin_trap();
  }
  return 0;
}
