// The spool's files, in its directory (the forwarder's alone, mode 0600: they
// hold DSN keys and mail), segments of the log and their acknowledgements:
//
//   00000000000000000003.log
//   00000000000000000003.acks
//
// A segment is records one after another. A record is a header of 24 bytes
// and its payload:
//
//   "QPR1"
//   kind                       1 byte: 'E' an item, 'P' an item being
//                              written, 'V' void (an item given up)
//   0 0 0
//   payload length             8 bytes, little-endian
//   payload CRC-32C            4 bytes, little-endian (0 until committed)
//   header CRC-32C             4 bytes, little-endian, of the 20 bytes before
//
// An item's payload is its header and its envelope:
//
//   sequence 42\n
//   dsn https://PUBLIC@sentry.example.com/42\n
//   uid 1000\n
//   received 1767225600123456\n        (microseconds since the epoch, UTC)
//   length 1234\n                      (the envelope's bytes)
//   \n
//   ENVELOPE                           (exactly as the sender handed it over)
//
// begin places an item's record at the end of the segment being written and
// writes its header as 'P'; the envelope goes into the record as it arrives
// (senders at once each fill a record of their own); commit rewrites the
// header as 'E' with the payload's checksum, and one fdatasync of the segment
// makes all the records of a turn durable. A writer given up marks its record
// 'V'. Segments grow by appending, not preallocated: on the disk measured, a
// sync's cost (0.2 to 7 ms, medians of 100) moved with the other writers of
// the disk far more than with its kind (an append, a write into a
// fallocate'd or a zero-filled region, a new file with its rename and
// directory sync), so what counts is how many there are: one a turn.
//
// An acknowledgement is 12 bytes: the item's sequence (8 bytes,
// little-endian) and the CRC-32C of those 8 bytes, appended to the acks file
// of the item's segment. The drain writes them as it removes items and syncs
// them once a pass; a segment other than the one being written whose items
// are all acknowledged is then deleted, with its acks file.
//
// Opening replays the segments in order. A record whose header or checksum
// does not hold, with no good item after it in its segment, is a torn tail (a
// crash while it was written or synced: its sender was never answered) and
// is passed over; one with a good item after it is named in damaged(), and
// the replay goes on past its length, or at the next good header when its
// header does not hold. Zero bytes (a record reserved and never written) are
// passed over. New records always go to a new segment.
//
// The earlier format was one file per envelope, named by its sequence number
// in twenty digits (00000000000000000042.envelope; .partial while written),
// holding "quillpost-spool 1\n" and then the item's header without its
// sequence line, and the envelope. open writes those items into the log with
// their own sequence numbers, syncs it, and then removes the files; after a
// crash between, a file whose item the log holds is only removed.
#include "cmd/quillpost-forwarder/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace forwarder {
namespace {

constexpr std::string_view kFirstLine = "quillpost-spool 1\n";  // of the earlier format
constexpr std::string_view kItemSuffix = ".envelope";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kAcksSuffix = ".acks";
constexpr std::size_t kMaxHeaderBytes = 4096;
constexpr std::string_view kMagic = "QPR1";
constexpr std::size_t kRecordHeaderBytes = 24;
constexpr std::size_t kAckBytes = 12;
constexpr char kItem = 'E';
constexpr char kBeingWritten = 'P';
constexpr char kVoid = 'V';

// CRC-32C (Castagnoli, reflected), a table of 256 entries: the project links
// no library that has one, and records of a few kilobytes need no faster one.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}();

// The CRC-32C of `bytes`, going on from `crc` (that of the bytes before).
constexpr std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0) {
  crc = ~crc;
  for (const char c : bytes)
    crc = kCrcTable[(crc ^ static_cast<unsigned char>(c)) & 0xff] ^ (crc >> 8);
  return ~crc;
}
static_assert(crc32c("123456789") == 0xE3069283u);

void putLittleEndian(char* out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t getLittleEndian(const char* in, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  }
  return value;
}

std::string recordHeader(char kind, std::uint64_t payloadBytes, std::uint32_t payloadCrc) {
  std::string header(kRecordHeaderBytes, '\0');
  header.replace(0, kMagic.size(), kMagic);
  header[4] = kind;
  putLittleEndian(header.data() + 8, payloadBytes, 8);
  putLittleEndian(header.data() + 16, payloadCrc, 4);
  putLittleEndian(header.data() + 20, crc32c(std::string_view(header).substr(0, 20)), 4);
  return header;
}

