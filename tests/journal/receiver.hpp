// Test stand-ins for the journal's side: a datagram socket bound at a fresh
// temporary path that records what arrives, and probes for descriptors and
// large-entry files left behind.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace journal::testing {

// One datagram as it arrived.
struct Datagram {
  bool received = false;  // false when nothing came within the wait
  std::string payload;
  std::string sender;    // the sender's address, "@" for an abstract one's zero byte
  std::vector<int> fds;  // descriptors passed with SCM_RIGHTS, now owned by the test
};

class Receiver {
 public:
  // Binds an AF_UNIX datagram socket at a new path under /tmp; check ok().
  Receiver();
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The next datagram, waiting at most 10 seconds for it.
  Datagram receive();

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// The whole content of the file behind `fd`, read from its first byte.
std::string readFile(int fd);

// The number of descriptors this process holds open.
int openDescriptorCount();

// The names in /dev/shm that large entries use ("journal.XXXXX...").
std::set<std::string> largeEntryFiles();

}  // namespace journal::testing
