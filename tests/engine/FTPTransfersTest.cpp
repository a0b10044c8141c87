// Data connections, transfers and the directory commands of the FTP server,
// driven over loopback against the test host (its file events work on a
// temporary folder).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DataChannel.h"
#include "FileStream.h"
#include "FtpTestHost.h"
#include "TempDir.h"

namespace {

// ------------------------------------------------------------ helpers

std::string Code(const std::vector<std::string>& reply) {
    // Takes the three-digit code from the last line of a reply, so "226 Closing data connection."
    // gives "226". An empty reply gives an empty string, and a last line shorter than three
    // characters is returned whole.
    return reply.empty() ? std::string() : reply.back().substr(0, 3);
}

// The final line of a multi-line reply is the one that carries the code and the text the tests
// compare exactly.
std::string Last(const std::vector<std::string>& reply) {
    return reply.empty() ? std::string() : reply.back();
}

// Deterministic bytes: the same size always yields the same string, so a test can rebuild the
// expected content without keeping a copy. Each byte is the top eight bits of a linear
// congruential state, so the content spans all byte values, NUL included, and exercises binary
// transfer.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// A raw data-connection socket of the test's side.
class TDataSocket {
  public:
    // Connects to 127.0.0.1:port, from `sourceIP` when given.
    TDataSocket(uint16_t port, const std::string& sourceIP = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!sourceIP.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, sourceIP.c_str(), &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                throw std::runtime_error("bind of the data client failed");
            }
        }
        // The peer is always 127.0.0.1. A refused connect throws, which PassiveReplyForms relies
        // on to show that ABOR closed the passive listener.
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            throw std::runtime_error("data connect failed");
        }
    }
    // Adopts a descriptor, such as one from accept4, and closes it in the destructor.
    explicit TDataSocket(int fd) : fd_(fd) {}
    ~TDataSocket() { Close(); }
    // Copying is deleted so that a descriptor can never be closed by two objects.
    TDataSocket(const TDataSocket&) = delete;
    TDataSocket& operator=(const TDataSocket&) = delete;

    // Everything until the server closes (throws after 20 s of silence).
    std::string ReadAll() {
        // Loops until recv returns 0 on an orderly close, or a negative value on a reset. Either
        // way it returns what has arrived so far. The 20-second poll limit applies to each wait,
        // not to the whole read, so a long transfer that keeps sending never times out.
        std::string out;
        char buffer[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) {
                throw std::runtime_error("data read timed out");
            }
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return out;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    // MSG_WAITALL blocks until `count` bytes arrive or the connection ends. The bytes are
    // discarded and only their number is returned, with 0 on an error. The test reads exactly 1
    // MiB this way before resetting mid-download.
    size_t Read(size_t count) {
        std::string dummy(count, '\0');
        ssize_t n = ::recv(fd_, dummy.data(), count, MSG_WAITALL);
        return n < 0 ? 0 : static_cast<size_t>(n);
    }
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. The loop resends the remainder after a partial send.
    void SendAll(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("data send failed");
            }
            sent += static_cast<size_t>(n);
        }
    }
    // Closes at once, with a reset when data is still unread.
    void Reset() {
        // A linger time of zero makes close() send a reset instead of an orderly end, so the
        // server sees the transfer break off. The tests expect "426" after it.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    // Setting fd_ to -1 makes Close idempotent, so an explicit Close followed by the destructor
    // closes only once.
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

// A listening socket of the test's side, for active (PORT) transfers.
class TDataListener {
  public:
    // Binding with a zero port lets the system choose a free one, which getsockname then reports.
    // The server's active (PORT) connections arrive at this listener.
    TDataListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Destroying a listener frees its port with nothing listening on it.
    // TransferFailuresEndWithAFinalReplyAndTheSessionGoesOn uses this to get a port that refuses
    // connections.
    ~TDataListener() { ::close(fd_); }
    uint16_t Port() const { return port_; }
    // Waits up to 20 seconds for the server's outgoing data connection, then hands the accepted
    // descriptor to a TDataSocket that owns it.
    std::unique_ptr<TDataSocket> Accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            throw std::runtime_error("no active data connection came");
        }
        return std::make_unique<TDataSocket>(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Reads the six comma-separated numbers in parentheses and computes port = p1 * 256 + p2, so
// "(127,0,0,1,4,1)" gives 4 * 256 + 1 = 1025. The four host numbers are ignored because the tests
// always connect to 127.0.0.1. A reply without the tuple, such as SPSV's bare number, throws.
uint16_t PassivePort(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\))"))) {
        throw std::runtime_error("no address in " + line);
    }
    return static_cast<uint16_t>(std::stoi(m[5]) * 256 + std::stoi(m[6]));
}

// Each test gets a fresh host with the single account "u"/"p" and its own temporary root.
class FTPTransfers : public ::testing::Test {
  protected:
    void SetUp() override {
        host_ = std::make_unique<TFtpTestHost>(std::vector<TFtpTestHost::TAccount>{{"u", "p"}});
        // Tests that check a fixed default data port set their own value before calling Start.
        host_->Server.DefaultDataPort = 0;
    }
    // Kept apart from SetUp so a test can replace the server's events and settings before the host
    // starts. The client it stores is already logged in.
    void Start() {
        host_->Start();
        client_ = host_->Login("u", "p");
    }
    // Reads exactly one reply, so it fits only commands that answer once. Transfer commands answer
    // with 150 and then a final reply, so the tests send those with SendLine and read each reply
    // themselves.
    std::vector<std::string> Ask(const std::string& line) {
        client_->SendLine(line);
        return client_->ReadReply();
    }
    // PASV, then the data connection to the port it names.
    std::unique_ptr<TDataSocket> Passive(const std::string& sourceIP = "") {
        // EXPECT rather than ASSERT lets a failed PASV fall through to PassivePort, which then
        // throws on the missing address.
        std::vector<std::string> reply = Ask("PASV");
        EXPECT_EQ(Code(reply), "227") << Last(reply);
        return std::make_unique<TDataSocket>(PassivePort(Last(reply)), sourceIP);
    }
    std::string Root() const { return host_->Root(); }

