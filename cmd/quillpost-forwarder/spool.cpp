// A spool file, one per envelope, named by its sequence number in twenty
// digits so that names sort in the order of arrival:
//
//   00000000000000000042.envelope
//
//   quillpost-spool 1\n
//   dsn https://PUBLIC@sentry.example.com/42\n
//   uid 1000\n
//   received 1767225600123456\n        (microseconds since the epoch, UTC)
//   length 1234\n                      (the envelope's bytes)
//   \n
//   ENVELOPE                           (exactly as the sender handed it over)
//
// It is written as 00000000000000000042.partial, synced, renamed and the
// directory synced: a crash leaves either no item or a whole one, and the
// .partial files it leaves are removed when the spool is opened again. The
// files are the forwarder's alone (mode 0600): they hold DSN keys and mail.
#include "cmd/quillpost-forwarder/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace forwarder {
namespace {

constexpr std::string_view kFirstLine = "quillpost-spool 1\n";
constexpr std::string_view kItemSuffix = ".envelope";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::size_t kMaxHeaderBytes = 4096;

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

// The sequence number a file name holds, for names of `suffix`.
std::optional<std::uint64_t> sequenceOf(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix) || name.size() != 20 + suffix.size()) return std::nullopt;
  return base::parseWholeNumber(name.substr(0, 20), UINT64_MAX);
}

std::string headerOf(const SpoolItem& item) {
  std::string header(kFirstLine);
  header += "dsn " + item.dsn + "\n";
  header += "uid " + std::to_string(item.senderUid) + "\n";
  header += "received " + std::to_string(absl::ToUnixMicros(item.received)) + "\n";
  header += "length " + std::to_string(item.envelopeBytes) + "\n\n";
  return header;
}

