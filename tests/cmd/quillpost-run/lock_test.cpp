/*
 * Checks that a lock file lets one run per monitor through and tells the others who is in the way.
 * takeRunLock gives an error, a RunLock that keeps the lock for as long as it lives, or the
 * LockHolder record read from the file of the run that has it. The record's text form is tested by
 * itself, since one run writes it and another reads it. In the tests that take locks the directory
 * is declared first, so it is removed only after the locks are gone.
 */
#include "cmd/quillpost-run/lock.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/quillpost-run/job.hpp"

namespace runner {
namespace {

using std::chrono::milliseconds;

// A directory of the test's own, removed at the end.
class LockDirectory {
 public:
  LockDirectory() {
    // mkdtemp writes the name it chose over the X's, so it needs a string it may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "lock-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // Only the root exists at this point. takeRunLock has to create `locks` itself, and the
    // failure test puts a plain file in its place.
    path_ = root_ + "/locks";
  }
  ~LockDirectory() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }
  const std::string& path() const { return path_; }

 private:
  std::string root_;
  std::string path_;
};

const LockHolder kFirst{.runId = "aaaa", .pid = "100", .since = "2026-03-01T03:00:00+01:00"};
const LockHolder kSecond{.runId = "bbbb", .pid = "200", .since = "2026-03-01T04:00:00+01:00"};

TEST(LockFileName, KeepsSafeCharactersAndEscapesTheRest) {
  // Escaping goes byte by byte, so the two UTF-8 bytes of one accented letter become %C3%A9. Dots
  // and slashes are escaped too: a raw "a/b" would point into a subdirectory.
  const struct {
    const char* slug;
    const char* name;
  } kCases[] = {
      {"nightly-backup", "nightly-backup.lock"},
      {"snake_Case9", "snake_Case9.lock"},
      {"..", "%2E%2E.lock"},
      {"a/b", "a%2Fb.lock"},
      {"caf\xc3\xa9", "caf%C3%A9.lock"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(lockFileName(c.slug), c.name);
  }
}

TEST(LockDirectoryOf, RootsAndUsers) {
  // Root's directory has no suffix; any other user's carries the user id, so that two users don't
  // share one.
  EXPECT_EQ(lockDirectory(0), "/run/lock/quillpost-run");
  EXPECT_EQ(lockDirectory(1000), "/run/lock/quillpost-run-1000");
}

TEST(HolderText, ReadsBackWhatItWrites) {
  EXPECT_EQ(holderText(kFirst), "run_id=aaaa\npid=100\nsince=2026-03-01T03:00:00+01:00\n");
  // An unknown key and a line without `=` are passed over, and the known fields are still read.
  const LockHolder read = readHolderText(holderText(kFirst) + "other=x\nbroken line");
  EXPECT_EQ(read.runId, "aaaa");
  EXPECT_EQ(read.pid, "100");
  EXPECT_EQ(read.since, kFirst.since);
  const LockHolder empty = readHolderText("");
  EXPECT_EQ(empty.runId + empty.pid + empty.since, "");
}

TEST(TakeRunLock, OneRunAtATimeAndTheOthersLearnWhoHoldsIt) {
  static const ForwardedSignals kSignals;  // the wait's signals blocked, as in the runner
  const LockDirectory directory;
  base::Result<LockTaken> first =
      takeRunLock(directory.path(), "nightly", kFirst, LockWhen::kSkip, std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(std::holds_alternative<RunLock>(*first));

  const struct {
    const char* name;
    LockWhen when;
    std::optional<milliseconds> wait;
    // Only a lower bound, so a slow machine can't fail the case.
    milliseconds atLeast;
  } kCases[] = {
      {"skip", LockWhen::kSkip, std::nullopt, milliseconds(0)},
      {"wait a while", LockWhen::kWait, milliseconds(300), milliseconds(300)},
  };
  // `first` stays locked through the loop. Both attempts come from this one process, so the lock
  // must hold between two separate attempts within it; POSIX record locks, which belong to the
  // process, would let the second one in.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = std::chrono::steady_clock::now();
    base::Result<LockTaken> second =
        takeRunLock(directory.path(), "nightly", kSecond, c.when, c.wait);
    EXPECT_GE(std::chrono::steady_clock::now() - before, c.atLeast);
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_TRUE(std::holds_alternative<LockHolder>(*second));
    // The holder's record must survive the attempt: a run that is turned away may not write its
    // own over it.
    EXPECT_EQ(std::get<LockHolder>(*second).runId, "aaaa");
    EXPECT_EQ(std::get<LockHolder>(*second).pid, "100");
    EXPECT_EQ(std::get<LockHolder>(*second).since, kFirst.since);
  }

  // Another monitor's lock is another file.
  base::Result<LockTaken> other =
      takeRunLock(directory.path(), "hourly", kSecond, LockWhen::kSkip, std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<RunLock>(*other));

  // Released with its holder: the next run takes it and writes its own record.
  first->emplace<LockHolder>();
  // The emplace above destroys the RunLock inside `first`, and that is what releases the lock.
  // With it still alive, this attempt would get the first run's record back.
  base::Result<LockTaken> after =
      takeRunLock(directory.path(), "nightly", kSecond, LockWhen::kSkip, std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::holds_alternative<RunLock>(*after));
  std::ifstream file(directory.path() + "/nightly.lock");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, holderText(kSecond));
}

TEST(TakeRunLock, FailsWhenTheDirectoryCannotServe) {
  const LockDirectory directory;
  std::filesystem::create_directories(directory.root());
  // The temporary stream closes at the end of the statement and leaves a plain file where the
  // directory should be.
  std::ofstream(directory.path()) << "a file";
  base::Result<LockTaken> taken =
      takeRunLock(directory.path(), "nightly", kFirst, LockWhen::kSkip, std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "lock directory " + directory.path() + ": not a directory of the user's own");
  // Two levels are missing here. A single missing level is created, as the test above relies on,
  // but a missing parent is an error.
  const std::string missing = directory.root() + "/no/such";
  taken = takeRunLock(missing, "nightly", kFirst, LockWhen::kSkip, std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "lock directory " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace runner
