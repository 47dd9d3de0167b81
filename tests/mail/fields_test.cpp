/*
 * Checks the named fields derived from a mail, going the whole way from raw text: MailReader
 * parses the header, then buildEntryFields combines it with a version, an optional destination and
 * a host. A second test covers the copy with lower-case names.
 */
#include "mail/fields.hpp"

#include <memory>
#include <string>

#include "absl/time/civil_time.h"
#include "gtest/gtest.h"
#include "mail/reader.hpp"

namespace mail {
namespace {

// Only the clock is set. That is enough here, because the one Date field in the table has a
// numeric zone and the other cases fall back to the clock.
base::Host fixedHost() {
  base::Host host;
  host.clock = [] {
    return absl::FromCivil(absl::CivilSecond(2026, 3, 1, 14, 5, 9), absl::UTCTimeZone());
  };
  return host;
}

// FROM, TO and SUBJECT are present even when the mail lacks them, with an empty value. DESTINATION
// is different: it is left out when there is no argument, but kept as an empty value for an empty
// argument. "To : nobody" leaves TO empty because the blank makes it another field name.
TEST(BuildEntryFieldsTest, DerivesFieldsFromTheHeader) {
  const struct {
    const char* name;
    std::string_view mail;
    std::optional<std::string> destination;
    EntryFields fields;
  } kCases[] = {
      {"typical cron mail",
       "From: root (Cron Daemon)\nTo: root\nSubject: Cron <root@host> run-parts\n"
       "Date: Tue, 1 Jul 2003 10:52:37 +0200\n\nbody\n",
       "root",
       {{"QUILLPOST_VERSION", "v1.2.3"},
        {"FROM", "root (Cron Daemon)"},
        {"TO", "root"},
        {"SUBJECT", "Cron <root@host> run-parts"},
        {"DATE", "2003-07-01T10:52:37+02:00"},
        {"DESTINATION", "root"}}},
      {"single empty line, no argument",
       "\n",
       std::nullopt,
       {{"QUILLPOST_VERSION", "v1.2.3"},
        {"FROM", ""},
        {"TO", ""},
        {"SUBJECT", ""},
        {"DATE", "2026-03-01T14:05:09Z"}}},
      {"empty argument, two From fields, From with a space before the colon",
       "From: first\nFrom: second\nTo : nobody\nsubject: =?UTF-8?Q?caf=C3=A9?=\n\n",
       "",
       {{"QUILLPOST_VERSION", "v1.2.3"},
        {"FROM", "first"},
        {"TO", ""},
        {"SUBJECT", "=?UTF-8?Q?caf=C3=A9?="},
        {"DATE", "2026-03-01T14:05:09Z"},
        {"DESTINATION", ""}}},
      {"argument that looks like an option",
       "To: a\n\n",
       "-f",
       {{"QUILLPOST_VERSION", "v1.2.3"},
        {"FROM", ""},
        {"TO", "a"},
        {"SUBJECT", ""},
        {"DATE", "2026-03-01T14:05:09Z"},
        {"DESTINATION", "-f"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Reading uses up the source, so each case gets its own reader.
    MailReader reader(std::make_unique<StringSource>(c.mail), UINT64_MAX);
    base::Result<HeaderBlock> header = reader.readHeader();
    ASSERT_TRUE(header.has_value()) << header.error().message();
    EXPECT_EQ(buildEntryFields("v1.2.3", *header, c.destination, fixedHost()), c.fields);
  }
}

// Values must keep their letter case, since they carry user text; only the names change.
TEST(LowerCasedCopyTest, LowersNamesNotValues) {
  const EntryFields fields = {
      {"QUILLPOST_VERSION", "V1"}, {"SUBJECT", "Mixed CASE Subject"}, {"DESTINATION", "Root"}};
  const EntryFields expected = {
      {"quillpost_version", "V1"}, {"subject", "Mixed CASE Subject"}, {"destination", "Root"}};
  EXPECT_EQ(lowerCasedCopy(fields), expected);
}

}  // namespace
}  // namespace mail
