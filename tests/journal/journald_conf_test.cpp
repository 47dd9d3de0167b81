// The expectations of these tables were measured, not reasoned: each text was
// given to systemd-journald 252 (Debian 12), 257 (Debian 13) and 262 (Debian
// unstable) as its journald.conf and drop-ins, and the file size it took read
// from its own debug line ("Fixed ... max_size=..."); the three agree on every
// case. tools/release_limits.py repeats the measurement and
// tests/e2e/test_releases.py checks a sample of it against the live journald.
#include "journal/journald_conf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace journal {
namespace {

using namespace std::string_literals;

// Units are powers of 1024, so 1 MiB is 1048576 bytes.
constexpr std::uint64_t kConfKiB = 1024;
constexpr std::uint64_t kConfMiB = 1024 * kConfKiB;

// A size is a sum of numbers with units, and each unit must be smaller than the one before: "1M
// 512K" is 1536 KiB, while "1K 1M" is refused, as is "1 2", which repeats the unit of bytes. A
// fraction is cut to whole bytes: 1.05K is 1075.2 and gives 1075. A fraction needs a digit before
// its point but not after it, so "10.M" is read and ".5M" is not.
TEST(ParseSize, ReadsSizesAsSystemdDoes) {
  const struct {
    const char* text;
    // No value means the text is refused, which differs from a size of zero. The largest 64-bit
    // number is still a size here; treating it as unset is left to the reading of the
    // configuration. 15.9999E is refused although it lies below 2 to the power of 64.
    std::optional<std::uint64_t> bytes;
  } kCases[] = {
      {"0", 0},
      {"4096", 4096},
      {"512K", 512 * kConfKiB},
      {"128M", 128 * kConfMiB},
      {"2G", 2048 * kConfMiB},
      {"1.5G", 1536 * kConfMiB},
      {"1.05K", 1075},
      {"10.M", 10 * kConfMiB},
      {"1T", kConfMiB * kConfMiB},
      {"100B", 100},
      {"1 M", 1 * kConfMiB},
      {"3\tM", 3 * kConfMiB},
      {"+1M", 1 * kConfMiB},
      {"1M 0K", 1 * kConfMiB},
      {"1M 512K", 1536 * kConfKiB},
      {"1M1K", 1025 * kConfKiB},
      {"1G 1", 1 * kConfMiB * 1024 + 1},
      {"3145728B", 3 * kConfMiB},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"M", std::nullopt},
      {".5M", std::nullopt},
      {"10%", std::nullopt},
      {"1K 1M", std::nullopt},  // units must fall
      {"1KB", std::nullopt},
      {"1 2", std::nullopt},
      {"-3M", std::nullopt},
      {"1.-5M", std::nullopt},
      {"0x300000", std::nullopt},
      {"\"3M\"", std::nullopt},
      {"3M # x", std::nullopt},
      {"16E", std::nullopt},
      {"15.9999E", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.99999999999999999999M", std::nullopt},  // the fraction overflows
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSize(c.text), c.bytes);
  }
}

// The private journald of the end-to-end tests starts its main file so.
constexpr std::string_view kMainStart = "[Journal]\nStorage=volatile\nReadKMsg=no\n";

