// A burst of clients arriving while the listener is busy: every one of them
// must be served once the listener gets to them, none left hanging.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <vector>

#include "TcpServer.h"
#include "TestTimeouts.h"

namespace {

// Holds its listener thread in the set-up of the first connection until the
// test lets it go, so that the clients after it pile up unaccepted.
class TGatedServer : public TTCPServer {
  public:
    std::promise<void> Entered;
    std::shared_future<void> Gate;

    ~TGatedServer() override { SetActive(false); }

  protected:
    void PrepareContext(TContext&) override {
        if (!held_.exchange(true)) {
            Entered.set_value();
            Gate.wait();
        }
    }

  private:
    std::atomic<bool> held_{false};
};

class TSocket {
  public:
    explicit TSocket(int fd) : fd_(fd) {}
    ~TSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    TSocket(TSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
    int Fd() const { return fd_; }

  private:
    int fd_;
};

// Starts a connect without waiting for it.
TSocket ConnectNoWait(uint16_t port) {
    TSocket s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(s.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << errno;
    return s;
}

}  // namespace

TEST(TcpServerBurst, ClientsArrivingWhileTheListenerIsBusyAreAllServed) {
    constexpr int kBurst = 200;
    std::promise<void> open;
    TGatedServer server;
    server.Gate = open.get_future().share();
    server.AddBinding("127.0.0.1", 0);
    server.OnConnect = [](TContext& c) { c.Connection()->WriteLn("hello"); };
    server.OnExecute = [](TContext& c) { c.Connection()->ReadLn(); };
    server.SetActive(true);
    const uint16_t port = server.BoundPort();

    std::vector<TSocket> clients;
    clients.push_back(ConnectNoWait(port));
    server.Entered.get_future().wait();
    for (int i = 1; i < kBurst; ++i) clients.push_back(ConnectNoWait(port));
    open.set_value();

    // Every client gets its greeting. A client whose handshake the system
    // dropped would wait for it forever: the deadline only turns that hang
    // into a failure.
    std::vector<pollfd> waiting;
    for (const TSocket& c : clients) waiting.push_back({c.Fd(), POLLIN, 0});
    int greeted = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(GuardMs(60000));
    while (greeted < kBurst && std::chrono::steady_clock::now() < deadline) {
        if (poll(waiting.data(), waiting.size(), 1000) <= 0)
            continue;
        for (pollfd& p : waiting) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            char buffer[16];
            ssize_t n = recv(p.fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EAGAIN)
                continue;
            EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "hello\r\n");
            ++greeted;
            p.fd = -1;
        }
    }
    EXPECT_EQ(greeted, kBurst);
}
