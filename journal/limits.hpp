// How large an entry the journal stores. journald drops an entry without a
// word to the sender in two cases:
//   - the entry does not fit into one journal file, whose size limit comes
//     from journald's settings (SystemMaxFileSize=, RuntimeMaxFileSize=) and,
//     when they leave it open, from the size of the file system the journal
//     lives on;
//   - the entry comes in a file descriptor larger than journald reads: half
//     of 770 MiB from root, and, in systemd 260 and the stable releases that
//     took the change over (Debian 13's 257.13 has it; Debian 12's 252.39 and
//     bookworm-backports' 254.26 not), half of 32 MiB from any other user
//     (journald sees the sender's real user id).
// The writer checks an entry against these limits before sending it, so that
// an entry the journal would drop ends as a failure, not as a silent success.
//
//   const journal::Journald journald = journal::installedJournald(files);
//   std::optional<journal::StorageLimit> limit = journal::storageLimit(files, journald);
//   if (limit && entry.size() > limit->maxEntryBytes) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_system.hpp"
#include "journal/journald_conf.hpp"

namespace journal {

// The most journald reads from an unsealed file descriptor sent by root (half
// of its 770 MiB entry limit; systemd 252, 254, 257 and 262, measured to the
// byte): a larger entry passed that way is dropped.
inline constexpr std::uint64_t kMaxDescriptorEntryBytes = 403701760;  // 385 MiB
// The same for any other sender, where journald caps them (half of 32 MiB;
// 257.13 and 262 measured to the byte). Such a journald takes a different cap
// from SYSTEMD_JOURNAL_FD_SIZE_MAX in its environment, which only root could
// see; the variable's name in its binary tells that it caps other users.
inline constexpr std::uint64_t kMaxUnprivilegedDescriptorEntryBytes = 16 * 1024 * 1024;

// Journal files are never smaller than this, whatever the settings say; an
// entry up to maxEntryForFile(kMinJournalFileBytes) is stored in any journal.
inline constexpr std::uint64_t kMinJournalFileBytes = 512 * 1024;

// The journald whose settings and rules apply, as far as it can be told.
struct Journald {
  int version = 0;  // systemd's major version; 0 when it cannot be told
  // Whether it reads less from another user's descriptor than from root's;
  // true when it cannot be told.
  bool capsUserDescriptors = true;
};

struct StorageLimit {
  std::uint64_t maxEntryBytes = 0;  // the largest entry quillpost sends
  std::uint64_t maxFileBytes = 0;   // the journal file size that limits it; 0: no limit
  // When the file system that holds the journal limits the entry more than
  // the file size does: its size, and what journald keeps free on it.
  std::uint64_t fileSystemBytes = 0;
  std::uint64_t keepFreeBytes = 0;
  bool fileSystemLimits = false;
  std::string keepFreeSetting;  // "SystemKeepFree" or "RuntimeKeepFree"
  std::string directory;        // where the journal is kept
  std::string setting;          // "SystemMaxFileSize" or "RuntimeMaxFileSize"
  // When a settings file cannot be read by this process, why ("PATH: <system
  // text>"): the file size is then taken as the smallest journald makes.
  std::string unreadable;
};

// The largest entry, in the journal's native record form, that fits into a
// fresh journal file of `fileBytes` (0: no limit): the file also holds its
// header, its hash tables (the data hash table grows with the file) and the
// fields journald adds, for which a margin of 24 KiB is kept. Never more than
// kMaxDescriptorEntryBytes.
std::uint64_t maxEntryForFile(std::uint64_t fileBytes);

// The limit of the journal that `settings` describe (an unset Storage= counts
// as auto): Storage=none stores nothing (no limit then); otherwise journald
// writes to /var/log/journal (System* settings) once it has been flushed
// there, which it marks with /run/systemd/journal/flushed (`flushed`), with
// Storage=persistent, and with Storage=auto only when /var/log/journal exists
// (`systemDirectory`: journald makes it only for Storage=persistent); to
// /run/log/journal (Runtime* settings) before the flush, with
// Storage=volatile, and with Storage=auto and no /var/log/journal. Where the
// file size is not set
// it is an eighth of the journal's maximum use, at most 128 MiB; the maximum
// use, where not set, is a tenth of `fileSystemBytes` (the size of the
// directory's file system), between 1 MiB and 4 GiB. As journald does, the
// file size is rounded up to whole pages, at least 512 KiB, at most 4 GiB
// less a byte (compact journal files), and 0 means unlimited.
// The file system caps it too (`fileSystemBytes`, 0 when unknown): journald
// sizes a file's data hash table from the file size, and grows the file only
// while the file system keeps its KeepFree= (a twentieth of its size where
// unset, at most 4 GiB) free; measured with journald 252 on /run/log of 64 and
// 128 MiB, an entry is stored exactly when the hash table, the entry and the
// margin fit into the file system less that. A file whose hash table, made in
// steps of 8 MiB (never beyond the file size), does not fit there is never made: maxEntryBytes is
// then 0.
std::optional<StorageLimit> limitFor(const JournaldSettings& settings, bool flushed,
                                     bool systemDirectory, std::uint64_t fileSystemBytes);

// The most `journald` reads from a file descriptor sent by a process of real
// user id `uid`.
std::uint64_t maxDescriptorEntry(const Journald& journald, unsigned uid);

// What the bytes of journald's binary tell: systemd's major version from the
// library it links (libsystemd-shared-<version>.so; 0 when none is found), and
// whether it caps other users' descriptors (it then reads
// SYSTEMD_JOURNAL_FD_SIZE_MAX).
Journald journaldOf(std::string_view binary);

// The journald installed on this machine, read through `files` from
// /usr/lib/systemd/systemd-journald (or /lib/systemd/...): some 200 KiB,
// scanned in pieces, only when an entry is too large for the smallest journal
// file; a file beyond 8 MiB is not journald. An unknown journald when neither
// can be read.
Journald installedJournald(const base::FileSystem& files);

// The limit of the journal that journald keeps on this machine, from its
// settings files as `journald` reads them: the first of
// /etc/systemd/journald.conf, /run/systemd/..., /usr/local/lib/systemd/...,
// /usr/lib/systemd/... (from systemd 257 on; before, /etc/systemd alone), then
// the drop-ins journald.conf.d/*.conf of those directories (and
// /lib/systemd/journald.conf.d before 257) in the order of their file names, a
// name hiding the same name in later directories. Storage= is auto where the
// files leave it unset, persistent from systemd 259 on (and for an unknown
// version). Everything (the settings,
// the directories of drop-ins, the flush marker, the file system's size) is
// read through `files`. A settings file that is not a regular file counts as
// absent, but for a directory in place of the main file: journald fails to
// read it and reads nothing more, no drop-in either. A file of any size is
// read, up to a line of 1 MiB, where journald stops reading (see
// journald_conf.hpp). A settings file that exists but cannot
// be read makes the limit the smallest journal file's, with the reason in
// `unreadable`: journald (root) reads it, this process cannot know what it
// says.
std::optional<StorageLimit> storageLimit(const base::FileSystem& files, const Journald& journald);

}  // namespace journal