// The last accepted assignment wins, and a refused or empty one leaves the earlier value standing.
// Many cases therefore set 2M first: a result of 2M shows that the later line was ignored, where
// no value would show that it had wiped the setting. When reading stops early, what was read
// before still counts, but the rest of that file and all later drop-ins do not.
TEST(ParseJournaldConf, ReadsTheFilesAsJournaldDoes) {
  // One line end takes at most one LF and one CR, in either order, and a NUL completes it;
  // anything more begins another line. The cases show this with a continuation: after LF CR the
  // value goes on with 3M, but after LF LF it is joined to an empty line, so the assignment is
  // empty and 2M stays. In these literals the NUL is written with three octal digits where 3M
  // follows, since a shorter escape would swallow the 3.
  const struct {
    const char* name;
    std::string main;                  // after kMainStart
    std::vector<std::string> dropIns;  // in the order read
    // No value stands both for a setting that was not assigned and for one assigned the largest
    // 64-bit number, which also clears an earlier value.
    std::optional<std::uint64_t> runtimeMaxFileSize;
  } kCases[] = {
      {"plain", "RuntimeMaxFileSize=3M\n", {}, 3 * kConfMiB},
      {"a blank before the unit", "RuntimeMaxFileSize=1 M\n", {}, 1 * kConfMiB},
      {"blanks around the equals sign", "  RuntimeMaxFileSize  =\t3M  \n", {}, 3 * kConfMiB},
      {"continued after a backslash", "RuntimeMaxFileSize=1\\\nM\n", {}, 1 * kConfMiB},
      {"a comment inside a continuation", "RuntimeMaxFileSize=1\\\n# note\nM\n", {}, 1 * kConfMiB},
      {"a backslash at the end of the file", "RuntimeMaxFileSize=3M\\", {}, 3 * kConfMiB},
      {"an escaped backslash does not continue",
       "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=3M\\\\\nM\n",
       {},
       2 * kConfMiB},
      {"a plus sign", "RuntimeMaxFileSize=+1M\n", {}, 1 * kConfMiB},
      {"sums of units", "RuntimeMaxFileSize=1M 512K\n", {}, 1536 * kConfKiB},
      {"units out of order", "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=1K 1M\n", {}, 2 * kConfMiB},
      {"beyond 16 EiB is refused",
       "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=15.9999E\n",
       {},
       2 * kConfMiB},
      {"quotes are refused",
       "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=\"3M\"\n",
       {},
       2 * kConfMiB},
      {"a comment after the value is refused",
       "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=3M # x\n",
       {},
       2 * kConfMiB},
      {"an empty assignment keeps the earlier value",
       "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=\n",
       {},
       2 * kConfMiB},
      {"an empty assignment in a later drop-in",
       "RuntimeMaxFileSize=2M\n",
       {"[Journal]\nRuntimeMaxFileSize=\n"},
       2 * kConfMiB},
      {"a key in lower case is another key",
       "RuntimeMaxFileSize=2M\nruntimemaxfilesize=3M\n",
       {},
       2 * kConfMiB},
      {"another section",
       "RuntimeMaxFileSize=2M\n[Other]\nRuntimeMaxFileSize=3M\n",
       {},
       2 * kConfMiB},
      {"a section name with blanks",
       "RuntimeMaxFileSize=2M\n[ Journal ]\nRuntimeMaxFileSize=3M\n",
       {},
       2 * kConfMiB},
      {"carriage returns", "RuntimeMaxFileSize=3M\r\n", {}, 3 * kConfMiB},
      {"a lone carriage return ends a line",
       "RuntimeMaxFileSize=2M\rRuntimeMaxFileSize=3M\n",
       {},
       3 * kConfMiB},
      {"a NUL ends a line",
       "RuntimeMaxFileSize=2M\n",
       {std::string("[Journal]\nRuntimeMaxFileSize=3M\0RuntimeMaxFileSize=4M\n", 54)},
       4 * kConfMiB},
      {"an empty Storage= keeps the earlier one", "Storage=\n", {}, std::nullopt},
      {"a line without an equals sign",
       "RuntimeMaxFileSize\nRuntimeMaxFileSize=3M\n",
       {},
       3 * kConfMiB},
      {"drop-ins in the order read",
       "RuntimeMaxFileSize=2M\n",
       {"[Journal]\nRuntimeMaxFileSize=3M\n", "[Journal]\nRuntimeMaxFileSize=4M\n"},
       4 * kConfMiB},
      {"a drop-in without a section",
       "RuntimeMaxFileSize=2M\n",
       {"RuntimeMaxFileSize=3M\n"},
       2 * kConfMiB},
      {"a byte order mark opens a drop-in",
       "RuntimeMaxFileSize=2M\n",
       {"\xef\xbb\xbf[Journal]\nRuntimeMaxFileSize=3M\n"},
       3 * kConfMiB},
      {"a broken section header ends the reading",
       "RuntimeMaxFileSize=2M\n",
       {"[Journal]\nRuntimeMaxFileSize=3M\n[Journal\nRuntimeMaxFileSize=5M\n",
        "[Journal]\nRuntimeMaxFileSize=4M\n"},
       3 * kConfMiB},
      {"a line that is not UTF-8 ends the reading",
       "RuntimeMaxFileSize=2M\n",
       {"[Journal]\n# \xff\nX=\xff\nRuntimeMaxFileSize=3M\n", "[Journal]\nRuntimeMaxFileSize=4M\n"},
       2 * kConfMiB},
      {"the largest size is journald's unset",
       "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=18446744073709551615\n",
       {},
       std::nullopt},
      {"the largest size in bytes too",
       "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=18446744073709551615B\n",
       {},
       std::nullopt},
      {"the largest size in a later drop-in",
       "RuntimeMaxFileSize=2M\n",
       {"[Journal]\nRuntimeMaxFileSize=18446744073709551615\n"},
       std::nullopt},
      {"a size after the largest one",
       "RuntimeMaxFileSize=18446744073709551615\nRuntimeMaxFileSize=3M\n",
       {},
       3 * kConfMiB},
      {"LF CR ends one line, so a continuation goes on after it",
       "RuntimeMaxFileSize=\\\n\r3M\n",
       {},
       3 * kConfMiB},
      {"CR NUL ends one line", "RuntimeMaxFileSize=\\\r\0003M\n"s, {}, 3 * kConfMiB},
      {"LF NUL ends one line", "RuntimeMaxFileSize=\\\n\0003M\n"s, {}, 3 * kConfMiB},
      {"CR LF NUL ends one line", "RuntimeMaxFileSize=\\\r\n\0003M\n"s, {}, 3 * kConfMiB},
      {"LF CR NUL ends one line", "RuntimeMaxFileSize=\\\n\r\0003M\n"s, {}, 3 * kConfMiB},
      {"LF LF ends two lines, the second empty",
       "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=\\\n\n3M\n",
       {},
       2 * kConfMiB},
      {"CR CR ends two lines",
       "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=\\\r\r3M\n",
       {},
       2 * kConfMiB},
      {"LF CR LF ends two lines",
       "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=\\\n\r\n3M\n",
       {},
       2 * kConfMiB},
      {"NUL LF ends two lines",
       "RuntimeMaxFileSize=2M\nRuntimeMaxFileSize=\\\0\n3M\n"s,
       {},
       2 * kConfMiB},
      {"a line of 1 MiB stops the reading, what precedes it counts",
       "RuntimeMaxFileSize=3M\n#" + std::string(kConfMiB - 1, 'x') + "\nRuntimeMaxFileSize=5M\n",
       {"[Journal]\nRuntimeMaxFileSize=4M\n"},
       3 * kConfMiB},
      {"a line of 1 MiB less a byte does not",
       "RuntimeMaxFileSize=3M\n#" + std::string(kConfMiB - 2, 'x') + "\nRuntimeMaxFileSize=5M\n",
       {"[Journal]\nRuntimeMaxFileSize=4M\n"},
       4 * kConfMiB},
      {"a continued line of more than 1 MiB stops the reading",
       "RuntimeMaxFileSize=3M\nRuntimeMaxFileSize=\\\n" + std::string(kConfMiB - 16, '1') + "\n",
       {"[Journal]\nRuntimeMaxFileSize=4M\n"},
       3 * kConfMiB},
      {"a file of more than 1 MiB is read whole",
       "RuntimeMaxFileSize=2M\n" + std::string(kConfMiB, '\n') + "RuntimeMaxFileSize=3M\n",
       {},
       3 * kConfMiB},
      {"nothing set", "", {}, std::nullopt},
  };
  // The length limit applies to a line after its continuations are joined. In the case of the
  // continued line, the second part is 16 bytes short of 1 MiB, but the 19 bytes of the key and
  // equals sign take the whole past it. The comment lines of exactly 1 MiB and of one byte less
  // mark the two sides of the limit.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The views in texts point into this string and into the case's drop-ins, so it must live
    // until both ways of reading are done.
    const std::string main = std::string(kMainStart) + c.main;
    std::vector<std::string_view> texts = {main};
    // The main file comes first and the drop-ins follow, because later files override earlier
    // ones.
    texts.insert(texts.end(), c.dropIns.begin(), c.dropIns.end());
    const JournaldSettings settings = parseJournaldConf(texts);
    EXPECT_EQ(settings.runtimeMaxFileSize, c.runtimeMaxFileSize);
    // The common start sets volatile storage, and no case may disturb it, not even the one with an
    // empty Storage= line.
    EXPECT_EQ(settings.storage, Storage::kVolatile);

    // In pieces of three bytes, a line's ends split among them, the same.
    JournaldConfReader reader;
    for (std::string_view text : texts) {
      // The common start is 39 bytes long, a multiple of three, so each case's own text begins a
      // new piece. In the LF CR case, the equals sign, the backslash and the LF form one piece and
      // the CR opens the next, so the reader must remember the half-finished line end between
      // calls.
      for (std::size_t at = 0; at < text.size(); at += 3) reader.read(text.substr(at, 3));
      // Ends a last line that has no line feed and forgets the section, so a drop-in that opens
      // without a header sets nothing.
      reader.endFile();
    }
    // Compares all the settings, not just the two checked above.
    EXPECT_EQ(reader.settings(), settings);
  }
}

