#include "cmd/quillpost-forwarder/spool.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.hpp"

namespace forwarder {
namespace {

const absl::Time kNow = absl::FromUnixSeconds(1767225600);
const std::string kSpoolDsn = "https://pub@sentry.example/1";

base::Clock fixedClock() {
  return [] { return kNow; };
}

std::vector<std::string> entriesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(directory.c_str());
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

std::string fileContent(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

// Adds one item of `envelope` through the spool's writer, in two writes.
base::Result<void> add(Spool& spool, const std::string& envelope, unsigned uid = 1000) {
  base::Result<Spool::Writer> writer = spool.begin(kSpoolDsn, uid, envelope.size());
  if (!writer) return std::unexpected(writer.error());
  const std::size_t half = envelope.size() / 2;
  if (auto w = writer->write(envelope.substr(0, half)); !w) return w;
  if (auto w = writer->write(envelope.substr(half)); !w) return w;
  return spool.commit(std::move(*writer));
}

TEST(Spool, CommitsAnItemAsOneFileInTheOrderOfArrival) {
  TempDir dir;
  auto spool = Spool::open(dir.path(), {}, fixedClock());
  ASSERT_TRUE(spool) << spool.error().message();
  ASSERT_TRUE(add(**spool, "first envelope\n"));
  ASSERT_TRUE(add(**spool, "second\n", 65534));
  EXPECT_EQ(entriesIn(dir.path()), (std::vector<std::string>{"00000000000000000001.envelope",
                                                             "00000000000000000002.envelope"}));
  EXPECT_EQ(fileContent(dir.path() + "/00000000000000000002.envelope"),
            "quillpost-spool 1\ndsn https://pub@sentry.example/1\nuid 65534\n"
            "received 1767225600000000\nlength 7\n\nsecond\n");
  const std::vector<SpoolItem> items = (*spool)->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].sequence, 1u);
  EXPECT_EQ(items[1].senderUid, 65534u);
  base::Result<std::string> envelope = (*spool)->readEnvelope(items[0]);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(*envelope, "first envelope\n");
  EXPECT_EQ((*spool)->summary().bytes, 22u);
}

TEST(Spool, OpensAgainWithWhatACrashLeft) {
  TempDir dir;
  {
    auto spool = Spool::open(dir.path(), {}, fixedClock());
    ASSERT_TRUE(spool);
    ASSERT_TRUE(add(**spool, "kept\n"));
    // An item still being written when the process ended, and a file that
    // is no spool file.
    std::ofstream(dir.path() + "/00000000000000000007.partial") << "left by a crash";
    std::ofstream(dir.path() + "/00000000000000000005.envelope") << "not a spool file";
  }
  auto spool = Spool::open(dir.path(), {}, fixedClock());
  ASSERT_TRUE(spool);
  ASSERT_EQ((*spool)->items().size(), 1u);
  EXPECT_EQ((*spool)->damaged(),
            std::vector<std::string>{dir.path() + "/00000000000000000005.envelope"});
  // Sequence numbers go on after the highest seen, partial files included.
  ASSERT_TRUE(add(**spool, "next\n"));
  EXPECT_EQ((*spool)->items().back().sequence, 8u);
  EXPECT_EQ(entriesIn(dir.path()), (std::vector<std::string>{"00000000000000000001.envelope",
                                                             "00000000000000000005.envelope",
                                                             "00000000000000000008.envelope"}));
}

TEST(Spool, RefusesWhatWouldPassItsBound) {
  TempDir dir;
  auto spool = Spool::open(dir.path(), {.maxBytes = 10, .maxAge = absl::Hours(1)}, fixedClock());
  ASSERT_TRUE(spool);
  ASSERT_TRUE(add(**spool, "123456"));
  base::Result<void> refused = add(**spool, "12345");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "spool full: 6 bytes held, 5 more would pass the bound of 10");
  // A writer given up gives its room back and leaves no file.
  {
    base::Result<Spool::Writer> writer = (*spool)->begin(kSpoolDsn, 0, 4);
    ASSERT_TRUE(writer);
  }
  EXPECT_EQ(entriesIn(dir.path()).size(), 1u);
  ASSERT_TRUE(add(**spool, "1234"));
  ASSERT_TRUE((*spool)->remove((*spool)->items().front()));
  EXPECT_EQ((*spool)->summary().bytes, 4u);
  EXPECT_TRUE(add(**spool, "123456"));
}

