// Time of the mail intake (header block, entry fields, message text) on mails
// of growing size: each family's time should grow in step with its input.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "absl/time/clock.h"
#include "base/host.hpp"
#include "mail/date.hpp"
#include "mail/fields.hpp"
#include "mail/reader.hpp"

namespace {

// Like a pipe: no size hint, so the body goes through page blocks.
class UnsizedSource final : public mail::ByteSource {
 public:
  explicit UnsizedSource(std::string_view text) : inner_(text, 65536) {}
  // Only read is passed on to inner_; whatever else a source can tell the reader stays as
  // ByteSource has it.
  base::Result<size_t> read(char* buffer, size_t size) override {
    return inner_.read(buffer, size);
  }

 private:
  mail::StringSource inner_;
};

// Built on the first call and shared afterwards, so the zone is loaded once. Only the clock and
// the zone are set; a benchmark that relies on another member must fill it in here. Without zone
// data for Berlin the benchmarks still run, in UTC.
const base::Host& host() {
  static const base::Host kHost = [] {
    base::Host h;
    h.clock = [] { return absl::Now(); };
    if (!absl::LoadTimeZone("Europe/Berlin", &h.localZone)) h.localZone = absl::UTCTimeZone();
    return h;
  }();
  return kHost;
}

// Ends with the empty line that closes a header block. BM_HeaderLines relies on that, and
// BM_CronMail needs this to be an array, not a pointer, for its sizeof.
const char kCronHeader[] =
    "From: root (Cron Daemon)\n"
    "To: root\n"
    "Subject: Cron <root@backup> /usr/local/bin/nightly-backup --verbose\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=UTF-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "X-Cron-Env: <SHELL=/bin/sh>\n"
    "X-Cron-Env: <HOME=/root>\n"
    "X-Cron-Env: <PATH=/usr/bin:/bin>\n"
    "X-Cron-Env: <LOGNAME=root>\n"
    "Message-Id: <20260301140509.1234@backup>\n"
    "Date: Sun, 1 Mar 2026 14:05:09 +0100 (CET)\n"
    "\n";

// Returns exactly `size` bytes, which must be at least 2 for the leading newlines. Whole lines of
// 65 bytes go in while they leave room, and newlines fill the rest: for 100, one line brings it to
// 67 and 33 newlines follow.
std::string bodyOfSize(size_t size) {
  std::string body = "\n\n";
  const std::string line = "rsync: sent 1,234,567 bytes  received 8,901 bytes  total size 42\n";
  while (body.size() + line.size() < size) body += line;
  body.append(size - body.size(), '\n');
  return body;
}

// Reading uses a source up, so each iteration makes a new source and reader, and their
// construction is part of the time. The header must be read before the body, as in a real intake.
template <typename Source>
void runIntake(benchmark::State& state, const std::string& mail) {
  for (auto _ : state) {
    mail::MailReader reader(std::make_unique<Source>(mail), UINT64_MAX);
    base::Result<mail::HeaderBlock> header = reader.readHeader();
    if (!header) {
      // SkipWithError does not leave the loop by itself, hence the return.
      state.SkipWithError(header.error().message().c_str());
      return;
    }
    mail::EntryFields fields = mail::buildEntryFields("v1.0.0", *header, "root", host());
    // DoNotOptimize makes the result count as used, so the compiler cannot drop the work that
    // produced it.
    benchmark::DoNotOptimize(mail::lowerCasedCopy(fields));
    base::Result<std::string> text = reader.readBody();
    benchmark::DoNotOptimize(text);
  }
  // Reported as bytes per second: a rate that holds steady as the mail grows means linear time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail.size()));
}

void BM_CronMail(benchmark::State& state) {
  // sizeof counts the literal's closing NUL, which the + 1 gives back, so header and body make
  // 1024 bytes together.
  const std::string mail = kCronHeader + bodyOfSize(1024 - sizeof kCronHeader + 1);
  runIntake<mail::StringSource>(state, mail);
}
BENCHMARK(BM_CronMail);

void BM_HeaderLines(benchmark::State& state) {
  std::string mail = kCronHeader;
  // Takes off the empty line so that the lines added below still belong to the header; the "\n"
  // before "body" puts it back.
  mail.pop_back();
  for (int64_t i = 0; i < state.range(0); ++i) {
    // Names repeat after 97 lines (0 and 97 both give X-Trace-0), so the larger runs also measure
    // many fields of the same name.
    mail += "X-Trace-" + std::to_string(i % 97) + ": hop " + std::to_string(i) + "\n";
  }
  mail += "\nbody\n";
  runIntake<mail::StringSource>(state, mail);
}
BENCHMARK(BM_HeaderLines)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_SizedBody(benchmark::State& state) {
  // The argument is in MiB and covers the body alone; the header comes on top.
  const std::string mail = kCronHeader + bodyOfSize(static_cast<size_t>(state.range(0)) << 20);
  runIntake<mail::StringSource>(state, mail);
}
BENCHMARK(BM_SizedBody)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_UnsizedBody(benchmark::State& state) {
  // The same mail as in BM_SizedBody, so a difference between the two comes from the source.
  const std::string mail = kCronHeader + bodyOfSize(static_cast<size_t>(state.range(0)) << 20);
  runIntake<UnsizedSource>(state, mail);
}
BENCHMARK(BM_UnsizedBody)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

// Hostile headers: one field folded over lines totalling N MiB, and N million
// empty continuation lines.
void BM_FoldedField(benchmark::State& state) {
  std::string mail = "Subject: start\n";
  // 128 bytes with the tab and the newline, so 1 MiB takes 8192 continuation lines.
  const std::string line = "\t" + std::string(126, 'f') + "\n";
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  while (mail.size() < size) mail += line;
  mail += "\nbody\n";
  runIntake<mail::StringSource>(state, mail);
}
BENCHMARK(BM_FoldedField)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_EmptyContinuations(benchmark::State& state) {
  std::string mail = "Subject: start\n";
  // Two bytes a line: an argument of 4 makes 8 MB of input that adds hardly any text to the field.
  for (int64_t i = 0; i < state.range(0) * 1000000; ++i) mail += " \n";
  mail += "\nbody\n";
  runIntake<mail::StringSource>(state, mail);
}
BENCHMARK(BM_EmptyContinuations)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_NestedDateComments(benchmark::State& state) {
  const size_t depth = static_cast<size_t>(state.range(0));
  // Balanced parentheses, up to a million deep, show what nesting costs; a parser that recursed
  // for each level would risk its stack here.
  const std::string value =
      "Sun, 1 Mar 2026 14:05:09 +0100 " + std::string(depth, '(') + std::string(depth, ')');
  for (auto _ : state) benchmark::DoNotOptimize(mail::parseDate(value, host().localZone));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_NestedDateComments)->Arg(1000)->Arg(1000000);

void BM_LocalZoneName(benchmark::State& state) {
  for (auto _ : state) {
    // The zone is given by name instead of an offset, and the date lies in winter time, when
    // Berlin uses CET.
    benchmark::DoNotOptimize(mail::parseDate("Sun, 1 Mar 2026 14:05:09 CET", host().localZone));
  }
}
BENCHMARK(BM_LocalZoneName);

}  // namespace
