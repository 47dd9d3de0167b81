// How large an entry the journal stores. journald drops an entry without a
// word to the sender in two cases:
//   - the entry does not fit into one journal file, whose size limit comes
//     from journald's settings (SystemMaxFileSize=, RuntimeMaxFileSize=) and,
//     when they leave it open, from the size of the file system the journal
//     lives on;
//   - the entry comes in a file descriptor larger than journald reads.
// The writer checks an entry against these limits before sending it, so that
// an entry the journal would drop ends as a failure, not as a silent success.
//
//   std::optional<journal::StorageLimit> limit = journal::storageLimit(files);
//   if (limit && entry.size() > limit->maxEntryBytes) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_system.hpp"

namespace journal {

// The most journald reads from an unsealed file descriptor (systemd 252,
// measured to the byte): a larger entry passed that way is dropped.
inline constexpr std::uint64_t kMaxDescriptorEntryBytes = 403701760;  // 385 MiB

// Journal files are never smaller than this, whatever the settings say.
inline constexpr std::uint64_t kMinJournalFileBytes = 512 * 1024;

struct StorageLimit {
  std::uint64_t maxEntryBytes = 0;  // the largest entry quillpost sends
  std::uint64_t maxFileBytes = 0;   // the journal file size that limits it
  std::string directory;            // where the journal is kept
  std::string setting;              // "SystemMaxFileSize" or "RuntimeMaxFileSize"
};

// The largest entry, in the journal's native record form, that fits into a
// fresh journal file of `fileBytes`: the file also holds its header, its hash
// tables (the data hash table grows with the file) and the fields journald
// adds, for which a margin of 16 KiB is kept. Never more than
// kMaxDescriptorEntryBytes.
std::uint64_t maxEntryForFile(std::uint64_t fileBytes);

// A size as journald's settings write it: bytes, or a number with one of the
// suffixes K, M, G, T, P, E (powers of 1024), a fraction allowed ("1.5G").
// Nothing when the text is none of these.
std::optional<std::uint64_t> parseSize(std::string_view text);

// The limit of the journal that journald keeps on this machine, from its
// settings as systemd layers them: /etc/systemd/journald.conf, then the
// drop-ins journald.conf.d/*.conf of /etc/systemd, /run/systemd,
// /usr/local/lib/systemd, /usr/lib/systemd and /lib/systemd in the order of
// their file names (a name in /etc hides the same name further down), the
// last value of a key winning. Storage= chooses the directory: /var/log/journal
// for "persistent", /run/log/journal for "volatile", for "auto" (the default)
// /var/log/journal when it is a directory, else /run/log/journal. Where the
// file size is not set it is an eighth of the journal's maximum use, at most
// 128 MiB, and the maximum use, where not set, a tenth of the size of that
// directory's file system, at most 4 GiB. Nothing when Storage=none (journald
// then stores nothing at all). Everything is read through `files`. Never
// fails: a setting that cannot be read (a settings file that is not a regular
// file, or is larger than 1 MiB) counts as unset, as journald does.
std::optional<StorageLimit> storageLimit(const base::FileSystem& files);

}  // namespace journal
