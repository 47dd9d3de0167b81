/*
 * Checks the on-disk queue of envelopes: appending to segment logs, acknowledging, reopening after
 * a crash, naming damage, the size bound and the older format of one file per envelope. An item is
 * begun with its announced size, written in parts and committed; it then shows in the index until
 * it is removed, which is recorded in a .acks file beside the log. Crashes are imitated by copying
 * or cutting the log and opening the result as a new spool. Most tests therefore compare both the
 * envelopes listed and the names in the directory. The clock is fixed.
 */
#include "cmd/quillpost-forwarder/spool.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
// Names are padded to 20 digits, the width of the largest 64-bit number, so sorting by name is
// sorting by number.
const std::string kFirstLog = "00000000000000000001.log";

base::Clock fixedClock() {
  return [] { return kNow; };
}

// Sorted, because readdir gives no order of its own. The directory must exist.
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

// Reads in binary, so the size of the result is the file's size and serves as an offset for the
// next record. A missing file gives an empty string.
std::string fileContent(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the
  // content is in place when the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Adds one item of `envelope` through the spool's writer, in two writes.
base::Result<void> add(Spool& spool, const std::string& envelope, unsigned uid = 1000) {
  base::Result<Spool::Writer> writer = spool.begin(kSpoolDsn, uid, envelope.size());
  // begin itself can refuse, for instance when the announced size would pass the spool's bound.
  if (!writer) return std::unexpected(writer.error());
  const std::size_t half = envelope.size() / 2;
  if (auto w = writer->write(envelope.substr(0, half)); !w) return w;
  if (auto w = writer->write(envelope.substr(half)); !w) return w;
  return spool.commit(std::move(*writer));
}

// The envelopes the spool holds, oldest first.
std::vector<std::string> envelopesOf(const Spool& spool) {
  std::vector<std::string> envelopes;
  for (const SpoolItem& item : spool.items()) {
    base::Result<std::string> envelope = spool.readEnvelope(item);
    // A failed read becomes text in parentheses, so a comparison of lists fails and shows the
    // reason.
    envelopes.push_back(envelope ? *envelope : "(" + envelope.error().message() + ")");
  }
  return envelopes;
}

std::unique_ptr<Spool> openSpool(const std::string& directory, SpoolLimits limits = {}) {
  base::Result<std::unique_ptr<Spool>> spool = Spool::open(directory, limits, fixedClock());
  // The message is evaluated only when the check fails, so error() is not called on a success.
  // After a failure the caller gets a null pointer.
  EXPECT_TRUE(spool) << spool.error().message();
  return spool ? std::move(*spool) : nullptr;
}

TEST(Spool, CommitsItemsToOneLogInTheOrderOfArrival) {
  TempDir dir;
  auto spool = openSpool(dir.path());
  ASSERT_TRUE(add(*spool, "first envelope\n"));
  ASSERT_TRUE(add(*spool, "second\n", 65534));
  EXPECT_EQ(entriesIn(dir.path()), std::vector<std::string>{kFirstLog});
  const std::string log = fileContent(dir.path() + "/" + kFirstLog);
  // The header lines give the time in microseconds and the envelope's length, 7 for "second\n"; a
  // blank line parts them from the envelope.
  EXPECT_NE(log.find("sequence 2\ndsn https://pub@sentry.example/1\nuid 65534\n"
                     "received 1767225600000000\nlength 7\n\nsecond\n"),
            std::string::npos);
  struct stat status {};
  ASSERT_EQ(::stat((dir.path() + "/" + kFirstLog).c_str(), &status), 0);
  // Envelopes may hold private data: the log is readable and writable by its owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::vector<SpoolItem> items = spool->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].sequence, 1u);
  EXPECT_EQ(items[1].senderUid, 65534u);
  EXPECT_EQ(items[1].received, kNow);
  EXPECT_EQ(envelopesOf(*spool), (std::vector<std::string>{"first envelope\n", "second\n"}));
  // 15 + 7: the sum counts the envelopes, not the headers of their records.
  EXPECT_EQ(spool->summary().bytes, 22u);
}

TEST(Spool, OpensAgainWithWhatItHeldAndWritesANewSegment) {
  TempDir dir;
  {
    auto spool = openSpool(dir.path());
    ASSERT_TRUE(add(*spool, "one\n"));
    ASSERT_TRUE(add(*spool, "two\n"));
    ASSERT_TRUE(add(*spool, "three\n"));
    // Acknowledged without a sync: a crash of the process keeps the write.
    ASSERT_TRUE(spool->remove(spool->items()[1], false));
  }
  auto spool = openSpool(dir.path());
  EXPECT_EQ(envelopesOf(*spool), (std::vector<std::string>{"one\n", "three\n"}));
  EXPECT_TRUE(spool->damaged().empty());
  ASSERT_TRUE(add(*spool, "four\n"));
  // The numbering goes on after 3, although item 2 has been removed.
  EXPECT_EQ(spool->items().back().sequence, 4u);
  // The reopened spool writes to segment 2 and leaves the old log as it was. Segment 1 stays with
  // its .acks file, since two of its three items are still wanted.
  EXPECT_EQ(entriesIn(dir.path()), (std::vector<std::string>{"00000000000000000001.acks", kFirstLog,
                                                             "00000000000000000002.log"}));
}

// A crash while the last record was written or synced leaves it cut short
// at any byte: the records before it are all there, nothing is named
// damaged, and the spool takes new items. A sender's bytes that look like a
// record of their own are never taken for one.
TEST(Spool, PassesOverATornLastRecordCutAtAnyByte) {
  TempDir dir, other;
  std::string record;  // of another spool: its fifth item
  {
    auto spool = openSpool(other.path());
    for (int i = 0; i < 5; ++i) {
      // What the file grows by during an add is that item's record. After the loop, `record` holds
      // the fifth, a complete and genuine one whose sequence number is higher than those used
      // below.
      const std::size_t before = fileContent(other.path() + "/" + kFirstLog).size();
      ASSERT_TRUE(add(*spool, "forged\n"));
      record = fileContent(other.path() + "/" + kFirstLog).substr(before);
    }
  }
  std::size_t firstEnd = 0;
  {
    auto spool = openSpool(dir.path());
    ASSERT_TRUE(add(*spool, "kept\n"));
    // The second record starts here, so the cuts below run from none of its bytes to all but the
    // last.
    firstEnd = fileContent(dir.path() + "/" + kFirstLog).size();
    ASSERT_TRUE(add(*spool, "torn envelope holding a record: " + record));
  }
  const std::string whole = fileContent(dir.path() + "/" + kFirstLog);
  for (std::size_t cut = firstEnd; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Opening a spool and adding to it change the directory, so each cut gets a fresh one.
    TempDir copy;
    writeFile(copy.path() + "/" + kFirstLog, whole.substr(0, cut));
    auto spool = openSpool(copy.path());
    EXPECT_EQ(envelopesOf(*spool), std::vector<std::string>{"kept\n"});
    EXPECT_TRUE(spool->damaged().empty());
    ASSERT_TRUE(add(*spool, "next\n"));
    EXPECT_EQ(envelopesOf(*spool), (std::vector<std::string>{"kept\n", "next\n"}));
  }
}

// Damage before other records: the damaged record is named, and the records
// after it are all kept.
TEST(Spool, NamesADamagedRecordAndKeepsTheOnesAfterIt) {
  TempDir dir;
  std::size_t secondStart = 0, thirdStart = 0;
  {
    auto spool = openSpool(dir.path());
    ASSERT_TRUE(add(*spool, "one\n"));
    secondStart = fileContent(dir.path() + "/" + kFirstLog).size();
    ASSERT_TRUE(add(*spool, "two, to be damaged\n"));
    thirdStart = fileContent(dir.path() + "/" + kFirstLog).size();
    ASSERT_TRUE(add(*spool, "three\n"));
  }
  const std::string whole = fileContent(dir.path() + "/" + kFirstLog);
  const std::size_t secondBytes = thirdStart - secondStart;
  // Whichever part is hit, the outcome must be the same: the named range is the whole second
  // record. With its magic or its lengths unreadable, the reader has to find the third record by
  // searching on.
  const struct {
    const char* name;
    std::size_t at;     // the byte changed, from the second record's start
    std::size_t count;  // how many bytes, each made 'x'
  } kCases[] = {
      {"envelope byte", secondBytes - 3, 1},
      {"item header byte", 30, 1},
      {"payload length", 9, 1},
      {"record header's checksum", 21, 1},
      {"magic", 0, 4},
      {"the whole record", 0, secondBytes},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    std::string damaged = whole;
    // As many bytes go in as come out, so the third record stays at thirdStart.
    damaged.replace(secondStart + c.at, c.count, c.count, 'x');
    writeFile(copy.path() + "/" + kFirstLog, damaged);
    auto spool = openSpool(copy.path());
    EXPECT_EQ(envelopesOf(*spool), (std::vector<std::string>{"one\n", "three\n"}));
    EXPECT_EQ(spool->damaged(),
              std::vector<std::string>{copy.path() + "/" + kFirstLog + ": " +
                                       std::to_string(secondBytes) + " bytes at byte " +
                                       std::to_string(secondStart)});
    // Read after open, a record damaged since is named too.
    damaged.replace(thirdStart + 30, 1, 1, 'x');
    // The open spool has the third record in its index and found it good. The file now changes
    // underneath it, so only a check made during the read itself can notice.
    writeFile(copy.path() + "/" + kFirstLog, damaged);
    base::Result<std::string> third = spool->readEnvelope(spool->items().back());
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(), "read " + copy.path() + "/" + kFirstLog + ": damaged");
  }
}