    std::unique_ptr<TFtpTestHost> host_;
    std::unique_ptr<TLoopbackClient> client_;
};

// ------------------------------------------------------------ parameters

TEST(DataChannelParameters, PORTAndEPRTParsing) {
    // `ok` is the expected result of ParsePORT. `address` and `port` are compared only when it
    // succeeds.
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        int32_t port;
    };
    // Accepted inputs show the port arithmetic: 4,1 gives 1025 and 255,255 gives 65535. Spaces
    // around the pieces are tolerated. Each refused input carries its reason beside it.
    const Case cases[] = {
        {"127,0,0,1,4,1", true, "127.0.0.1", 1025},
        {"10,1,2,3,255,255", true, "10.1.2.3", 65535},
        {" 127, 0, 0, 1, 0, 21 ", true, "127.0.0.1", 21},
        {"127,0,0,1,0,0", false, "", 0},    // port 0
        {"256,0,0,1,4,1", false, "", 0},    // a byte above 255
        {"127,0,0,1,4,256", false, "", 0},  // a port byte above 255
        {"127,0,0,-1,4,1", false, "", 0},   // a sign
        {"127,0,0,$1,4,1", false, "", 0},   // hexadecimal
        {"127,0,0,1,4", false, "", 0},      // too few pieces
        {"127,0,0,1,4,1,7", false, "", 0},  // too many
        {"localhost,4,1", false, "", 0},    // a name
        {"0127,0,0,1,4,1", false, "", 0},   // four digits
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string address;
        int32_t port = 0;
        // ASSERT stops the loop at the first wrong verdict, because a wrong verdict would make the
        // address and port checks meaningless.
        ASSERT_EQ(TDataChannel::ParsePORT(c.text, address, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(port, c.port);
        }
    }

    // EPRT takes its delimiter from the first character, so "!" works as well as "|". A port that
    // is not a number yields -1 rather than a failed parse.
    auto e = TDataChannel::ParseEPRT("|1|127.0.0.1|2000|");
    EXPECT_EQ(e.Protocol, 1);
    EXPECT_EQ(e.Address, "127.0.0.1");
    EXPECT_EQ(e.Port, 2000);
    e = TDataChannel::ParseEPRT("!2!::1!x!");
    EXPECT_EQ(e.Protocol, 2);
    EXPECT_EQ(e.Address, "::1");
    EXPECT_EQ(e.Port, -1);
}

// Each refusal of PORT and EPRT, and what a refusal does to the next RETR.
TEST_F(FTPTransfers, DataPortRefusals) {
    // Each line runs in the same session, so each refusal is also shown not to disturb the
    // commands after it.
    Start();
    struct Case {
        const char* line;
        const char* reply;
    };
    const Case cases[] = {
        {"PORT 127,0,0,1,4,1", "200 PORT Command successful."},
        {"PORT 10,9,8,7,4,1",
         "504 Data port can only be used by the same IP address used by "
         "the control connection."},
        {"PORT 127,0,0,1,0,80", "504 PORT/EPRT Command disabled for reserved port range (1-1024)."},
        {"PORT 127,0,0,300,4,1", "501 Error in parameters to PORT"},
        {"PORT 127,0,0,1,0,0", "501 Error in parameters to PORT"},
        {"PORT example,com,4,1", "501 Error in parameters to PORT"},
        {"EPRT |1|127.0.0.1|2000|", "200 EPRT Command successful."},
        {"EPRT |1|127.0.0.2|2000|",
         "504 Data port can only be used by the same IP address used "
         "by the control connection."},
        {"EPRT |1|127.0.0.1|1024|",
         "504 PORT/EPRT Command disabled for reserved port range (1-1024)."},
        {"EPRT |1|127.0.0.1|70000|", "500 Invalid port number"},
        {"EPRT |1|127.0.0.1|0|", "501 Error in parameters to EPRT"},
        {"EPRT |1|localhost|2000|", "501 Error in parameters to EPRT"},
        {"EPRT |1|::1|2000|", "501 Error in parameters to EPRT"},
        {"EPRT |1||2000|", "500 Invalid IP Address"},
        {"EPRT |3|127.0.0.1|2000|", "522 Network protocol mismatch, use (1)"},
        {"EPRT", "501 Error in parameters to EPRT"},
        {"EPSV 3", "522 Protocol not supported, use (1)"},
        {"EPSV x", nullptr},  // 522, the list depends on IPv6 support
    };
    // A null expected reply means that only the code is checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> reply = Ask(c.line);
        if (c.reply != nullptr) {
            EXPECT_EQ(Last(reply), c.reply);
        } else {
            EXPECT_EQ(Code(reply), "522");
        }
    }
    // After a refusal, RETR answers 425 even when a channel exists.
    Ask("PASV");
    // The PASV just before it opened a passive listener. The refused PORT that follows still makes
    // RETR answer 425, so the refusal outweighs the channel that exists.
    Ask("PORT 10,9,8,7,4,1");
    EXPECT_EQ(Last(Ask("RETR x")), "425 Can't open data connection.");
}

// The expected text has two spaces after "200" and is compared as the server sends it. After EPSV
// ALL each of the four other set-ups is refused with 501, while EPSV itself still answers 229.
TEST_F(FTPTransfers, EPSVAllShutsTheOtherSetUpsOut) {
    Start();
    EXPECT_EQ(Last(Ask("EPSV ALL")), "200  EPSV ALL sent, now only accepting EPSV connections");
    for (const char* line : {"PASV", "SPSV", "PORT 127,0,0,1,4,1", "EPRT |1|127.0.0.1|2000|"}) {
        SCOPED_TRACE(line);
        std::vector<std::string> reply = Ask(line);
        EXPECT_EQ(Code(reply), "501");
        EXPECT_NE(Last(reply).find("not allowed after EPSV ALL"), std::string::npos);
    }
    EXPECT_EQ(Code(Ask("EPSV")), "229");
}

