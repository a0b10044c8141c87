/*
 * Forks a child without write access to a folder, either by switching to uid and gid 65534 when
 * running as root or by making the folder 0555 otherwise. The child runs the body and hands its
 * result back as the exit status.
 */
#include "Unprivileged.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

int RunUnprivileged(const std::string& dir, const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        const bool root = geteuid() == 0;
        // The group is changed before the user, since once the uid is dropped the process can no
        // longer change its group.
        if (root && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(10);
        if (!root && chmod(dir.c_str(), 0555) != 0)
            _exit(11);
        try {
            _exit(body());
        } catch (...) {
            _exit(12);
        }
    }
    if (child < 0)
        return -1;
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Runs in the parent whatever the child did, so the folder gets 0700 back even after a
    // failure.
    chmod(dir.c_str(), 0700);
    return waited == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