TEST(Spool, BeginsNewSegmentsAndDeletesThoseAllAcknowledged) {
  TempDir dir;
  // Each record passes the segment's size: one item a segment.
  const SpoolLimits limits{.segmentBytes = 100};
  auto spool = openSpool(dir.path(), limits);
  for (const char* envelope : {"one\n", "two\n", "three\n"}) ASSERT_TRUE(add(*spool, envelope));
  EXPECT_EQ(entriesIn(dir.path()), (std::vector<std::string>{kFirstLog, "00000000000000000002.log",
                                                             "00000000000000000003.log"}));
  // Keeps the three items at hand, since the list shrinks with each removal.
  const std::vector<SpoolItem> items = spool->items();
  ASSERT_TRUE(spool->remove(items[1], false));
  EXPECT_EQ(entriesIn(dir.path()).size(), 4u);  // the acks file, not yet synced
  // An unsynced acknowledgement could be lost in a power failure, so the segment is deleted only
  // after the sync, together with its .acks file.
  ASSERT_TRUE(spool->syncRemovals());
  EXPECT_EQ(entriesIn(dir.path()),
            (std::vector<std::string>{kFirstLog, "00000000000000000003.log"}));
  // The segment being written stays, its items all acknowledged or not.
  ASSERT_TRUE(spool->remove(items[2]));
  // A removal with the default argument syncs by itself, so segment 1 goes at once, without a call
  // to syncRemovals.
  ASSERT_TRUE(spool->remove(items[0]));
  EXPECT_EQ(entriesIn(dir.path()),
            (std::vector<std::string>{"00000000000000000003.acks", "00000000000000000003.log"}));
  // The old spool is closed before the directory is opened again. Nothing is being written to
  // segment 3 any more, so opening deletes it with its .acks file.
  spool.reset();
  spool = openSpool(dir.path(), limits);
  EXPECT_TRUE(spool->items().empty());
  EXPECT_TRUE(entriesIn(dir.path()).empty());
  ASSERT_TRUE(add(*spool, "four\n"));
  // The number of a deleted segment is not used again: after segment 3 comes 4, even in an empty
  // directory. The file itself appears with the first item.
  EXPECT_EQ(entriesIn(dir.path()), std::vector<std::string>{"00000000000000000004.log"});
}