// The exact passive replies, and ABOR outside a transfer closing the listener.
TEST_F(FTPTransfers, PassiveReplyForms) {
    // "P@SW" is answered in the same 227 form as PASV. The expected tuple splits the port back
    // into port / 256 and port % 256, so 1025 becomes "4,1".
    Start();
    for (const char* line : {"PASV", "P@SW"}) {
        SCOPED_TRACE(line);
        const std::string reply = Last(Ask(line));
        const uint16_t port = PassivePort(reply);
        EXPECT_EQ(reply, "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) +
                             "," + std::to_string(port % 256) + ").");
    }
    // SPSV replies with a bare port number and no address tuple.
    const std::string spsv = Last(Ask("SPSV"));
    EXPECT_TRUE(std::regex_match(spsv, std::regex(R"(227 \d+)"))) << spsv;
    // Both forms of EPSV give the "|||port|" reply with an empty address.
    for (const char* line : {"EPSV", "EPSV 1"}) {
        SCOPED_TRACE(line);
        const std::string reply = Last(Ask(line));
        EXPECT_TRUE(std::regex_match(
            reply, std::regex(R"(229 Entering Extended Passive Mode \(\|\|\|\d+\|\))")))
            << reply;
    }
    // Version 2 on an IPv4 control connection: a mismatch, or no IPv6 at all.
    EXPECT_TRUE(std::regex_match(Last(Ask("EPSV 2")),
                                 std::regex(R"(522 Network protocol (mismatch, use \(1\)|)"
                                            R"(not supported, use \(1\)))")));

    // ABOR with a listener but no transfer answers "226 Closing data connection.", unlike the "226
    // ABOR Command successful." it gives with no listener in SettingsCommands. The old port then
    // refuses connections and RETR has no channel, so it answers 425.
    const uint16_t port = PassivePort(Last(Ask("PASV")));
    EXPECT_EQ(Last(Ask("ABOR")), "226 Closing data connection.");
    EXPECT_THROW(TDataSocket data(port), std::runtime_error);
    EXPECT_EQ(Last(Ask("RETR x")), "425 Can't open data connection.");
}

// ------------------------------------------------------------ settings

TEST_F(FTPTransfers, SettingsCommands) {
    // TYPE accepts lower case and echoes the letter in upper case. MODE accepts only S. The ALLO
    // and REST sizes 99999999999 and 8589934592 both exceed 32 bits and are still taken. Of the
    // security commands, PROT and SSCN answer 550 "not implemented", while AUTH, PBSZ, CCC and
    // CPSV answer 500 "not understood".
    Start();
    struct Case {
        const char* line;
        const char* reply;
    };
    const Case cases[] = {
        {"TYPE I", "200 Type set to I."},
        {"TYPE a", "200 Type set to A."},
        {"TYPE E", "200 Type set to E."},
        {"TYPE", "200 Ok"},
        {"STRU R", "200 Structure set to R."},
        {"MODE S", "200 Mode set to S."},
        {"MODE Z", "504 Unimplemented mode."},
        {"MODE B", "504 Unimplemented mode."},
        // ALLO: a size, optionally "R" and a record size; or "R" and a size.
        {"ALLO 5", "200 ALLO Command successful."},
        {"ALLO 500", "200 ALLO Command successful."},
        {"ALLO 5000 R 512", "200 ALLO Command successful."},
        {"ALLO 5000 r 512", "200 ALLO Command successful."},
        {"ALLO R 500", "200 ALLO Command successful."},
        {"ALLO 99999999999", "200 ALLO Command successful."},
        {"ALLO", "501 Error in parameters to ALLO"},
        {"ALLO X", "501 Error in parameters to ALLO"},
        {"ALLO -5", "501 Error in parameters to ALLO"},
        {"ALLO 5000 R", "501 Error in parameters to ALLO"},
        {"ALLO 5000 K 512", "501 Error in parameters to ALLO"},
        {"ALLO 5000 R 512 R", "501 Error in parameters to ALLO"},
        {"ALLO 5k", "501 Error in parameters to ALLO"},
        {"REST 100", "350 Requested file action pending further information."},
        {"REST 8589934592", "350 Requested file action pending further information."},
        {"REST -1", "501 Error in parameters to REST"},
        {"REST x", "501 Error in parameters to REST"},
        {"ABOR", "226 ABOR Command successful."},
        {"AUTH TLS", "500 'AUTH TLS': command not understood."},
        {"PBSZ 0", "500 'PBSZ 0': command not understood."},
        {"CCC", "500 'CCC': command not understood."},
        {"PROT P", "550 \"PROT\" Command not implemented."},
        {"SSCN ON", "550 \"SSCN\" Command not implemented."},
        {"CPSV", "500 'CPSV': command not understood."},
    };
    // All the lines share one session, so each setting command runs after the previous ones have
    // changed its state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Last(Ask(c.line)), c.reply);
    }
}

// ------------------------------------------------------------ transfers

TEST_F(FTPTransfers, RestartPositionsAndTheFinalCut) {
    // The 250 bytes are fixed, so every expected slice can be taken from `content`.
    Start();
    const std::string content = Pattern(250);
    WriteFileText(Root() + "/f.bin", content);

    // REST 100 then RETR sends the last 150 bytes; the next RETR all of it.
    Ask("REST 100");
    // With REST 100, RETR sends the 150 bytes from offset 100 onward. The second RETR sends all
    // 250, which shows the first RETR used up the restart position. The 226 is read only after the
    // data connection closes, because it follows the data.
    auto data = Passive();
    client_->SendLine("RETR f.bin");
    EXPECT_EQ(Code(client_->ReadReply()), "150");
    EXPECT_EQ(data->ReadAll(), content.substr(100));
    EXPECT_EQ(Last(client_->ReadReply()), "226 Closing data connection.");
    data = Passive();
    client_->SendLine("RETR f.bin");
    client_->ReadReply();
    EXPECT_EQ(data->ReadAll(), content);
    client_->ReadReply();

    // A restart position past the end sends nothing and succeeds.
    Ask("REST 8589934592");
    // A restart position of 8589934592 is far past the 250-byte file. The download sends no bytes
    // and still ends with 226.
    data = Passive();
    client_->SendLine("RETR f.bin");
    client_->ReadReply();
    EXPECT_EQ(data->ReadAll(), "");
    EXPECT_EQ(Code(client_->ReadReply()), "226");

    // REST 100 then STOR of 50 bytes: the file ends right after them.
    Ask("REST 100");
    // After the REST 100 kept through APPE, STOR writes its 50 bytes at offset 100 and cuts the
    // file there. The file ends at 100 + 50 = 150 bytes, with the 50 bytes of "x" as its tail.
    data = Passive();
    client_->SendLine("APPE g.bin");  // APPE neither uses nor clears REST
    client_->ReadReply();
    data->SendAll("abc");
    data->Close();
    EXPECT_EQ(Code(client_->ReadReply()), "226");
    data = Passive();
    client_->SendLine("STOR f.bin");
    client_->ReadReply();
    data->SendAll(std::string(50, 'x'));
    data->Close();
    EXPECT_EQ(Code(client_->ReadReply()), "226");
    std::string stored = ReadFileText(Root() + "/f.bin");
    EXPECT_EQ(stored.size(), 150u);
    EXPECT_EQ(stored.substr(100), std::string(50, 'x'));
}

