#pragma once
// An owned file descriptor: closed when the owner goes away, moved but never copied.

#include <utility>

namespace karvel::sys {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of fd; a negative value means "no descriptor".
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned; -1 when there is none.
  int get() const { return m_fd; }
  // Whether a descriptor is held.
  bool valid() const { return m_fd >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership and returns the descriptor (-1 when there was none).
  int release() { return std::exchange(m_fd, -1); }
  // Closes the held descriptor (errors ignored: the descriptor is gone either way) and
  // takes fd instead.
  void reset(int fd = -1);

 private:
  int m_fd = -1;
};

}  // namespace karvel::sys
