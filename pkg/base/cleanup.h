// Cleanup: runs a function when the scope that holds it ends, however it
// ends. Not copyable or movable; the function must not throw.
//
//   int fd = ::open(...);
//   base::Cleanup close_fd([fd] { ::close(fd); });
#pragma once

#include <utility>

namespace base {

template <class F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  ~Cleanup() {
    if (armed_) f_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // The function will not run.
  void Cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace base