// A restart position that the file cannot take fails that upload only.
TEST_F(FTPTransfers, AFailedSeekConsumesTheRestartPosition) {
    // A restart position of 9223372036854775807, the largest signed 64-bit value, cannot be
    // reached by the seek. STOR then answers 551 at once, with no 150, so Ask reads it as a single
    // reply. The unused socket from the Passive() on the next line closes straight away.
    Start();
    Ask("REST 9223372036854775807");
    Passive();
    std::vector<std::string> failed = Ask("STOR f.bin");
    EXPECT_EQ(Code(failed), "551") << Last(failed);
    // The second STOR carries no restart position, so the failed STOR used it up. The file holds
    // exactly "whole", written from offset 0.
    auto data = Passive();
    client_->SendLine("STOR f.bin");
    EXPECT_EQ(Code(client_->ReadReply()), "150");
    data->SendAll("whole");
    data->Close();
    EXPECT_EQ(Code(client_->ReadReply()), "226");
    EXPECT_EQ(ReadFileText(Root() + "/f.bin"), "whole");
}

// ALLO 5 on a 10-byte file does not limit an append: after APPE of 3 bytes the file holds 10 + 3 =
// 13 bytes.
TEST_F(FTPTransfers, AllocatedSizeIsOnlyAHint) {
    Start();
    WriteFileText(Root() + "/a.txt", "0123456789");
    Ask("ALLO 5");
    auto data = Passive();
    client_->SendLine("APPE a.txt");
    client_->ReadReply();
    data->SendAll("abc");
    data->Close();
    EXPECT_EQ(Code(client_->ReadReply()), "226");
    EXPECT_EQ(ReadFileText(Root() + "/a.txt"), "0123456789abc");

    // A STOR over a longer file leaves exactly the bytes received.
    data = Passive();
    client_->SendLine("STOR a.txt");
    client_->ReadReply();
    data->SendAll("xy");
    data->Close();
    EXPECT_EQ(Code(client_->ReadReply()), "226");
    EXPECT_EQ(ReadFileText(Root() + "/a.txt"), "xy");
}

// Bytes the file holds allocated past its last file-system block.
int64_t AllocatedPastEnd(const std::string& path) {
    // st_blocks counts 512-byte units. The size is rounded up to whole st_blksize blocks, and
    // whatever is allocated beyond that is returned. For example, a size of 5000 with a block size
    // of 4096 rounds up to 8192, and 24 blocks (12288 bytes) leave 4096. The result is clamped at
    // zero because a sparse file holds fewer blocks than its size.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("no file " + path);
    }
    const int64_t block = st.st_blksize;
    const int64_t used = (static_cast<int64_t>(st.st_size) + block - 1) / block * block;
    return std::max<int64_t>(0, static_cast<int64_t>(st.st_blocks) * 512 - used);
}

// ALLO's reservation lasts as long as its upload, whichever way the file
// takes the bytes and however the upload ends. Without a reservation, a new
// file that already ends at its last byte is not cut: a cut costs the file
// system a journalled change.
TEST_F(FTPTransfers, AReservationLastsAsLongAsItsUpload) {
    // A file stream that counts the cuts made to it.
    class TCountingStream : public TFileStream {
      public:
        // SetSize is the call through which the stream cuts the file. The counter is held by
        // reference so that the test's variable sees each call.
        TCountingStream(int fd, const std::string& name, int& cuts)
            : TFileStream(fd, fmOpenWrite | fmShareDenyWrite, name), cuts_(cuts) {}
        void SetSize(int64_t size) override {
            ++cuts_;
            TFileStream::SetSize(size);
        }

      private:
        int& cuts_;
    };
    // How the client ends its data connection after sending the content.
    enum class TEnd {
        // Close ends the connection in order after all the content. Reset breaks it off with a
        // reset instead, and the expected reply becomes 426.
        Close,
        Reset,
        // Sent and reset before the command, so certainly before the server
        // takes the connection: the server still takes it, from the client's
        // address, and reads what arrived.
        ResetFirst,
    };
    // `cuts` is the expected number of SetSize calls: none without ALLO, and exactly one with it,
    // whichever way the upload ends.
    struct Case {
        const char* name;
        bool allo;
        int flags;  // besides O_WRONLY | O_CREAT | O_TRUNC
        TEnd end;
        const char* reply;
        int cuts;
    };
    // ALLO stays in force for the session: the cases without it come first.
    const Case cases[] = {
        {"no ALLO", false, 0, TEnd::Close, "226", 0},
        {"ALLO, through a pipe", true, 0, TEnd::Close, "226", 1},
        {"ALLO, through reads and writes", true, O_APPEND, TEnd::Close, "226", 1},
        {"ALLO, data connection reset", true, 0, TEnd::Reset, "426", 1},
        {"ALLO, data connection reset before the server takes it", true, 0, TEnd::ResetFirst, "426",
         1},
    };
    // The lambda captures both variables by reference, so each case sets `flags` and clears `cuts`
    // before its STOR.
    int flags = 0;
    int cuts = 0;
    // Every upload opens Root() + path with truncation plus the case's flags. The path therefore
    // begins with "/". ASSERT_GE inside this void lambda returns only from the lambda and leaves
    // `stream` empty.
    host_->Server.OnStoreFile = [&](TFTPServerContext&, const std::string& path, bool,
                                    std::unique_ptr<TStream>& stream) {
        const std::string local = Root() + path;
        const int fd =
            ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | flags, 0644);
        ASSERT_GE(fd, 0);
        stream = std::make_unique<TCountingStream>(fd, local, cuts);
    };
    Start();
    // The content is 300 * 1024 + 17 = 307217 bytes. That is not a whole number of blocks, so the
    // file's last block is partly used.
    const std::string content = Pattern(300 * 1024 + 17);
    bool allo = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ALLO R 8388608 (8 MiB) is sent only once, before the first case that wants it. It is
        // larger than the content, so the reservation exceeds what is written. AllocatedPastEnd
        // being 0 afterwards shows the reservation was released.
        if (c.allo && !allo) {
            EXPECT_EQ(Code(Ask("ALLO R 8388608")), "200");
            allo = true;
        }
        flags = c.flags;
        cuts = 0;
        auto data = Passive();
        // For ResetFirst the content goes out and the connection resets before STOR is even sent.
        // The server's reply and the cut count must still match the other ALLO cases.
        if (c.end == TEnd::ResetFirst) {
            data->SendAll(content);
            data->Reset();
        }
        client_->SendLine("STOR up.bin");
        EXPECT_EQ(Code(client_->ReadReply()), "150");
        if (c.end != TEnd::ResetFirst) {
            data->SendAll(content);
        }
        if (c.end == TEnd::Reset) {
            data->Reset();
        } else {
            data->Close();
        }
        // Content is compared only for the orderly Close cases. After a reset, what the file holds
        // depends on how much the server read.
        EXPECT_EQ(Code(client_->ReadReply()), c.reply);
        EXPECT_EQ(cuts, c.cuts);
        EXPECT_EQ(AllocatedPastEnd(Root() + "/up.bin"), 0);
        if (c.end == TEnd::Close) {
            EXPECT_TRUE(ReadFileText(Root() + "/up.bin") == content);
        }
    }
}