TEST(Spool, RefusesWhatWouldPassItsBound) {
  TempDir dir;
  // The bound is inclusive: 6 held and 5 more would make 11, which is refused, while 6 + 4 = 10 is
  // taken.
  auto spool = openSpool(dir.path(), {.maxBytes = 10, .maxAge = absl::Hours(1)});
  ASSERT_TRUE(add(*spool, "123456"));
  base::Result<void> refused = add(*spool, "12345");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "spool full: 6 bytes held, 5 more would pass the bound of 10");
  // A writer given up gives its room back, and its record is void.
  {
    // begin reserves the announced 4 bytes, not the 2 that are written. If the reservation
    // outlived the writer, the next add of 4 would be counted as 6 + 4 + 4 = 14 and refused.
    base::Result<Spool::Writer> writer = spool->begin(kSpoolDsn, 0, 4);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("12"));
  }
  ASSERT_TRUE(add(*spool, "1234"));
  ASSERT_TRUE(spool->remove(spool->items().front()));
  EXPECT_EQ(spool->summary().bytes, 4u);
  // Removing the 6-byte item left 4, so 6 more reach the bound exactly.
  EXPECT_TRUE(add(*spool, "123456"));
  spool.reset();
  spool = openSpool(dir.path(), {.maxBytes = 10, .maxAge = absl::Hours(1)});
  EXPECT_EQ(envelopesOf(*spool), (std::vector<std::string>{"1234", "123456"}));
  // The abandoned record is still in the log but counts neither as an item nor as damage.
  EXPECT_TRUE(spool->damaged().empty());
}