TEST(JournaldConfReader, StopsWhereJournaldCannotReadAFile) {
  JournaldConfReader reader;
  reader.read("[Journal]\nRuntimeMaxFileSize=3M\n");
  reader.endFile();
  // The end of a file is not a stop; further files may follow.
  EXPECT_FALSE(reader.stopped());
  reader.stop();
  // Both calls are accepted after the stop but change nothing, so the 3M read before it remains.
  reader.read("[Journal]\nRuntimeMaxFileSize=4M\n");
  reader.endFile();
  EXPECT_TRUE(reader.stopped());
  EXPECT_EQ(reader.settings().runtimeMaxFileSize, 3 * kConfMiB);
}

// The sizes all differ, so a key stored in another's place would show. The second Storage= names
// no known kind and must leave persistent in force.
TEST(ParseJournaldConf, ReadsEverySettingTheLimitsRestOn) {
  const std::string text =
      "[Journal]\nStorage=persistent\nSystemMaxUse=1G\nSystemMaxFileSize=64M\n"
      "RuntimeMaxUse=80M\nRuntimeMaxFileSize=8M\nStorage=bogus\nSystemKeepFree=2G\n"
      "RuntimeKeepFree=1M\n";
  const std::vector<std::string_view> texts = {text};
  EXPECT_EQ(parseJournaldConf(texts),
            (JournaldSettings{Storage::kPersistent, 1024 * kConfMiB, 64 * kConfMiB, 80 * kConfMiB,
                              8 * kConfMiB, 2048 * kConfMiB, kConfMiB}));
}

}  // namespace
}  // namespace journal