// An upload arrives whole however its file takes it: an ordinary file, and
// one that only takes ordinary writes (opened for appending, the system will
// not move a pipe's pages into it), whose upload goes on through memory.
TEST_F(FTPTransfers, AnUploadArrivesWholeWhicheverWayItsFileTakesIt) {
    // Each case changes only the open flags. O_APPEND forces the upload through ordinary writes,
    // as the test's leading comment explains.
    struct Case {
        const char* name;
        int flags;
    };
    const Case cases[] = {
        {"ordinary file", O_WRONLY | O_CREAT | O_TRUNC},
        {"file opened for appending", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND},
    };
    int flags = 0;
    // Opens the file with the case's flags and wraps it in a plain TFileStream, so neither case
    // counts cuts.
    host_->Server.OnStoreFile = [&](TFTPServerContext&, const std::string& path, bool,
                                    std::unique_ptr<TStream>& stream) {
        const std::string local = Root() + path;
        const int fd = ::open(local.c_str(), flags | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        stream = std::make_unique<TFileStream>(fd, fmOpenWrite | fmShareDenyWrite, local);
    };
    Start();
    // Several times what one pass through a pipe moves, and an odd end.
    const std::string content = Pattern(5 * 1024 * 1024 + 17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flags = c.flags;
        auto data = Passive();
        client_->SendLine("STOR up.bin");
        EXPECT_EQ(Code(client_->ReadReply()), "150");
        data->SendAll(content);
        data->Close();
        EXPECT_EQ(Last(client_->ReadReply()), "226 Closing data connection.");
        EXPECT_TRUE(ReadFileText(Root() + "/up.bin") == content);
    }
}

// Wraps the host's own unique-file creator. The first candidate is reported as taken without being
// created, and every later candidate goes to the saved creator. The server must therefore try a
// second name.
TEST_F(FTPTransfers, STOUCreatesANewNameAndMovesOnWhenTaken) {
    std::string firstCandidate;
    auto create = host_->Server.OnCreateUniqueFile;
    host_->Server.OnCreateUniqueFile = [&](TFTPServerContext& context, const std::string& path,
                                           std::unique_ptr<TStream>& stream, bool& exists) {
        if (firstCandidate.empty()) {
            firstCandidate = path;
            exists = true;  // as if another upload had just taken it
            return;
        }
        create(context, path, stream, exists);
    };
    Start();
    // CWD / fixes the directory, so the created file's path is Root() + "/" + name.
    Ask("CWD /");
    auto data = Passive();
    client_->SendLine("STOU ignored-name");
    std::string preliminary = Last(client_->ReadReply());
    std::smatch m;
    // The argument to STOU is ignored. The name comes from the server as "Temp" plus eight
    // upper-case hex digits and is announced in the 150 reply. The match stays usable below
    // because `preliminary` outlives `m`.
    ASSERT_TRUE(std::regex_match(preliminary, m, std::regex("150 FILE: (Temp[0-9A-F]{8})")))
        << preliminary;
    data->SendAll("unique");
    data->Close();
    EXPECT_EQ(Code(client_->ReadReply()), "226");
    EXPECT_EQ(ReadFileText(Root() + "/" + m[1].str()), "unique");
    // The first candidate already starts with "/", hence the "/" prefix in the comparison. That
    // candidate must also be absent from the disk, since the wrapper never created it.
    EXPECT_NE("/" + m[1].str(), firstCandidate);
    EXPECT_FALSE(std::ifstream(Root() + firstCandidate).good());
}

// With no creator event, STOU is refused as not implemented even though a passive channel exists.
TEST_F(FTPTransfers, STOUWithoutTheHostsExclusiveCreateIsNotImplemented) {
    host_->Server.OnCreateUniqueFile = nullptr;
    Start();
    Passive();
    EXPECT_EQ(Last(Ask("STOU")), "550 \"STOU\" Command not implemented.");
}

// Each section below leaves the control session usable, as the NOOP after it checks.
TEST_F(FTPTransfers, TransferFailuresEndWithAFinalReplyAndTheSessionGoesOn) {
    Start();
    // A file far larger than the socket buffers, without disk use.
    const std::string big = Root() + "/big.bin";
    // ftruncate on a new file makes it sparse, so 512 MiB costs no disk space. That size is far
    // larger than anything the socket buffers can hold, which keeps the server sending.
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::ftruncate(fd, 512LL * 1024 * 1024), 0);
    ::close(fd);

    // The client drops the data connection mid-download: 426, never 226.
    auto data = Passive();
    // The client reads exactly 1 MiB and then resets. The server must end the transfer with 426
    // rather than 226.
    client_->SendLine("RETR big.bin");
    EXPECT_EQ(Code(client_->ReadReply()), "150");
    EXPECT_EQ(data->Read(1024 * 1024), 1024u * 1024u);
    data->Reset();
    EXPECT_EQ(Last(client_->ReadReply()), "426 Data connection closed abnormally.");
    EXPECT_EQ(Code(Ask("NOOP")), "200");

    // An active connection that cannot be made: 425, and nothing else.
    uint16_t closedPort = 0;
    {
        // The listener closes at the end of this block, so the port was free a moment ago and now
        // has nothing listening on it.
        TDataListener probe;
        closedPort = probe.Port();
    }
    EXPECT_EQ(Code(Ask("PORT 127,0,0,1," + std::to_string(closedPort / 256) + "," +
                       std::to_string(closedPort % 256))),
              "200");
    // The server answers 150 before it tries to connect. The failure therefore arrives as a second
    // reply, 425, with nothing after it.
    client_->SendLine("RETR big.bin");
    EXPECT_EQ(Code(client_->ReadReply()), "150");
    EXPECT_EQ(Last(client_->ReadReply()), "425 Can't open data connection.");
    EXPECT_EQ(Code(Ask("NOOP")), "200");

    // ABOR while the server waits for the passive connection.
    Ask("PASV");
    // No client ever connects to the listener from this PASV. ABOR, read while the server is still
    // waiting, gives the transfer's 426 and then its own 226.
    client_->SendLine("RETR big.bin");
    EXPECT_EQ(Code(client_->ReadReply()), "150");
    client_->SendLine("ABOR");
    EXPECT_EQ(Last(client_->ReadReply()), "426 Data connection closed abnormally.");
    EXPECT_EQ(Last(client_->ReadReply()), "226 Closing data connection.");

    // ABOR during a download the client does not read: the transfer's 426
    // first, then ABOR's 226.
    data = Passive();
    // The client connects but never reads. The server soon blocks on full buffers. The NOOP sent
    // meanwhile waits in the queue, while ABOR is handled during the transfer, so its replies come
    // before NOOP's.
    client_->SendLine("RETR big.bin");
    EXPECT_EQ(Code(client_->ReadReply()), "150");
    client_->SendLine("NOOP");
    client_->SendLine("ABOR");
    EXPECT_EQ(Last(client_->ReadReply()), "426 Data connection closed abnormally.");
    EXPECT_EQ(Last(client_->ReadReply()), "226 Closing data connection.");
    // The NOOP that arrived during the transfer runs after its final reply.
    EXPECT_EQ(Last(client_->ReadReply()), "200 NOOP Command successful.");
    data->ReadAll();  // the server closed its side
    EXPECT_EQ(Last(Ask("RETR big.bin")), "425 Can't open data connection.");
}