TEST(Spool, CommitsOnlyTheBytesAnnounced) {
  TempDir dir;
  auto spool = openSpool(dir.path());
  base::Result<Spool::Writer> writer = spool->begin(kSpoolDsn, 0, 5);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write("abc"));
  // 3 + 3 would pass the announced 5. The write is refused whole, not cut to the 2 bytes that
  // would fit, so the commit below still counts 3.
  base::Result<void> more = writer->write("def");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(),
            "write " + dir.path() + "/" + kFirstLog + ": more than the 5 bytes announced");
  base::Result<void> short_ = spool->commit(std::move(*writer));
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().message(), "commit: only 3 of the 5 bytes announced");
  EXPECT_TRUE(spool->items().empty());
  // Opening the directory again shows that the failed commit left nothing a later start could take
  // for an item or for damage.
  spool.reset();
  spool = openSpool(dir.path());
  EXPECT_TRUE(spool->items().empty());
  EXPECT_TRUE(spool->damaged().empty());
}

// The listener's turn: senders write at once, each into its own record, and
// one commit syncs them all; a later one may be whole before an earlier.
TEST(Spool, CommitsSeveralItemsTogether) {
  TempDir dir;
  {
    auto spool = openSpool(dir.path());
    std::vector<Spool::Writer> writers;
    // Four records are open in the same log at once, each with the room it announced.
    for (const char* envelope : {"one\n", "two\n", "three\n", "four\n"}) {
      base::Result<Spool::Writer> writer = spool->begin(kSpoolDsn, 0, std::strlen(envelope));
      ASSERT_TRUE(writer);
      writers.push_back(std::move(*writer));
    }
    // The third sender is done first. The order in the spool must still be that of begin, not that
    // of completion.
    for (int i : {2, 1, 0}) {
      const std::string envelope = std::vector<std::string>{"one\n", "two\n", "three\n"}[i];
      // The second is short of what it announced: it alone fails.
      ASSERT_TRUE(writers[i].write(i == 1 ? "tw" : envelope));
    }
    // The fourth's sender is still writing when the turn's commit comes.
    Spool::Writer slow = std::move(writers[3]);
    // Drops the moved-from writer, so that commitAll gets just the three of this turn.
    writers.pop_back();
    // The outcomes stand in the order of the writers, so outcomes[1] belongs to the short one. Its
    // failure must not undo the others.
    const std::vector<base::Result<void>> outcomes = spool->commitAll(std::move(writers));
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0]);
    ASSERT_FALSE(outcomes[1]);
    EXPECT_EQ(outcomes[1].error().message(), "commit: only 2 of the 4 bytes announced");
    EXPECT_TRUE(outcomes[2]);
    // 4 + 6: neither the failed item nor the one still being written is counted.
    EXPECT_EQ(spool->summary().bytes, 10u);
    EXPECT_EQ(envelopesOf(*spool), (std::vector<std::string>{"one\n", "three\n"}));
    // The process ends with the fourth half written.
    ASSERT_TRUE(slow.write("fo"));
    // A copy of the log at this moment stands for what a crash would leave, while the original
    // spool goes on.
    const std::string log = fileContent(dir.path() + "/" + kFirstLog);
    TempDir crashed;
    writeFile(crashed.path() + "/" + kFirstLog, log);
    auto replayed = openSpool(crashed.path());
    EXPECT_EQ(envelopesOf(*replayed), (std::vector<std::string>{"one\n", "three\n"}));
    EXPECT_TRUE(replayed->damaged().empty());
    // "fo" and "ur\n" make up the 5 bytes announced. A commit of other items in between must not
    // close a record that is still open.
    ASSERT_TRUE(slow.write("ur\n"));
    EXPECT_TRUE(spool->commit(std::move(slow)));
  }
  auto spool = openSpool(dir.path());
  EXPECT_EQ(envelopesOf(*spool), (std::vector<std::string>{"one\n", "three\n", "four\n"}));
}

