// Journal entries in the journal's native record form: the bytes that one
// submission to the journal carries, as the pieces a scatter write sends.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace journal {

// The type name of buildEntry's failures.
inline constexpr std::string_view kEntryErrorType = "journal::EntryError";

// True when `name` may name a field that quillpost submits: non-empty, only
// A-Z, 0-9 and '_', not beginning with '_'.
[[nodiscard]] bool isValidFieldName(std::string_view name);

// One entry as the pieces of its wire form, in order. The framing of the
// records (names, "=", lengths, line feeds) is held here; the values are
// referenced where the caller holds them, so a message of hundreds of MiB is
// never copied to be framed. The message and fields given to buildEntry must
// outlive the Entry. Movable, not copyable.
class Entry {
 public:
  Entry(Entry&&) = default;
  Entry& operator=(Entry&&) = default;

  std::span<const std::string_view> pieces() const { return pieces_; }
  // The entry's length in bytes.
  std::size_t size() const { return size_; }
  // The pieces joined into one buffer.
  std::string bytes() const;

 private:
  friend base::Result<Entry> buildEntry(std::string_view, int,
                                        const std::map<std::string, std::string>&);
  Entry() = default;

  std::unique_ptr<char[]> framing_;  // stays put when the Entry moves
  std::vector<std::string_view> pieces_;
  std::size_t size_ = 0;
};

// The entry PRIORITY=`priority` first, MESSAGE=`message` second, then each of
// `fields` once (in the map's order). Values pass byte for byte. Fails with
// "invalid journal priority N" when `priority` is outside the syslog range
// 0..7, "invalid journal field name: NAME" when a name of `fields` breaks the
// name rule, and "build journal entry: cannot allocate memory" when the
// framing cannot be allocated.
[[nodiscard]] base::Result<Entry> buildEntry(std::string_view message, int priority,
                                             const std::map<std::string, std::string>& fields);

}  // namespace journal
