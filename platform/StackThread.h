// A joinable thread whose stack size the caller chooses. The system's default
// stack (8 MiB here) makes a new thread several times dearer to start and end
// than a small one, and a server that starts a thread per connection pays
// that at every connection it cannot give to a waiting thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

class TStackThread {
  public:
    TStackThread() = default;
    // Starts `body` on a new thread with a stack of `stackSize` bytes (0: the
    // system's default). Raises std::system_error when no thread is made.
    // `body` must not throw (as with std::thread, that ends the program).
    TStackThread(size_t stackSize, std::function<void()> body);
    // Joins a thread still joinable.
    ~TStackThread();
    TStackThread(TStackThread&& other) noexcept;
    TStackThread& operator=(TStackThread&& other) noexcept;
    TStackThread(const TStackThread&) = delete;
    TStackThread& operator=(const TStackThread&) = delete;

    bool Joinable() const { return joinable_; }
    void Join();
    // The calling thread is this one.
    bool IsCurrent() const { return joinable_ && pthread_equal(handle_, pthread_self()) != 0; }

  private:
    pthread_t handle_{};
    bool joinable_ = false;
};