// An old file of the one-file-per-envelope format, as the forwarder's earlier
// versions wrote it.
std::string oldFile(const std::string& envelope, unsigned uid, std::int64_t receivedMicros) {
  // The received time is in microseconds and the length is that of the envelope alone, after the
  // blank line.
  return "quillpost-spool 1\ndsn " + kSpoolDsn + "\nuid " + std::to_string(uid) + "\nreceived " +
         std::to_string(receivedMicros) + "\nlength " + std::to_string(envelope.size()) + "\n\n" +
         envelope;
}

TEST(Spool, TakesOverTheFilesOfTheEarlierFormat) {
  TempDir dir;
  // Besides two good files, the directory holds an unfinished one and one with a valid name but
  // unreadable content. They must be treated differently: the first is deleted, the second kept
  // and named.
  writeFile(dir.path() + "/00000000000000000005.envelope", oldFile("five\n", 65534, 1700000000));
  writeFile(dir.path() + "/00000000000000000007.envelope", oldFile("seven\n", 0, 1700000001));
  writeFile(dir.path() + "/00000000000000000008.partial", "left by a crash");
  writeFile(dir.path() + "/00000000000000000006.envelope", "not a spool file");
  {
    auto spool = openSpool(dir.path());
    EXPECT_EQ(envelopesOf(*spool), (std::vector<std::string>{"five\n", "seven\n"}));
    const std::vector<SpoolItem> items = spool->items();
    EXPECT_EQ(items[0].sequence, 5u);
    EXPECT_EQ(items[0].senderUid, 65534u);
    // The number is read as microseconds, so this is 1700 s after the epoch. Opening keeps even
    // items this old; dropping them for their age is not its task.
    EXPECT_EQ(items[0].received, absl::FromUnixMicros(1700000000));
    EXPECT_EQ(items[1].sequence, 7u);
    EXPECT_EQ(spool->damaged(),
              std::vector<std::string>{dir.path() + "/00000000000000000006.envelope"});
    // The good files are now records in the first log and are gone, as is the partial one. The
    // unreadable file stays in place.
    EXPECT_EQ(entriesIn(dir.path()),
              (std::vector<std::string>{kFirstLog, "00000000000000000006.envelope"}));
    // Sequence numbers go on after the highest seen, partial files included.
    ASSERT_TRUE(add(*spool, "nine\n"));
    EXPECT_EQ(spool->items().back().sequence, 9u);
  }
  // A crash after the log was synced and before an old file was removed:
  // the file is only removed.
  writeFile(dir.path() + "/00000000000000000007.envelope", oldFile("seven\n", 0, 1700000001));
  // Sequence 7 is already in the log, so the file must not be taken over a second time, or its
  // envelope would be sent twice.
  auto spool = openSpool(dir.path());
  EXPECT_EQ(envelopesOf(*spool), (std::vector<std::string>{"five\n", "seven\n", "nine\n"}));
  // There is no second log yet, since nothing was added after this opening.
  EXPECT_EQ(entriesIn(dir.path()),
            (std::vector<std::string>{kFirstLog, "00000000000000000006.envelope"}));
}

