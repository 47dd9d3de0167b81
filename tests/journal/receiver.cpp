/*
 * Plays the receiving end of a local datagram socket and probes for descriptors and files left
 * behind. The constructor fills in its members as its steps succeed, and the destructor reads them
 * to see what there is to undo. receive() turns one recvmsg() call into a Datagram, and readFile()
 * gives the content behind a descriptor found in it. The two counting probes return a snapshot,
 * which is useful when taken before and after an action and compared.
 */
#include "receiver.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace journal::testing {

Receiver::Receiver() {
  char dir[] = "/tmp/quillpost-journal-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  path_ = dir_ + "/socket";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The size plus one copies the closing NUL as well. The path has 29 + 7 = 36 characters, which
  // fits well into the 108 bytes of sun_path on Linux.
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  timeval wait = {10, 0};
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) < 0) {
    close(fd);
    return;
  }
  // Set last, so ok() is true only for a socket that is bound and has its timeout.
  fd_ = fd;
}

Receiver::~Receiver() {
  if (fd_ >= 0) close(fd_);
  // The socket's name has to go first, because rmdir() removes only an empty directory.
  if (!path_.empty()) unlink(path_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

Datagram Receiver::receive() {
  Datagram datagram;
  // Larger than any datagram the default send buffer lets through.
  std::string buffer(1 << 20, '\0');
  alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
  sockaddr_un sender = {};
  iovec payload = {buffer.data(), buffer.size()};
  msghdr message = {};
  message.msg_name = &sender;
  message.msg_namelen = sizeof(sender);
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t size = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
  if (size < 0) return datagram;
  datagram.received = true;
  buffer.resize(static_cast<std::size_t>(size));
  datagram.payload = std::move(buffer);

  // The kernel has replaced msg_namelen with the real address length. An automatic address has 2 +
  // 6 = 8 bytes, which leaves senderSize 6: the zero byte and five digits.
  const std::size_t senderSize = message.msg_namelen - offsetof(sockaddr_un, sun_path);
  if (senderSize > 0 && sender.sun_path[0] == '\0') {
    datagram.sender = "@" + std::string(sender.sun_path + 1, senderSize - 1);
  } else {
    datagram.sender.assign(sender.sun_path, strnlen(sender.sun_path, senderSize));
  }

  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      datagram.fds.push_back(fd);
    }
  }
  return datagram;
}

std::string readFile(int fd) {
  std::string content;
  char chunk[1 << 16];
  off_t offset = 0;
  for (;;) {
    // pread() ignores the file position, which a passed descriptor shares with its sender and
    // which may stand at the end after writing.
    const ssize_t n = pread(fd, chunk, sizeof(chunk), offset);
    if (n <= 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return content;
}

int openDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

std::set<std::string> largeEntryFiles() {
  std::set<std::string> names;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "journal.XXXXX", 13) == 0) names.insert(entry->d_name);
  }
  closedir(dir);
  return names;
}

}  // namespace journal::testing