TEST(Spool, CommitsOnlyTheBytesAnnounced) {
  TempDir dir;
  auto spool = Spool::open(dir.path(), {}, fixedClock());
  ASSERT_TRUE(spool);
  base::Result<Spool::Writer> writer = (*spool)->begin(kSpoolDsn, 0, 5);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write("abc"));
  base::Result<void> more = writer->write("def");
  ASSERT_FALSE(more);
  EXPECT_NE(more.error().message().find("more than the 5 bytes announced"), std::string::npos);
  base::Result<void> short_ = (*spool)->commit(std::move(*writer));
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().message(), "commit: only 3 of the 5 bytes announced");
  EXPECT_TRUE(entriesIn(dir.path()).empty());
  EXPECT_TRUE((*spool)->items().empty());
}

TEST(Spool, CommitsSeveralItemsTogether) {
  TempDir dir;
  auto spool = Spool::open(dir.path(), {}, fixedClock());
  ASSERT_TRUE(spool);
  std::vector<Spool::Writer> writers;
  for (const char* envelope : {"one\n", "two\n", "three\n"}) {
    base::Result<Spool::Writer> writer = (*spool)->begin(kSpoolDsn, 0, std::strlen(envelope));
    ASSERT_TRUE(writer);
    // The second is short of what it announced: it alone fails.
    ASSERT_TRUE(writer->write(std::string_view(envelope) == "two\n" ? "tw" : envelope));
    writers.push_back(std::move(*writer));
  }
  const std::vector<base::Result<void>> outcomes = (*spool)->commitAll(std::move(writers));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0]);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[1].error().message(), "commit: only 2 of the 4 bytes announced");
  EXPECT_TRUE(outcomes[2]);
  EXPECT_EQ(entriesIn(dir.path()), (std::vector<std::string>{"00000000000000000001.envelope",
                                                             "00000000000000000003.envelope"}));
  EXPECT_EQ((*spool)->summary().bytes, 10u);
}

TEST(Spool, ScanChangesNothing) {
  TempDir dir;
  {
    auto spool = Spool::open(dir.path(), {}, fixedClock());
    ASSERT_TRUE(spool);
    ASSERT_TRUE(add(**spool, "one\n"));
  }
  std::ofstream(dir.path() + "/00000000000000000009.partial") << "x";
  base::Result<std::vector<SpoolItem>> items = Spool::scan(dir.path());
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);
  EXPECT_EQ(entriesIn(dir.path()).size(), 2u);
  base::Result<std::vector<SpoolItem>> missing = Spool::scan(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/none: no such file or directory");
}

// The listener commits while the drain reads and removes: run under
// ThreadSanitizer, this checks the index's locking.
TEST(Spool, TakesItemsWhileAnotherThreadRemovesThem) {
  TempDir dir;
  auto spool = Spool::open(dir.path(), {}, fixedClock());
  ASSERT_TRUE(spool);
  constexpr int kItems = 200;
  std::atomic<int> removed{0};
  std::thread drain([&] {
    std::uint64_t seen = (*spool)->version();
    while (removed < kItems) {
      for (const SpoolItem& item : (*spool)->items()) {
        if ((*spool)->readEnvelope(item) && (*spool)->remove(item)) ++removed;
      }
      seen = (*spool)->waitForChange(seen, std::chrono::milliseconds(50));
    }
  });
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(add(**spool, "envelope " + std::to_string(i)));
  drain.join();
  EXPECT_TRUE((*spool)->items().empty());
  EXPECT_EQ((*spool)->summary().bytes, 0u);
  EXPECT_TRUE(entriesIn(dir.path()).empty());
}

}  // namespace
}  // namespace forwarder