TEST(Spool, ScanChangesNothing) {
  TempDir dir;
  {
    auto spool = openSpool(dir.path());
    ASSERT_TRUE(add(*spool, "one\n"));
    ASSERT_TRUE(add(*spool, "two\n"));
    ASSERT_TRUE(spool->remove(spool->items().front()));
  }
  writeFile(dir.path() + "/00000000000000000009.partial", "x");
  writeFile(dir.path() + "/00000000000000000004.envelope", oldFile("four\n", 0, 1700000000));
  const std::vector<std::string> before = entriesIn(dir.path());
  // scan needs no Spool object. It leaves out the acknowledged item 1 and the partial file, and
  // lists the old-format file without taking it over.
  base::Result<std::vector<SpoolItem>> items = Spool::scan(dir.path());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].sequence, 2u);
  EXPECT_EQ((*items)[1].sequence, 4u);
  EXPECT_EQ(entriesIn(dir.path()), before);
  // A missing directory is an error, not an empty spool.
  base::Result<std::vector<SpoolItem>> missing = Spool::scan(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/none: no such file or directory");
}

// The listener commits while the drain reads and removes: run under
// ThreadSanitizer, this checks the index's locking.
TEST(Spool, TakesItemsWhileAnotherThreadRemovesThem) {
  TempDir dir;
  // With 200 records, a limit of 2000 bytes makes the log change segments many times, so segments
  // are deleted while others are being written.
  auto spool = openSpool(dir.path(), {.segmentBytes = 2000});
  constexpr int kItems = 200;
  std::atomic<int> removed{0};
  std::thread drain([&] {
    // Read before the items are listed: if one is committed between the listing and the wait, the
    // version has already moved past `seen` and the wait returns at once.
    std::uint64_t seen = spool->version();
    while (removed < kItems) {
      for (const SpoolItem& item : spool->items()) {
        if (spool->readEnvelope(item) && spool->remove(item, false)) ++removed;
      }
      // The removals above were not synced one by one; this single call covers the round and
      // deletes the segments it emptied.
      EXPECT_TRUE(spool->syncRemovals());
      seen = spool->waitForChange(seen, std::chrono::milliseconds(50));
    }
  });
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(add(*spool, "envelope " + std::to_string(i)));
  drain.join();
  EXPECT_TRUE(spool->items().empty());
  EXPECT_EQ(spool->summary().bytes, 0u);
  // What is left is the segment being written.
  EXPECT_LE(entriesIn(dir.path()).size(), 2u);
}

}  // namespace
}  // namespace forwarder
