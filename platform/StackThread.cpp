/*
 * Starts pthreads with a chosen stack size and wraps each in a move-only handle that joins. The
 * body is moved to the heap and passed as the thread's argument. RunBody takes ownership and
 * deletes it when the body returns, while the constructor keeps ownership until pthread_create
 * succeeds, so a failed start frees it. Thread attributes live in a guard that destroys them on
 * every path.
 */
#include "StackThread.h"

#include <memory>
#include <system_error>
#include <utility>

namespace {

using TBody = std::function<void()>;

void* RunBody(void* argument) noexcept {
    // Taking ownership first frees the body when it returns.
    std::unique_ptr<TBody> body(static_cast<TBody*>(argument));
    (*body)();
    return nullptr;
}

// The attributes of a new thread, freed on every path.
class TThreadAttributes {
  public:
    explicit TThreadAttributes(size_t stackSize) {
        int rc = pthread_attr_init(&attributes_);
        if (rc != 0)
            throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
        // Zero keeps the default stack; a size below the system minimum makes
        // pthread_attr_setstacksize fail.
        if (stackSize != 0) {
            rc = pthread_attr_setstacksize(&attributes_, stackSize);
            if (rc != 0) {
                // The destructor does not run when the constructor throws, so the attributes are
                // destroyed here.
                pthread_attr_destroy(&attributes_);
                throw std::system_error(rc, std::generic_category(), "pthread_attr_setstacksize");
            }
        }
    }
    ~TThreadAttributes() { pthread_attr_destroy(&attributes_); }
    TThreadAttributes(const TThreadAttributes&) = delete;
    TThreadAttributes& operator=(const TThreadAttributes&) = delete;
    const pthread_attr_t* Get() const { return &attributes_; }

  private:
    pthread_attr_t attributes_;
};

}  // namespace

TStackThread::TStackThread(size_t stackSize, std::function<void()> body) {
    // The attributes only need to live through pthread_create.
    const TThreadAttributes attributes(stackSize);
    auto owned = std::make_unique<TBody>(std::move(body));
    const int rc = pthread_create(&handle_, attributes.Get(), RunBody, owned.get());
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), "pthread_create");
    owned.release();  // the thread frees it
    joinable_ = true;
}

TStackThread::~TStackThread() {
    if (joinable_)
        Join();
}

// The source gives up joinable, so only one object ever joins the thread.
TStackThread::TStackThread(TStackThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

TStackThread& TStackThread::operator=(TStackThread&& other) noexcept {
    if (this != &other) {
        // A thread still held is joined before it is replaced, so assignment can block until that
        // thread ends.
        if (joinable_)
            Join();
        handle_ = other.handle_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

void TStackThread::Join() {
    if (!joinable_)
        return;
    // joinable_ is cleared after the join, so the destructor never joins the same thread twice.
    pthread_join(handle_, nullptr);
    joinable_ = false;
}