// Lines that arrive during a transfer run after its final reply, in arrival
// order, also when one of them starts a transfer of its own.
TEST_F(FTPTransfers, QueuedLinesRunInArrivalOrder) {
    // The sparse file is 32 MiB, or 33554432 bytes, large enough that the queued lines arrive
    // while the first transfer is still running.
    Start();
    const std::string big = Root() + "/big.bin";
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::ftruncate(fd, 32LL * 1024 * 1024), 0);
    ::close(fd);

    // PASV, RETR and NOOP are all sent before the first transfer ends. Their replies may come only
    // after its 226, in the order they were sent.
    auto first = Passive();
    client_->SendLine("RETR big.bin");
    EXPECT_EQ(Code(client_->ReadReply()), "150");
    client_->SendLine("PASV");
    client_->SendLine("RETR big.bin");
    client_->SendLine("NOOP");
    EXPECT_EQ(first->ReadAll().size(), 32u * 1024 * 1024);
    EXPECT_EQ(Last(client_->ReadReply()), "226 Closing data connection.");

    // The queued PASV and RETR: a second transfer, started from the queue.
    std::vector<std::string> pasv = client_->ReadReply();
    // The second listener comes from the queued PASV, so the client can connect only after reading
    // this 227. The queued RETR then starts at once and answers 150.
    ASSERT_EQ(Code(pasv), "227");
    TDataSocket second(PassivePort(Last(pasv)));
    EXPECT_EQ(Code(client_->ReadReply()), "150");
    client_->SendLine("TYPE I");  // arrives during the second transfer
    EXPECT_EQ(second.ReadAll().size(), 32u * 1024 * 1024);
    // Replies follow arrival order across both transfers: the second transfer's 226, then NOOP
    // (queued during the first), then TYPE I (sent during the second). A final RETR gets 425
    // because each passive listener serves a single transfer.
    EXPECT_EQ(Last(client_->ReadReply()), "226 Closing data connection.");
    EXPECT_EQ(Last(client_->ReadReply()), "200 NOOP Command successful.");
    EXPECT_EQ(Last(client_->ReadReply()), "200 Type set to I.");
    EXPECT_EQ(Last(Ask("RETR big.bin")), "425 Can't open data connection.");
}