struct RecordHeader {
  char kind = 0;
  std::uint64_t payloadBytes = 0;
  std::uint32_t payloadCrc = 0;
};

// The header at the start of `bytes`, when its magic and checksum hold.
std::optional<RecordHeader> readRecordHeader(std::string_view bytes) {
  if (bytes.size() < kRecordHeaderBytes || !bytes.starts_with(kMagic) ||
      getLittleEndian(bytes.data() + 20, 4) != crc32c(bytes.substr(0, 20))) {
    return std::nullopt;
  }
  return RecordHeader{
      .kind = bytes[4],
      .payloadBytes = getLittleEndian(bytes.data() + 8, 8),
      .payloadCrc = static_cast<std::uint32_t>(getLittleEndian(bytes.data() + 16, 4))};
}

std::string ackOf(std::uint64_t sequence) {
  std::string ack(kAckBytes, '\0');
  putLittleEndian(ack.data(), sequence, 8);
  putLittleEndian(ack.data() + 8, crc32c(std::string_view(ack).substr(0, 8)), 4);
  return ack;
}

base::Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::fileFailure("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

base::Result<void> writeAllAt(int fd, std::string_view bytes, std::uint64_t offset,
                              const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::fileFailure("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

// Reads `size` bytes at `offset` into `out`; returns how many there were
// before the end of the file. Fails with "read PATH: ERROR".
base::Result<std::size_t> readAt(int fd, char* out, std::size_t size, std::uint64_t offset,
                                 const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(base::fileFailure("read", path, errno));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// The whole file at `path`. Fails with "open PATH: ERROR" or "read PATH: ERROR".
base::Result<std::string> readWhole(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(base::fileFailure("open", path, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0)
    return std::unexpected(base::fileFailure("read", path, errno));
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  base::Result<std::size_t> got = readAt(fd.get(), bytes.data(), bytes.size(), 0, path);
  if (!got) return std::unexpected(got.error());
  bytes.resize(*got);
  return bytes;
}

// The path of the file numbered `number` in `directory`: the number in
// twenty digits, so that names sort in its order, then `suffix`.
std::string numberedPath(const std::string& directory, std::uint64_t number,
                         std::string_view suffix) {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(number));
  return directory + "/" + name + std::string(suffix);
}

// The number a file name holds, for names of `suffix`.
std::optional<std::uint64_t> numberOf(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix) || name.size() != 20 + suffix.size()) return std::nullopt;
  return base::parseWholeNumber(name.substr(0, 20), UINT64_MAX);
}

std::string itemHeaderOf(const SpoolItem& item) {
  std::string header = "sequence " + std::to_string(item.sequence) + "\n";
  header += "dsn " + item.dsn + "\n";
  header += "uid " + std::to_string(item.senderUid) + "\n";
  header += "received " + std::to_string(absl::ToUnixMicros(item.received)) + "\n";
  header += "length " + std::to_string(item.envelopeBytes) + "\n\n";
  return header;
}

// The item whose header `text` starts with, and the header's size. Its
// sequence comes from a "sequence" line, else from `sequence`.
std::optional<std::pair<SpoolItem, std::size_t>> readItemHeader(
    std::string_view text, std::optional<std::uint64_t> sequence) {
  const std::size_t end = text.find("\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  SpoolItem item;
  std::string_view lines = text.substr(0, end + 1);
  bool haveSequence = false, haveDsn = false, haveUid = false, haveReceived = false,
       haveLength = false;
  if (sequence) {
    item.sequence = *sequence;
    haveSequence = true;
  }
  while (!lines.empty()) {
    const std::size_t lineEnd = lines.find('\n');
    const std::string_view line = lines.substr(0, lineEnd);
    lines.remove_prefix(lineEnd + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (key == "sequence" && !sequence) {
      const auto number = base::parseWholeNumber(value, UINT64_MAX);
      if (!number) return std::nullopt;
      item.sequence = *number;
      haveSequence = true;
    } else if (key == "dsn") {
      item.dsn = std::string(value);
      haveDsn = !value.empty();
    } else if (key == "uid") {
      const auto uid = base::parseWholeNumber(value, UINT32_MAX);
      if (!uid) return std::nullopt;
      item.senderUid = static_cast<unsigned>(*uid);
      haveUid = true;
    } else if (key == "received") {
      const auto micros = base::parseWholeNumber(value, INT64_MAX);
      if (!micros) return std::nullopt;
      item.received = absl::FromUnixMicros(static_cast<std::int64_t>(*micros));
      haveReceived = true;
    } else if (key == "length") {
      const auto length = base::parseWholeNumber(value, UINT32_MAX);
      if (!length) return std::nullopt;
      item.envelopeBytes = *length;
      haveLength = true;
    }
  }
  if (!(haveSequence && haveDsn && haveUid && haveReceived && haveLength)) return std::nullopt;
  return std::make_pair(std::move(item), end + 2);
}

// An item of the earlier format, and where its envelope starts in its file.
// Fails with "open PATH: ERROR" or "read PATH: damaged".
base::Result<std::pair<SpoolItem, std::size_t>> loadOldItem(const std::string& path,
                                                            std::uint64_t sequence) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(base::fileFailure("open", path, errno));
  char buffer[kMaxHeaderBytes];
  const base::Result<std::size_t> got = readAt(fd.get(), buffer, sizeof buffer, 0, path);
  const std::string_view text(buffer, got ? *got : 0);
  struct stat status {};
  if (!text.starts_with(kFirstLine) || ::fstat(fd.get(), &status) != 0) {
    return std::unexpected(base::Failure("read " + path + ": damaged"));
  }
  auto header = readItemHeader(text.substr(kFirstLine.size()), sequence);
  if (!header || static_cast<std::uint64_t>(status.st_size) !=
                     kFirstLine.size() + header->second + header->first.envelopeBytes) {
    return std::unexpected(base::Failure("read " + path + ": damaged"));
  }
  header->second += kFirstLine.size();
  return std::move(*header);
}

// The names in `directory`. Fails with "open DIRECTORY: ERROR".
base::Result<std::vector<std::string>> namesIn(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return std::unexpected(base::fileFailure("open", directory, errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// An item found in a segment.
struct LogItem {
  SpoolItem item;
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  std::uint64_t payloadBytes = 0;
};

// Where the next good record header starts in `data` from `from` on, or npos.
std::size_t nextRecord(std::string_view data, std::size_t from) {
  for (;;) {
    const std::size_t at = data.find(kMagic, from);
    if (at == std::string_view::npos) return at;
    if (readRecordHeader(data.substr(at))) return at;
    from = at + 1;
  }
}

// The items of the segment `data` (the file `path`, number `segment`), and
// what is damaged in it, named in `damaged`.
std::vector<LogItem> replaySegment(std::string_view data, std::uint64_t segment,
                                   const std::string& path, std::vector<std::string>& damaged) {
  std::vector<LogItem> items;
  // Bytes not understood: damaged if a good item follows, else a torn tail.
  std::optional<std::pair<std::size_t, std::size_t>> doubtful;
  const auto doubt = [&](std::size_t from, std::size_t to) {
    if (doubtful) {
      doubtful->second = to;
    } else {
      doubtful.emplace(from, to);
    }
  };
  std::size_t at = 0;
  while (at < data.size()) {
    const std::optional<RecordHeader> header = readRecordHeader(data.substr(at));
    if (header && header->payloadBytes > data.size() - at - kRecordHeaderBytes) {
      // Cut short by the end: the last record, whose bytes are a sender's and
      // are not searched for records.
      doubt(at, data.size());
      break;
    }
    if (!header) {
      const std::size_t next = nextRecord(data, at + 1);
      const std::size_t end = next == std::string_view::npos ? data.size() : next;
      if (data.substr(at, end - at).find_first_not_of('\0') != std::string_view::npos) {
        doubt(at, end);
      }
      at = end;
      continue;
    }
    const std::size_t end = at + kRecordHeaderBytes + header->payloadBytes;
    const std::string_view payload = data.substr(at + kRecordHeaderBytes, header->payloadBytes);
    if (header->kind == kBeingWritten || header->kind == kVoid) {
      at = end;  // never answered, or given up
      continue;
    }
    const auto item = header->kind == kItem && crc32c(payload) == header->payloadCrc
                          ? readItemHeader(payload, std::nullopt)
                          : std::nullopt;
    if (!item || item->second + item->first.envelopeBytes != payload.size()) {
      doubt(at, end);
      at = end;
      continue;
    }
    if (doubtful) {
      damaged.push_back(path + ": " + std::to_string(doubtful->second - doubtful->first) +
                        " bytes at byte " + std::to_string(doubtful->first));
      doubtful.reset();
    }
    items.push_back({.item = item->first,
                     .segment = segment,
                     .offset = at,
                     .payloadBytes = header->payloadBytes});
    at = end;
  }
  return items;
}

// The sequences that `acks` (an acks file's bytes) acknowledges. A short or
// damaged acknowledgement is passed over; its item is sent again.
std::set<std::uint64_t> readAcks(std::string_view acks) {
  std::set<std::uint64_t> sequences;
  std::size_t at = 0;
  while (at + kAckBytes <= acks.size()) {
    const std::string_view ack = acks.substr(at, kAckBytes);
    if (getLittleEndian(ack.data() + 8, 4) == crc32c(ack.substr(0, 8))) {
      sequences.insert(getLittleEndian(ack.data(), 8));
      at += kAckBytes;
    } else {
      ++at;
    }
  }
  return sequences;
}

// What a spool's directory holds.
struct Contents {
  std::vector<LogItem> items;  // not acknowledged, by sequence
  std::set<std::uint64_t> segments;
  std::vector<std::string> strayAcks;                       // acks files without their segment
  std::vector<std::pair<std::string, SpoolItem>> oldFiles;  // items of the earlier format
  std::vector<std::string> oldFilesTaken;                   // old files whose items the log holds
  std::vector<std::string> partials;
  std::vector<std::string> damaged;
  std::uint64_t lastSequence = 0;
  std::uint64_t lastSegment = 0;
};

// Reads the spool in `directory`, changing nothing. Fails with "open
// DIRECTORY: ERROR", "open PATH: ERROR" or "read PATH: ERROR".
base::Result<Contents> readContents(const std::string& directory) {
  base::Result<std::vector<std::string>> names = namesIn(directory);
  if (!names) return std::unexpected(names.error());
  Contents contents;
  std::set<std::uint64_t> acksFiles;
  for (const std::string& name : *names) {
    if (const auto segment = numberOf(name, kLogSuffix)) contents.segments.insert(*segment);
    if (const auto segment = numberOf(name, kAcksSuffix)) acksFiles.insert(*segment);
  }
  std::map<std::uint64_t, LogItem> bySequence;
  for (const std::uint64_t segment : contents.segments) {
    const std::string path = numberedPath(directory, segment, kLogSuffix);
    base::Result<std::string> data = readWhole(path);
    if (!data) return std::unexpected(data.error());
    std::set<std::uint64_t> acked;
    if (acksFiles.contains(segment)) {
      base::Result<std::string> acks = readWhole(numberedPath(directory, segment, kAcksSuffix));
      if (!acks) return std::unexpected(acks.error());
      acked = readAcks(*acks);
    }
    for (LogItem& found : replaySegment(*data, segment, path, contents.damaged)) {
      contents.lastSequence = std::max(contents.lastSequence, found.item.sequence);
      if (acked.contains(found.item.sequence)) continue;
      bySequence.try_emplace(found.item.sequence, std::move(found));
    }
    contents.lastSegment = segment;
  }
  for (const std::uint64_t segment : acksFiles) {
    if (contents.segments.contains(segment)) continue;
    contents.strayAcks.push_back(numberedPath(directory, segment, kAcksSuffix));
  }
  for (const std::string& name : *names) {
    const std::string path = directory + "/" + name;
    if (const auto partial = numberOf(name, kPartialSuffix)) {
      contents.partials.push_back(path);
      contents.lastSequence = std::max(contents.lastSequence, *partial);
      continue;
    }
    const auto sequence = numberOf(name, kItemSuffix);
    if (!sequence) continue;
    contents.lastSequence = std::max(contents.lastSequence, *sequence);
    if (bySequence.contains(*sequence)) {
      contents.oldFilesTaken.push_back(path);
      continue;
    }
    base::Result<std::pair<SpoolItem, std::size_t>> old = loadOldItem(path, *sequence);
    if (!old) {
      contents.damaged.push_back(path);
      continue;
    }
    contents.oldFiles.emplace_back(path, std::move(old->first));
  }
  for (auto& [sequence, found] : bySequence) contents.items.push_back(std::move(found));
  return contents;
}

}  // namespace

Spool::Writer::Writer(Writer&& other) noexcept
    : item_(std::move(other.item_)),
      segment_(other.segment_),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      offset_(other.offset_),
      payloadOffset_(other.payloadOffset_),
      payloadBytes_(other.payloadBytes_),
      crc_(other.crc_),
      written_(other.written_),
      spool_(std::exchange(other.spool_, nullptr)) {}

Spool::Writer::~Writer() {
  if (spool_ != nullptr) spool_->abandon(*this);
}

base::Result<void> Spool::Writer::write(std::string_view bytes) {
  if (written_ + bytes.size() > item_.envelopeBytes) {
    return std::unexpected(base::Failure("write " + path_ + ": more than the " +
                                         std::to_string(item_.envelopeBytes) + " bytes announced"));
  }
  if (base::Result<void> done = writeAllAt(fd_->get(), bytes, payloadOffset_ + written_, path_);
      !done) {
    failed_ = true;
    return done;
  }
  crc_ = crc32c(bytes, crc_);
  written_ += bytes.size();
  return {};
}

Spool::Spool(std::string directory, base::UniqueFd directoryFd, SpoolLimits limits,
             base::Clock clock)
    : directory_(std::move(directory)),
      directoryFd_(std::move(directoryFd)),
      limits_(limits),
      clock_(std::move(clock)) {}

Spool::~Spool() = default;

base::Result<std::unique_ptr<Spool>> Spool::open(std::string directory, SpoolLimits limits,
                                                 base::Clock clock) {
  base::UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directoryFd) return std::unexpected(base::fileFailure("open", directory, errno));
  base::Result<Contents> contents = readContents(directory);
  if (!contents) return std::unexpected(contents.error());
  std::unique_ptr<Spool> spool(
      new Spool(directory, std::move(directoryFd), limits, std::move(clock)));
  for (const std::string& path : contents->partials) ::unlink(path.c_str());
  for (const std::string& path : contents->strayAcks) ::unlink(path.c_str());
  spool->damaged_ = std::move(contents->damaged);
  spool->nextSequence_ = contents->lastSequence + 1;
  spool->nextSegment_ = contents->lastSegment + 1;
  for (const LogItem& found : contents->items) {
    ++spool->segments_[found.segment].live;
    spool->heldBytes_ += found.item.envelopeBytes;
    spool->items_.emplace(found.item.sequence, Located{.item = found.item,
                                                       .segment = found.segment,
                                                       .offset = found.offset,
                                                       .payloadBytes = found.payloadBytes});
  }
  // Segments left with nothing to send (a crash before their deletion) go.
  for (const std::uint64_t segment : contents->segments) {
    const auto kept = spool->segments_.find(segment);
    const std::string path = spool->pathOf(segment, kLogSuffix);
    if (kept == spool->segments_.end()) {
      ::unlink(path.c_str());
      ::unlink(spool->pathOf(segment, kAcksSuffix).c_str());
      continue;
    }
    kept->second.log =
        std::make_shared<base::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!*kept->second.log) return std::unexpected(base::fileFailure("open", path, errno));
  }
  if (!contents->oldFiles.empty()) {
    if (base::Result<void> taken = spool->takeOver(contents->oldFiles); !taken) {
      return std::unexpected(taken.error());
    }
  }
  for (const std::string& path : contents->oldFilesTaken) ::unlink(path.c_str());
  return spool;
}

base::Result<void> Spool::takeOver(const std::vector<std::pair<std::string, SpoolItem>>& files) {
  // open's alone: no other thread knows the spool yet.
  std::lock_guard lock(mutex_);
  std::vector<Located> taken;
  for (const auto& [path, item] : files) {
    if (writingSegment_ == 0 || segments_[writingSegment_].end >= limits_.segmentBytes) {
      if (base::Result<void> made = beginSegment(); !made) return made;
    }
    base::Result<std::string> file = readWhole(path);
    if (!file) return std::unexpected(file.error());
    std::string payload = itemHeaderOf(item);
    const std::size_t envelopeStart = file->size() - item.envelopeBytes;
    payload.append(*file, envelopeStart);
    file = std::string();
    Segment& segment = segments_[writingSegment_];
    const std::string logPath = pathOf(writingSegment_, kLogSuffix);
    const std::string header = recordHeader(kItem, payload.size(), crc32c(payload));
    if (base::Result<void> written =
            writeAllAt(segment.log->get(), header + payload, segment.end, logPath);
        !written) {
      return written;
    }
    taken.push_back(Located{.item = item,
                            .segment = writingSegment_,
                            .offset = segment.end,
                            .payloadBytes = payload.size()});
    segment.end += header.size() + payload.size();
  }
  std::set<std::uint64_t> synced;
  for (const Located& located : taken) {
    if (!synced.insert(located.segment).second) continue;
    if (::fdatasync(segments_[located.segment].log->get()) != 0) {
      return std::unexpected(
          base::fileFailure("fdatasync", pathOf(located.segment, kLogSuffix), errno));
    }
  }
  for (const Located& located : taken) {
    ++segments_[located.segment].live;
    heldBytes_ += located.item.envelopeBytes;
    items_.emplace(located.item.sequence, located);
  }
  for (const auto& [path, item] : files) ::unlink(path.c_str());
  // Not synced: a file whose removal is lost is found in the log, and only
  // removed then.
  return {};
}

base::Result<std::vector<SpoolItem>> Spool::scan(const std::string& directory) {
  base::Result<Contents> contents = readContents(directory);
  if (!contents) return std::unexpected(contents.error());
  std::vector<SpoolItem> items;
  for (const LogItem& found : contents->items) items.push_back(found.item);
  for (const auto& [path, item] : contents->oldFiles) items.push_back(item);
  std::sort(items.begin(), items.end(),
            [](const SpoolItem& a, const SpoolItem& b) { return a.sequence < b.sequence; });
  return items;
}

std::string Spool::pathOf(std::uint64_t segment, std::string_view suffix) const {
  return numberedPath(directory_, segment, suffix);
}

void Spool::abandon(const Writer& writer) {
  if (writer.fd_) {
    // A failure leaves the record 'P' (or unwritten), which a replay passes
    // over as well.
    static_cast<void>(writeAllAt(writer.fd_->get(), recordHeader(kVoid, writer.payloadBytes_, 0),
                                 writer.offset_, writer.path_));
  }
  std::lock_guard lock(mutex_);
  heldBytes_ -= std::min(heldBytes_, writer.item_.envelopeBytes);
  if (const auto segment = segments_.find(writer.segment_); segment != segments_.end()) {
    --segment->second.writing;
    segment->second.storageFailed = segment->second.storageFailed || writer.failed_;
  }
}

base::Result<void> Spool::beginSegment() {
  const std::uint64_t number = nextSegment_;
  const std::string path = pathOf(number, kLogSuffix);
  auto fd = std::make_shared<base::UniqueFd>(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!*fd) return std::unexpected(base::fileFailure("open", path, errno));
  if (::fsync(directoryFd_.get()) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(base::fileFailure("fsync", directory_, error));
  }
  ++nextSegment_;
  Segment& segment = segments_[number];
  segment.log = std::move(fd);
  writingSegment_ = number;
  return {};
}

base::Result<Spool::Writer> Spool::begin(const std::string& dsn, unsigned senderUid,
                                         std::uint64_t envelopeBytes) {
  Writer writer;
  writer.item_.dsn = dsn;
  writer.item_.senderUid = senderUid;
  writer.item_.received = clock_();
  writer.item_.envelopeBytes = envelopeBytes;
  std::string start;
  {
    std::lock_guard lock(mutex_);
    if (heldBytes_ + envelopeBytes > limits_.maxBytes) {
      return std::unexpected(base::Failure("spool full: " + std::to_string(heldBytes_) +
                                           " bytes held, " + std::to_string(envelopeBytes) +
                                           " more would pass the bound of " +
                                           std::to_string(limits_.maxBytes)));
    }
    if (writingSegment_ == 0 || segments_[writingSegment_].end >= limits_.segmentBytes) {
      if (base::Result<void> made = beginSegment(); !made) return std::unexpected(made.error());
    }
    heldBytes_ += envelopeBytes;
    writer.item_.sequence = nextSequence_++;
    const std::string itemHeader = itemHeaderOf(writer.item_);
    Segment& segment = segments_[writingSegment_];
    writer.segment_ = writingSegment_;
    writer.fd_ = segment.log;
    writer.offset_ = segment.end;
    writer.payloadBytes_ = itemHeader.size() + envelopeBytes;
    writer.payloadOffset_ = writer.offset_ + kRecordHeaderBytes + itemHeader.size();
    writer.crc_ = crc32c(itemHeader);
    segment.end += kRecordHeaderBytes + writer.payloadBytes_;
    ++segment.writing;
    writer.spool_ = this;
    start = recordHeader(kBeingWritten, writer.payloadBytes_, 0) + itemHeader;
  }
  writer.path_ = pathOf(writer.segment_, kLogSuffix);
  if (base::Result<void> written =
          writeAllAt(writer.fd_->get(), start, writer.offset_, writer.path_);
      !written) {
    writer.failed_ = true;
    return std::unexpected(written.error());  // the writer voids its record
  }
  return writer;
}

base::Result<void> Spool::commit(Writer writer) {
  std::vector<Writer> one;
  one.push_back(std::move(writer));
  return std::move(commitAll(std::move(one)).front());
}

std::vector<base::Result<void>> Spool::commitAll(std::vector<Writer> writers) {
  std::vector<base::Result<void>> outcomes(writers.size());
  std::vector<std::size_t> completed;
  for (std::size_t i = 0; i < writers.size(); ++i) {
    Writer& writer = writers[i];
    if (writer.written_ != writer.item_.envelopeBytes) {
      outcomes[i] = std::unexpected(
          base::Failure("commit: only " + std::to_string(writer.written_) + " of the " +
                        std::to_string(writer.item_.envelopeBytes) + " bytes announced"));
      continue;
    }
    const std::string header = recordHeader(kItem, writer.payloadBytes_, writer.crc_);
    if (base::Result<void> written =
            writeAllAt(writer.fd_->get(), header, writer.offset_, writer.path_);
        !written) {
      outcomes[i] = std::unexpected(written.error());
      continue;
    }
    completed.push_back(i);
  }
  // One fdatasync per segment: all of a turn's records are in one, unless a
  // new segment was begun during the turn.
  std::map<std::uint64_t, base::Result<void>> synced;
  for (const std::size_t i : completed) {
    const Writer& writer = writers[i];
    if (synced.contains(writer.segment_)) continue;
    synced[writer.segment_] =
        ::fdatasync(writer.fd_->get()) == 0
            ? base::Result<void>()
            : std::unexpected(base::fileFailure("fdatasync", writer.path_, errno));
  }
  bool added = false;
  {
    std::lock_guard lock(mutex_);
    for (const std::size_t i : completed) {
      Writer& writer = writers[i];
      if (const base::Result<void>& sync = synced[writer.segment_]; !sync) {
        outcomes[i] = std::unexpected(sync.error());  // the writer voids its record
        continue;
      }
      Segment& segment = segments_[writer.segment_];
      --segment.writing;
      ++segment.live;
      writer.spool_ = nullptr;  // the room stays held, by the item now
      items_.emplace(writer.item_.sequence, Located{.item = writer.item_,
                                                    .segment = writer.segment_,
                                                    .offset = writer.offset_,
                                                    .payloadBytes = writer.payloadBytes_});
      added = true;
    }
    if (added) ++version_;
  }
  if (added) changed_.notify_all();
  return outcomes;
}

std::vector<SpoolItem> Spool::items() const {
  std::lock_guard lock(mutex_);
  std::vector<SpoolItem> out;
  out.reserve(items_.size());
  for (const auto& [sequence, located] : items_) out.push_back(located.item);
  return out;
}

SpoolSummary Spool::summary() const {
  std::lock_guard lock(mutex_);
  SpoolSummary summary;
  summary.depth = items_.size();
  for (const auto& [sequence, located] : items_) {
    summary.bytes += located.item.envelopeBytes;
    if (!summary.oldest || located.item.received < *summary.oldest) {
      summary.oldest = located.item.received;
    }
  }
  return summary;
}

base::Result<std::string> Spool::readEnvelope(const SpoolItem& item) const {
  std::shared_ptr<base::UniqueFd> fd;
  Located where;
  {
    std::lock_guard lock(mutex_);
    const auto found = items_.find(item.sequence);
    if (found == items_.end()) {
      return std::unexpected(
          base::Failure("read " + directory_ + ": no item " + std::to_string(item.sequence)));
    }
    where = found->second;
    fd = segments_.at(where.segment).log;
  }
  const std::string path = pathOf(where.segment, kLogSuffix);
  const base::Failure damaged("read " + path + ": damaged");
  std::string bytes(kRecordHeaderBytes + where.payloadBytes, '\0');
  const base::Result<std::size_t> got =
      readAt(fd->get(), bytes.data(), bytes.size(), where.offset, path);
  if (!got) return std::unexpected(got.error());
  if (*got != bytes.size()) return std::unexpected(damaged);
  const std::optional<RecordHeader> header = readRecordHeader(bytes);
  const std::string_view payload = std::string_view(bytes).substr(kRecordHeaderBytes);
  if (!header || header->kind != kItem || header->payloadBytes != where.payloadBytes ||
      header->payloadCrc != crc32c(payload)) {
    return std::unexpected(damaged);
  }
  const auto itemHeader = readItemHeader(payload, std::nullopt);
  if (!itemHeader || itemHeader->first.sequence != item.sequence) return std::unexpected(damaged);
  bytes.erase(0, kRecordHeaderBytes + itemHeader->second);
  return bytes;
}

base::Result<void> Spool::remove(const SpoolItem& item, bool sync) {
  std::optional<base::Failure> lost;
  {
    std::lock_guard lock(mutex_);
    const auto found = items_.find(item.sequence);
    if (found != items_.end()) {
      Segment& segment = segments_[found->second.segment];
      const std::string path = pathOf(found->second.segment, kAcksSuffix);
      if (!segment.acks) {
        auto fd = std::make_shared<base::UniqueFd>(
            ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!*fd) return std::unexpected(base::fileFailure("open", path, errno));
        segment.acks = std::move(fd);
      }
      if (base::Result<void> written = writeAll(segment.acks->get(), ackOf(item.sequence), path);
          !written) {
        // A full file system, say. The item counts as removed all the same,
        // so that its segment goes once its others have and gives its room
        // back; a crash before then sends it again, with its event ID, which
        // the service takes once. The first such failure of a segment is
        // told.
        if (!segment.acksLost) lost = written.error();
        segment.acksLost = segment.storageFailed = true;
      } else {
        segment.acksUnsynced = true;
      }
      --segment.live;
      heldBytes_ -= std::min(heldBytes_, found->second.item.envelopeBytes);
      items_.erase(found);
    }
  }
  base::Result<void> synced = sync ? syncRemovals() : base::Result<void>();
  if (lost) return std::unexpected(*lost);
  return synced;
}

base::Result<void> Spool::syncRemovals() {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<base::UniqueFd>>> unsynced;
  {
    std::lock_guard lock(mutex_);
    for (auto& [number, segment] : segments_) {
      if (!segment.acksUnsynced) continue;
      unsynced.emplace_back(number, segment.acks);
      segment.acksUnsynced = false;
    }
  }
  base::Result<void> outcome;
  for (const auto& [number, fd] : unsynced) {
    if (::fdatasync(fd->get()) == 0) continue;
    const int error = errno;
    if (outcome)
      outcome = std::unexpected(base::fileFailure("fdatasync", pathOf(number, kAcksSuffix), error));
    std::lock_guard lock(mutex_);
    if (const auto segment = segments_.find(number); segment != segments_.end()) {
      segment->second.acksUnsynced = true;
    }
  }
  std::vector<std::uint64_t> done;
  {
    std::lock_guard lock(mutex_);
    for (auto segment = segments_.begin(); segment != segments_.end();) {
      if ((segment->first != writingSegment_ || segment->second.storageFailed) &&
          segment->second.live == 0 && segment->second.writing == 0) {
        done.push_back(segment->first);
        if (segment->first == writingSegment_) writingSegment_ = 0;  // the next begins anew
        segment = segments_.erase(segment);
      } else {
        ++segment;
      }
    }
  }
  // Not synced: a deletion lost to a power loss brings back a segment whose
  // acknowledgements were synced above (or its items are sent again).
  for (const std::uint64_t number : done) {
    ::unlink(pathOf(number, kLogSuffix).c_str());
    ::unlink(pathOf(number, kAcksSuffix).c_str());
  }
  return outcome;
}

std::uint64_t Spool::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

std::uint64_t Spool::waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return version_ != seen || woken_; });
  woken_ = false;
  return version_;
}

void Spool::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

}  // namespace forwarder