// Reads the header of the file `fd`; returns the item and the header's size.
std::optional<std::pair<SpoolItem, std::size_t>> readHeader(int fd, std::uint64_t sequence) {
  char buffer[kMaxHeaderBytes];
  ssize_t got;
  do {
    got = ::pread(fd, buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  const std::size_t end = text.find("\n\n");
  if (!text.starts_with(kFirstLine) || end == std::string_view::npos) return std::nullopt;
  SpoolItem item;
  item.sequence = sequence;
  std::string_view lines = text.substr(kFirstLine.size(), end + 1 - kFirstLine.size());
  bool haveDsn = false, haveUid = false, haveReceived = false, haveLength = false;
  while (!lines.empty()) {
    const std::size_t lineEnd = lines.find('\n');
    const std::string_view line = lines.substr(0, lineEnd);
    lines.remove_prefix(lineEnd + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (key == "dsn") {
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
  if (!(haveDsn && haveUid && haveReceived && haveLength)) return std::nullopt;
  return std::make_pair(std::move(item), end + 2);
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

base::Result<SpoolItem> loadItem(const std::string& path, std::uint64_t sequence) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(base::fileFailure("open", path, errno));
  struct stat status {};
  const auto header = readHeader(fd.get(), sequence);
  if (!header || ::fstat(fd.get(), &status) != 0 ||
      static_cast<std::uint64_t>(status.st_size) != header->second + header->first.envelopeBytes) {
    return std::unexpected(base::Failure("read " + path + ": damaged"));
  }
  return header->first;
}

}  // namespace

Spool::Writer::Writer(Writer&& other) noexcept
    : item_(std::move(other.item_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      written_(other.written_),
      spool_(std::exchange(other.spool_, nullptr)) {}

Spool::Writer::~Writer() {
  if (spool_ != nullptr) {
    ::unlink(path_.c_str());
    spool_->release(item_.envelopeBytes);
  }
}

base::Result<void> Spool::Writer::write(std::string_view bytes) {
  if (written_ + bytes.size() > item_.envelopeBytes) {
    return std::unexpected(base::Failure("write " + path_ + ": more than the " +
                                         std::to_string(item_.envelopeBytes) + " bytes announced"));
  }
  if (base::Result<void> done = writeAll(fd_.get(), bytes, path_); !done) return done;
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
  base::Result<std::vector<std::string>> names = namesIn(directory);
  if (!names) return std::unexpected(names.error());
  std::unique_ptr<Spool> spool(
      new Spool(directory, std::move(directoryFd), limits, std::move(clock)));
  for (const std::string& name : *names) {
    const std::string path = directory + "/" + name;
    if (const auto partial = sequenceOf(name, kPartialSuffix)) {
      ::unlink(path.c_str());
      spool->nextSequence_ = std::max(spool->nextSequence_, *partial + 1);
      continue;
    }
    const auto sequence = sequenceOf(name, kItemSuffix);
    if (!sequence) continue;
    spool->nextSequence_ = std::max(spool->nextSequence_, *sequence + 1);
    base::Result<SpoolItem> item = loadItem(path, *sequence);
    if (!item) {
      spool->damaged_.push_back(path);
      continue;
    }
    spool->heldBytes_ += item->envelopeBytes;
    spool->items_.emplace(*sequence, std::move(*item));
  }
  return spool;
}

base::Result<std::vector<SpoolItem>> Spool::scan(const std::string& directory) {
  base::Result<std::vector<std::string>> names = namesIn(directory);
  if (!names) return std::unexpected(names.error());
  std::vector<SpoolItem> items;
  for (const std::string& name : *names) {
    const auto sequence = sequenceOf(name, kItemSuffix);
    if (!sequence) continue;
    if (base::Result<SpoolItem> item = loadItem(directory + "/" + name, *sequence)) {
      items.push_back(std::move(*item));
    }
  }
  return items;
}

std::string Spool::pathOf(std::uint64_t sequence, bool temporary) const {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(sequence));
  return directory_ + "/" + name + std::string(temporary ? kPartialSuffix : kItemSuffix);
}

void Spool::release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  heldBytes_ -= std::min(heldBytes_, bytes);
}

base::Result<Spool::Writer> Spool::begin(const std::string& dsn, unsigned senderUid,
                                         std::uint64_t envelopeBytes) {
  Writer writer;
  {
    std::lock_guard lock(mutex_);
    if (heldBytes_ + envelopeBytes > limits_.maxBytes) {
      return std::unexpected(base::Failure("spool full: " + std::to_string(heldBytes_) +
                                           " bytes held, " + std::to_string(envelopeBytes) +
                                           " more would pass the bound of " +
                                           std::to_string(limits_.maxBytes)));
    }
    heldBytes_ += envelopeBytes;
    writer.item_.sequence = nextSequence_++;
  }
  writer.spool_ = this;
  writer.item_.dsn = dsn;
  writer.item_.senderUid = senderUid;
  writer.item_.received = clock_();
  writer.item_.envelopeBytes = envelopeBytes;
  writer.path_ = pathOf(writer.item_.sequence, true);
  writer.fd_.reset(
      ::open(writer.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!writer.fd_) {
    const int err = errno;
    writer.spool_ = nullptr;
    release(envelopeBytes);
    return std::unexpected(base::fileFailure("open", writer.path_, err));
  }
  if (base::Result<void> header = writeAll(writer.fd_.get(), headerOf(writer.item_), writer.path_);
      !header) {
    return std::unexpected(header.error());  // the writer removes its file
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
  std::vector<std::size_t> renamed;
  for (std::size_t i = 0; i < writers.size(); ++i) {
    Writer& writer = writers[i];
    if (writer.written_ != writer.item_.envelopeBytes) {
      outcomes[i] = std::unexpected(
          base::Failure("commit: only " + std::to_string(writer.written_) + " of the " +
                        std::to_string(writer.item_.envelopeBytes) + " bytes announced"));
      continue;
    }
    if (::fsync(writer.fd_.get()) != 0) {
      outcomes[i] = std::unexpected(base::fileFailure("fsync", writer.path_, errno));
      continue;
    }
    writer.fd_.reset();
    const std::string finalPath = pathOf(writer.item_.sequence, false);
    if (::rename(writer.path_.c_str(), finalPath.c_str()) != 0) {
      outcomes[i] = std::unexpected(base::fileFailure("rename", writer.path_, errno));
      continue;
    }
    // From here the writer removes the final file if the item fails.
    writer.path_ = finalPath;
    renamed.push_back(i);
  }
  if (renamed.empty()) return outcomes;
  if (::fsync(directoryFd_.get()) != 0) {
    // Renamed but not known to be durable: taken back, so that the senders
    // keep their envelopes.
    const base::Failure failure = base::fileFailure("fsync", directory_, errno);
    for (std::size_t i : renamed) outcomes[i] = std::unexpected(failure);
    return outcomes;
  }
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i : renamed) {
      writers[i].spool_ = nullptr;  // the room stays held, by the item now
      items_.emplace(writers[i].item_.sequence, writers[i].item_);
    }
    ++version_;
  }
  changed_.notify_all();
  return outcomes;
}

std::vector<SpoolItem> Spool::items() const {
  std::lock_guard lock(mutex_);
  std::vector<SpoolItem> out;
  out.reserve(items_.size());
  for (const auto& [sequence, item] : items_) out.push_back(item);
  return out;
}

SpoolSummary Spool::summary() const {
  std::lock_guard lock(mutex_);
  SpoolSummary summary;
  summary.depth = items_.size();
  for (const auto& [sequence, item] : items_) {
    summary.bytes += item.envelopeBytes;
    if (!summary.oldest || item.received < *summary.oldest) summary.oldest = item.received;
  }
  return summary;
}

base::Result<std::string> Spool::readEnvelope(const SpoolItem& item) const {
  const std::string path = pathOf(item.sequence, false);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(base::fileFailure("open", path, errno));
  const auto header = readHeader(fd.get(), item.sequence);
  if (!header) return std::unexpected(base::Failure("read " + path + ": damaged"));
  std::string envelope(item.envelopeBytes, '\0');
  std::size_t done = 0;
  while (done < envelope.size()) {
    const ssize_t got = ::pread(fd.get(), envelope.data() + done, envelope.size() - done,
                                static_cast<off_t>(header->second + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(base::fileFailure("read", path, errno));
    if (got == 0) return std::unexpected(base::Failure("read " + path + ": damaged"));
    done += static_cast<std::size_t>(got);
  }
  return envelope;
}

base::Result<void> Spool::remove(const SpoolItem& item, bool syncDirectory) {
  const std::string path = pathOf(item.sequence, false);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::fileFailure("unlink", path, errno));
  }
  {
    std::lock_guard lock(mutex_);
    if (items_.erase(item.sequence) > 0) heldBytes_ -= std::min(heldBytes_, item.envelopeBytes);
  }
  return syncDirectory ? this->syncDirectory() : base::Result<void>();
}

base::Result<void> Spool::syncDirectory() {
  if (::fsync(directoryFd_.get()) != 0) {
    return std::unexpected(base::fileFailure("fsync", directory_, errno));
  }
  return {};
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