// A connection to the passive port from another address is closed at once;
// the client's own connection still gets the transfer, and later ones work.
TEST_F(FTPTransfers, ForeignPassivePeerIsClosedAndTheClientIsServed) {
    Start();
    WriteFileText(Root() + "/f.txt", "secret");
    std::vector<std::string> pasv = Ask("PASV");
    ASSERT_EQ(Code(pasv), "227");
    const uint16_t port = PassivePort(Last(pasv));
    std::unique_ptr<TDataSocket> foreign;
    try {
        foreign = std::make_unique<TDataSocket>(port, "127.0.0.2");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no second loopback address: " << e.what();
    }
    client_->SendLine("RETR f.txt");
    EXPECT_EQ(Code(client_->ReadReply()), "150");
    EXPECT_EQ(foreign->ReadAll(), "");
    TDataSocket own(port);
    EXPECT_EQ(own.ReadAll(), "secret");
    EXPECT_EQ(Last(client_->ReadReply()), "226 Closing data connection.");
    // A new passive set-up after the foreign peer works as usual.
    auto data = Passive();
    client_->SendLine("RETR f.txt");
    EXPECT_EQ(Code(client_->ReadReply()), "150");
    EXPECT_EQ(data->ReadAll(), "secret");
    EXPECT_EQ(Last(client_->ReadReply()), "226 Closing data connection.");
}

// A refused PORT is no reason to refuse the passive set-up that follows.
TEST_F(FTPTransfers, ANewSetUpEndsAnEarlierRefusal) {
    // The first refusal makes the immediate RETR fail with 425. Each loop pass repeats the refusal
    // and then shows that a new passive set-up clears it.
    Start();
    WriteFileText(Root() + "/f.txt", "data");
    EXPECT_EQ(Code(Ask("PORT 127,0,0,1,0,21")), "504");
    EXPECT_EQ(Last(Ask("RETR f.txt")), "425 Can't open data connection.");
    for (const char* setUp : {"PASV", "EPSV"}) {
        SCOPED_TRACE(setUp);
        EXPECT_EQ(Code(Ask("PORT 127,0,0,1,0,21")), "504");
        std::vector<std::string> reply = Ask(setUp);
        std::smatch m;
        const std::string line = Last(reply);
        uint16_t port = 0;
        // The EPSV reply carries the port in the "|||port|" form and the PASV reply in the tuple
        // form. Whichever is found decides how the port is read.
        if (std::regex_search(line, m, std::regex(R"(\|\|\|(\d+)\|)"))) {
            port = static_cast<uint16_t>(std::stoi(m[1]));
        } else {
            port = PassivePort(line);
        }
        TDataSocket data(port);
        client_->SendLine("RETR f.txt");
        EXPECT_EQ(Code(client_->ReadReply()), "150");
        EXPECT_EQ(data.ReadAll(), "data");
        EXPECT_EQ(Code(client_->ReadReply()), "226");
    }
}

// Two sessions each open a listener at the same time, so the second one cannot reuse the first
// one's port.
TEST_F(FTPTransfers, PassiveListenersNeverShareAPort) {
    // The default data port is taken by another connection's listener: the
    // next one falls back to a port the system chooses.
    host_->Server.DefaultDataPort = FreePortBelowEphemeralRange();
    // A zero here means no usable port was found, and the test cannot run.
    ASSERT_NE(host_->Server.DefaultDataPort, 0);
    Start();
    auto second = host_->Login("u", "p");
    WriteFileText(Root() + "/f.txt", "hello");

    std::vector<std::string> first = Ask("PASV");
    second->SendLine("PASV");
    std::vector<std::string> other = second->ReadReply();
    ASSERT_EQ(Code(first), "227");
    ASSERT_EQ(Code(other), "227");
    const uint16_t p1 = PassivePort(Last(first));
    const uint16_t p2 = PassivePort(Last(other));
    EXPECT_EQ(p1, host_->Server.DefaultDataPort);
    EXPECT_NE(p1, p2);

    // Each connection's data reaches its own listener.
    TDataSocket d2(p2);
    // The sockets connect, and the RETRs are sent, in the opposite order from their PASVs. Each
    // listener must still deliver its own session's file. Each session then reads its 150 and its
    // 226 in turn.
    TDataSocket d1(p1);
    second->SendLine("RETR f.txt");
    client_->SendLine("RETR f.txt");
    EXPECT_EQ(d1.ReadAll(), "hello");
    EXPECT_EQ(d2.ReadAll(), "hello");
    client_->ReadReply();
    second->ReadReply();
    EXPECT_EQ(Code(client_->ReadReply()), "226");
    EXPECT_EQ(Code(second->ReadReply()), "226");
}

// Ports from base + 1 to base + 200 are configured for passive listeners. The first session takes
// the default port `base`, and the second session's EPSV must land within base + 1 to base + 200.
TEST_F(FTPTransfers, PassiveFallbackStaysInTheConfiguredRange) {
    const uint16_t base = FreePortBelowEphemeralRange();
    ASSERT_NE(base, 0);
    host_->Server.DefaultDataPort = base;
    host_->Server.StorePASVBoundPortMin(base + 1);
    host_->Server.StorePASVBoundPortMax(base + 200);
    Start();
    auto second = host_->Login("u", "p");
    ASSERT_EQ(PassivePort(Last(Ask("PASV"))), base);
    second->SendLine("EPSV");
    std::smatch m;
    const std::string epsv = Last(second->ReadReply());
    ASSERT_TRUE(std::regex_search(epsv, m, std::regex(R"(\|\|\|(\d+)\|)"))) << epsv;
    const int port = std::stoi(m[1]);
    EXPECT_GT(port, base);
    EXPECT_LE(port, base + 200);
}

// The wait for a passive data connection ends (here shortened from 60 s)
// with 425, and the session goes on.
TEST_F(FTPTransfers, PassiveWaitIsBounded) {
    // OpenTimeoutMs is a shared static atomic, so its value is saved here and restored at the end.
    const int saved = TDataChannel::OpenTimeoutMs.load();
    TDataChannel::OpenTimeoutMs = 200;
    Start();
    WriteFileText(Root() + "/f.txt", "x");
    Ask("PASV");
    client_->SendLine("RETR f.txt");
    EXPECT_EQ(Code(client_->ReadReply()), "150");
    // After 200 ms with no connection to the PASV listener, the 150 is followed by 425.
    EXPECT_EQ(Last(client_->ReadReply()), "425 Can't open data connection.");
    EXPECT_EQ(Code(Ask("NOOP")), "200");
    // The value is restored only after the host has stopped, so the shortened wait stays in force
    // until this session has ended.
    host_->Stop();
    TDataChannel::OpenTimeoutMs = saved;
}

