// Runs the test FTP host from the command line for end-to-end tests:
//   ftp_test_host ROOT USER PASSWORD [--anonymous] [--loose-anonymous]
//                 [--password-delay MS] [--password-attempts N]
//                 [--data-port N] [--pasv-range MIN MAX]
// Prints the bound port on stdout, then serves until stdin closes or
// SIGTERM/SIGINT arrives.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "FtpTestHost.h"
#include "FtpTestListing.h"

namespace {

int Usage() {
    std::cerr << "usage: ftp_test_host ROOT USER PASSWORD [--anonymous] [--loose-anonymous]"
                 " [--password-delay MS] [--password-attempts N] [--data-port N]"
                 " [--pasv-range MIN MAX]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return Usage();
    }
    // Every thread inherits the blocked signals; the main thread takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        TFtpTestHost host({{argv[2], argv[3]}}, argv[1]);
        for (int i = 4; i < argc; ++i) {
            std::string option = argv[i];
            if (option == "--anonymous") {
                host.Server.AllowAnonymousLogin = true;
            } else if (option == "--loose-anonymous") {
                host.Server.AllowAnonymousLogin = true;
                host.Server.AnonymousPassStrictCheck = false;
            } else if (option == "--password-delay" && i + 1 < argc) {
                host.Server.FTPSecurityOptions.InvalidPassDelay = StrToInt(argv[++i]);
            } else if (option == "--password-attempts" && i + 1 < argc) {
                host.Server.FTPSecurityOptions.PasswordAttempts = StrToInt(argv[++i]);
            } else if (option == "--data-port" && i + 1 < argc) {
                host.Server.DefaultDataPort = StrToInt(argv[++i]);
            } else if (option == "--pasv-range" && i + 2 < argc) {
                host.Server.StorePASVBoundPortMin(StrToInt(argv[++i]));
                host.Server.StorePASVBoundPortMax(StrToInt(argv[++i]));
            } else {
                return Usage();
            }
        }
        InstallListingEvent(host);
        host.Start();
        std::cout << host.Port() << std::endl;

        std::thread stdinWatch([] {
            char buffer[256];
            while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            kill(getpid(), SIGTERM);
        });
        stdinWatch.detach();

        int signal = 0;
        sigwait(&stopSignals, &signal);
        host.Stop();
    } catch (const std::exception& error) {
        std::cerr << "ftp_test_host: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
