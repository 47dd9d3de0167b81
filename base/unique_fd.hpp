// UniqueFd: the one owner of a file descriptor, which closes it when the owner
// goes (as std::unique_ptr does for memory), so that no way out of a function
// leaks one.
//
//   base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!file) return std::unexpected(base::fileFailure("open", path, errno));
//   ::read(file.get(), ...);  // closed at the end of the scope
//
// Moves hand the descriptor on; copies do not exist. close's own failure is
// not reported: on Linux the descriptor is gone whatever close returns.
#pragma once

namespace base {

class UniqueFd {
 public:
  // Owns nothing.
  UniqueFd() = default;
  // Owns `fd`; a negative one (a failed open's -1) means nothing.
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1 when nothing is owned.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it, and returns it (-1 when
  // nothing was owned); the caller owns it now.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor owned, if any, and owns `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace base