// The 3 * 1024 * 1024 + 17 byte file is sent once over an active connection and once over an
// extended passive one.
TEST_F(FTPTransfers, ActiveAndExtendedPassiveDownloads) {
    Start();
    const std::string content = Pattern(3 * 1024 * 1024 + 17);
    WriteFileText(Root() + "/f.bin", content);

    TDataListener listener;
    const uint16_t port = listener.Port();
    // The PORT bytes encode the listener's port as port / 256 and port % 256. The server connects
    // after sending 150, and the listener's Accept receives that connection.
    EXPECT_EQ(Code(Ask("PORT 127,0,0,1," + std::to_string(port / 256) + "," +
                       std::to_string(port % 256))),
              "200");
    client_->SendLine("RETR f.bin");
    EXPECT_EQ(Code(client_->ReadReply()), "150");
    EXPECT_EQ(listener.Accept()->ReadAll(), content);
    EXPECT_EQ(Code(client_->ReadReply()), "226");

    const std::string epsv = Last(Ask("EPSV"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        epsv, m, std::regex(R"(229 Entering Extended Passive Mode \(\|\|\|(\d+)\|\))")))
        << epsv;
    TDataSocket data(static_cast<uint16_t>(std::stoi(m[1])));
    client_->SendLine("RETR f.bin");
    client_->ReadReply();
    EXPECT_EQ(data.ReadAll(), content);
    EXPECT_EQ(Code(client_->ReadReply()), "226");
}

// ------------------------------------------------------------ directory commands

TEST_F(FTPTransfers, DirectoryCommands) {
    // The lines share one session and run in order, so each step starts in the directory and state
    // the previous ones left behind.
    Start();
    WriteFileText(Root() + "/empty.txt", "");
    WriteFileText(Root() + "/five.txt", "12345");
    struct Case {
        const char* line;
        const char* reply;
    };
    // Cases to note. MKD and XMKD on an existing directory differ, 550 against 551. Backslashes
    // act as separators. CDUP answers 250 with the new path. A bare CWD returns to "/", and a
    // quote in a name is doubled in the PWD reply. MDTM with "+60" sets a time that reads back one
    // hour later. A malformed date is taken as part of the file name. A failed RNTO keeps the RNFR
    // for the next RNTO. After REIN, DELE answers 550 while CWD and RNTO answer 530.
    const Case cases[] = {
        {"PWD", "257 \"/\" is working directory."},
        {"MKD pub/", "257 Requested file action okay, completed."},
        {"XMKD pub/a", "257 Requested file action okay, completed."},
        {"MKD pub", "550 /pub: File exists"},
        {"XMKD pub", "551 /pub: File exists"},
        {"CWD pub\\a\\", "250 CWD Command successful."},
        {"PWD", "257 \"/pub/a\" is working directory."},
        {"CDUP", "250 \"/pub\" is working directory."},
        {"XCWD a", "250 XCWD Command successful."},
        {"CWD ..", "250 CWD Command successful."},
        {"XPWD", "257 \"/pub\" is working directory."},
        {"CWD missing", "550 /pub/missing: No such file or directory"},
        {"CWD", "250 CWD Command successful."},
        {"PWD", "257 \"/\" is working directory."},
        {"MKD q\"uote", "257 Requested file action okay, completed."},
        {"CWD q\"uote", "250 CWD Command successful."},
        {"PWD", "257 \"/q\"\"uote\" is working directory."},
        {"CWD ../..", "250 CWD Command successful."},
        {"PWD", "257 \"/\" is working directory."},
        {"SIZE five.txt", "213 5"},
        {"SIZE empty.txt", "213 0"},
        {"SIZE pub", "550 Requested action aborted: local error in processing."},
        {"MDTM 20090705080403+60 five.txt", "253 Date/time changed okay."},
        {"MDTM five.txt", "213 20090705090403"},
        {"MDTM 20091305080403 five.txt",
         "550 /20091305080403 five.txt: No such file or "
         "directory"},
        {"RNTO x", "503 Bad sequence of commands."},
        {"RNFR five.txt", "350 Requested file action pending further information."},
        {"RNTO", "501 Error in parameters to RNTO"},
        {"RNTO six.txt", "250 Ok"},
        {"SIZE six.txt", "213 5"},
        {"DELE six.txt", "250 Requested file action okay, completed."},
        {"DELE six.txt", "550 /six.txt: No such file or directory"},
        {"RMD pub/a", "250 Requested file action okay, completed."},
        {"XRMD pub/", "250 Requested file action okay, completed."},
        {"REIN", "220 Service ready for new user."},
        {"DELE empty.txt", "550 Requested file action not taken."},
        {"CWD /", "530 Not logged in."},
        {"RNTO x", "530 Not logged in."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Last(Ask(c.line)), c.reply);
    }
}

// Removing an event changes how its commands are refused. XCWD, CDUP, RNTO and RETR answer 550
// "not implemented", while SIZE and MDTM answer 500 "not understood".
TEST_F(FTPTransfers, CommandsWithoutTheirEvents) {
    host_->Server.OnChangeDirectory = nullptr;
    host_->Server.OnGetFileSize = nullptr;
    host_->Server.OnGetFileDate = nullptr;
    host_->Server.OnRenameFile = nullptr;
    host_->Server.OnRetrieveFile = nullptr;
    Start();
    EXPECT_EQ(Last(Ask("XCWD a")), "550 \"XCWD\" Command not implemented.");
    EXPECT_EQ(Last(Ask("CDUP")), "550 \"CDUP\" Command not implemented.");
    EXPECT_EQ(Last(Ask("RNTO x")), "550 \"RNTO\" Command not implemented.");
    EXPECT_EQ(Last(Ask("SIZE a")), "500 'SIZE a': command not understood.");
    EXPECT_EQ(Last(Ask("MDTM a.txt")), "500 'MDTM a.txt': command not understood.");
    Ask("PASV");
    // The PASV gives RETR a channel, so its 550 comes from the missing event and not from a
    // missing connection.
    EXPECT_EQ(Last(Ask("RETR a")), "550 \"RETR\" Command not implemented.");
}

}  // namespace
