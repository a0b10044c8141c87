/*
 * ftp_burst: many FTP clients at once against one server on 127.0.0.1,
 * driven by non-blocking sockets and epoll in one thread per process, so
 * that what is timed is the server, not the client's own threads.
 *
 *   ftp_burst login --port P --user U --clients N
 *       N connections at once, each USER + PASS until its 230; timed from
 *       the first connect to the last 230.
 *   ftp_burst retr --port P --user U --clients N --path /file --size BYTES
 *   ftp_burst stor --port P --user U --clients N --path /dir/c%03d.bin
 *                  --source FILE --size BYTES
 *       N sessions logged in (and switched to TYPE I) beforehand; then all
 *       at once PASV + RETR (or STOR of FILE's first BYTES bytes); timed from
 *       the first PASV to the last transfer complete (226 and, for RETR,
 *       the end of the data with exactly BYTES bytes counted).
 *
 * The password comes from $BENCH_PASSWORD. --procs K splits the clients
 * over K processes, each with an epoll loop of its own, so that a client
 * moving gigabytes does not run out of one core; the timed phase of every
 * process starts together. --hold prints "ready" once every session is set
 * up and waits for a line on standard input before the timed phase (the
 * caller prepares the machine meanwhile). --timeout bounds each phase
 * (seconds, default 600).
 *
 * Prints one JSON object: {"seconds": S or null, "done": D, "failed": F,
 * "errors": [up to 3 texts]}.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Chosen by the first argument. Login times the logins themselves, while retr and stor log every
   session in before the clock starts and time only the transfers. */
enum mode { MODE_LOGIN, MODE_RETR, MODE_STOR };

/* A client moves forward through these states in order and can drop to P_FAILED from any of them.
   After a 230, login mode jumps from P_PASS straight to P_DONE, and the transfer modes go on
   through P_TYPE, P_READY, P_PASV and P_TRANSFER. run_until stops waiting for a client once it
   reaches the target state, P_DONE or P_FAILED. */
enum phase {
    P_NEW,
    P_CONNECTING,
    P_GREETING,
    P_USER,
    P_PASS,
    P_TYPE,
    P_READY,
    P_PASV,
    P_TRANSFER,
    P_DONE,
    P_FAILED
};

/* One session. index tags its epoll events and places it in the process's array. number is unique
   across all processes and appears in error texts and in the STOR path. */
struct client {
    int index;  /* in this process's share */
    int number; /* among all clients */
    /* The control socket, set to -1 once fail has closed it. */
    int ctl;
    /* The data socket, or -1 when no transfer is open. */
    int data;
    enum phase phase;
    /* Control bytes held until a newline ends them. The last byte is kept free for the terminating
       NUL. */
    char in[2048];
    size_t in_len;
    /* data_connected is set when the non-blocking connect completes with no SO_ERROR, and data_eof
       is set when a RETR's data ends. */
    int data_connected;
    int data_eof;
    /* got_start records a 125 or 150 reply, and got_end a 226 or 250, for the current transfer. */
    int got_start;
    int got_end;
    /* Bytes counted on RETR or handed to sendfile on STOR; the transfer succeeds only when this
       equals opt.size exactly. */
    long long moved;
    /* Read position in the source file; sendfile advances it, so each client reads the shared
       descriptor independently. */
    off_t offset;
    /* Monotonic time of finish; the latest value over all clients ends the measured span. */
    double done_at;
};

/* Filled once by parse, before fork, so every child works from the same copy. */
struct options {
    enum mode mode;
    int port;
    const char* user;
    const char* password;
    int clients;
    int procs;
    const char* path;
    const char* source;
    /* Bytes a RETR must deliver or a STOR must send; must be positive outside login mode. */
    long long size;
    int hold;
    /* Seconds allowed to each run_until call; the parent waits somewhat longer than this for each
       child. */
    double timeout;
};

/* What each process reports to the parent: written with one write of less
 * than PIPE_BUF bytes, so reports of several processes never mix. */
struct report {
    /* When this process was released by the parent. CLOCK_MONOTONIC is one clock for the whole
       machine, so the parent can compare these times across processes. */
    double started;
    double last_done;
    int done;
    int failed;
    /* Texts of the first three failures only. */
    char errors[3][160];
};

/* Per-process state: each forked child has its own epoll set and its own report to fill. */
static struct options opt;
static int epoll_fd;
/* Opened in the parent and inherited by every child; sendfile with an offset pointer leaves the
   descriptor's own file position untouched. */
static int source_fd = -1;
static struct report rep;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Writes into the slot indexed by the current failure count, before fail increments it. With two
   earlier failures the text goes to slot 2, and a fourth failure (count 3) is dropped. */
static void note_error(const char* format, ...) {
    int used = rep.failed < 3 ? rep.failed : -1;
    if (used >= 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(rep.errors[used], sizeof rep.errors[used], format, args);
        va_end(args);
    }
}

/* The epoll tag packs the client index and the kind of socket as index*2 + is_data; client 5's
   data socket gets 11, which run_until splits back with /2 and %2. Any epoll_ctl error ends the
   process with status 2. */
static void watch(int fd, unsigned events, const struct client* c, int is_data, int op) {
    struct epoll_event ev;
    ev.events = events;
    ev.data.u64 = (unsigned long long)c->index * 2u + (unsigned)is_data;
    if (epoll_ctl(epoll_fd, op, fd, &ev) != 0) {
        perror("epoll_ctl");
        exit(2);
    }
}

/* Closing the descriptor also removes it from the epoll set, since it is never duplicated. */
static void close_data(struct client* c) {
    if (c->data >= 0) {
        close(c->data);
        c->data = -1;
    }
}

/* Counts each client at most once: a client already done or failed is left as it is. format takes
   exactly one %s, filled with detail. Both sockets are closed, so no further events arrive for the
   client. */
static void fail(struct client* c, const char* format, const char* detail) {
    if (c->phase == P_FAILED || c->phase == P_DONE)
        return;
    char text[160];
    snprintf(text, sizeof text, format, detail);
    note_error("client %d: %s", c->number, text);
    rep.failed++;
    c->phase = P_FAILED;
    close_data(c);
    if (c->ctl >= 0) {
        close(c->ctl);
        c->ctl = -1;
    }
}

/* The control connection stays open so the session can send QUIT after the report. */
static void finish(struct client* c) {
    c->phase = P_DONE;
    c->done_at = now();
    rep.done++;
    close_data(c);
}

/* A single send must take the whole line; a short send on a full socket buffer, or a line cut off
   at 512 bytes, fails the client. Callers therefore check for P_FAILED before moving the phase
   forward. */
static void send_line(struct client* c, const char* format, const char* arg) {
    char line[512];
    int n = snprintf(line, sizeof line, format, arg);
    if (n <= 0 || (size_t)n >= sizeof line || send(c->ctl, line, (size_t)n, MSG_NOSIGNAL) != n)
        fail(c, "cannot send %s", format);
}

static struct sockaddr_in loopback(int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/* Sockets are non-blocking so one thread can drive every client; failing to create one ends the
   process. */
static int new_socket(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        exit(2);
    }
    return fd;
}

/* A non-blocking connect normally returns EINPROGRESS. Completion later shows up as writability,
   and run_until or on_data then reads SO_ERROR. 0 means the connect started or finished at once. */
static int start_connect(int fd, int port) {
    struct sockaddr_in a = loopback(port);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) == 0 || errno == EINPROGRESS)
        return 0;
    return -1;
}

/* "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the port, or -1. */
static int pasv_port(const char* line) {
    /* Skips the code, then everything up to the first digit. "227 Entering Passive Mode
       (127,0,0,1,195,80)" gives 195*256+80 = 50000. The four address numbers are read but ignored,
       since every connection goes to loopback. */
    const char* p = line + 3;
    while (*p && (*p < '0' || *p > '9')) p++;
    int v[6];
    if (sscanf(p, "%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return -1;
    return v[4] * 256 + v[5];
}

/* Called from both on_reply and on_data, because the final reply and, for RETR, the end of the
   data may come in either order. Finishing needs both, and then a byte count equal to opt.size;
   1000 bytes counted against a --size of 1048576 fails. */
static void check_transfer_end(struct client* c) {
    if (!c->got_end)
        return;
    if (opt.mode == MODE_RETR && !c->data_eof)
        return;
    if (c->moved == opt.size)
        finish(c);
    else {
        char detail[64];
        snprintf(detail, sizeof detail, "%lld of %lld bytes", c->moved, opt.size);
        fail(c, "transfer ended after %s", detail);
    }
}

/* Resets the per-transfer flags, starts the data connect and sends RETR or STOR at once, without
   waiting for the connect to complete. EPOLLOUT on the new socket reports that completion. */
static void start_data(struct client* c, int port) {
    c->data = new_socket();
    c->data_connected = c->data_eof = c->got_start = c->got_end = 0;
    c->moved = 0;
    c->offset = 0;
    if (start_connect(c->data, port) != 0) {
        fail(c, "data connect: %s", strerror(errno));
        return;
    }
    watch(c->data, EPOLLOUT, c, 1, EPOLL_CTL_ADD);
    if (opt.mode == MODE_RETR) {
        send_line(c, "RETR %s\r\n", opt.path);
    } else {
        char path[256];
        /* opt.path is a printf format taking the client number: /dir/c%03d.bin becomes
           /dir/c007.bin for client 7. */
        snprintf(path, sizeof path, opt.path, c->number);
        send_line(c, "STOR %s\r\n", path);
    }
    if (c->phase != P_FAILED)
        c->phase = P_TRANSFER;
}

/* The data connection is writable and the server said it is ready. */
static void want_upload(struct client* c) {
    /* Upload starts only when all three hold: the connect completed, the server's 125/150 arrived,
       and bytes remain. Both events call this, because either may come last. */
    if (c->data >= 0 && c->data_connected && c->got_start && c->moved < opt.size)
        watch(c->data, EPOLLOUT, c, 1, EPOLL_CTL_MOD);
}

/* Handles one final reply line according to the phase that is waiting for it. Any reply outside
   the expected codes fails the client. */
static void on_reply(struct client* c, int code, const char* line) {
    switch (c->phase) {
        case P_GREETING:
            if (code == 220) {
                send_line(c, "USER %s\r\n", opt.user);
                if (c->phase != P_FAILED)
                    c->phase = P_USER;
            } else if (code != 120) {
                fail(c, "greeting: %s", line);
            }
            return;
        case P_USER:
        case P_PASS:
            /* USER and PASS share one case so that a 230 straight after USER, with no password
               asked, is accepted too. */
            if (c->phase == P_USER && code == 331) {
                send_line(c, "PASS %s\r\n", opt.password);
                if (c->phase != P_FAILED)
                    c->phase = P_PASS;
            } else if (code == 230) {
                if (opt.mode == MODE_LOGIN) {
                    finish(c);
                } else {
                    send_line(c, "TYPE I\r\n", "");
                    if (c->phase != P_FAILED)
                        c->phase = P_TYPE;
                }
            } else {
                fail(c, "login: %s", line);
            }
            return;
        case P_TYPE:
            if (code == 200)
                c->phase = P_READY;
            else
                fail(c, "TYPE I: %s", line);
            return;
        case P_PASV: {
            int port = code == 227 ? pasv_port(line) : -1;
            /* A missing or non-positive port fails the client. */
            if (port <= 0)
                fail(c, "PASV: %s", line);
            else
                start_data(c, port);
            return;
        }
        case P_TRANSFER:
            /* Preliminary replies: the server is about to use the data connection. */
            if (code == 125 || code == 150) {
                c->got_start = 1;
                if (opt.mode == MODE_STOR)
                    want_upload(c);
            } else if (code == 226 || code == 250) {
                c->got_end = 1;
                check_transfer_end(c);
            } else {
                fail(c, "transfer: %s", line);
            }
            return;
        /* Replies arriving while a client is connecting, ready, done or new are not expected. */
        default:
            fail(c, "unexpected reply: %s", line);
    }
}

static void on_control(struct client* c) {
    /* Reads after any partial line already held, leaving room for the NUL that strchr and strlen
       below rely on. */
    ssize_t n = recv(c->ctl, c->in + c->in_len, sizeof c->in - 1 - c->in_len, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        fail(c, "control connection closed (%s)", n < 0 ? strerror(errno) : "end");
        return;
    }
    c->in_len += (size_t)n;
    c->in[c->in_len] = '\0';
    /* Every complete line; a final reply line ("ddd " or "ddd") is handled. */
    char* start = c->in;
    char* end;
    /* Stops once the client fails, because fail has closed the control socket and the remaining
       text no longer matters. */
    while (c->phase != P_FAILED && (end = strchr(start, '\n')) != NULL) {
        *end = '\0';
        if (end > start && end[-1] == '\r')
            end[-1] = '\0';
        size_t len = strlen(start);
        /* Only final reply lines pass: a digit 1-5, two more digits, then a space or the end of
           the line. Continuation lines such as "230-" and plain text lines are skipped. */
        if (len >= 3 && start[0] >= '1' && start[0] <= '5' && start[1] >= '0' &&
            start[1] <= '9' && start[2] >= '0' && start[2] <= '9' &&
            (len == 3 || start[3] == ' ')) {
            on_reply(c, atoi(start), start);
        }
        start = end + 1;
    }
    if (c->phase == P_FAILED)
        return;
    /* Moves the unfinished tail to the front. After "331 ok\r\n230" arrives, the 331 is handled
       and "230" stays as three bytes awaiting its newline. */
    c->in_len = (size_t)(c->in + c->in_len - start);
    memmove(c->in, start, c->in_len);
    /* A full buffer without a newline cannot take any more bytes. */
    if (c->in_len >= sizeof c->in - 1)
        fail(c, "reply line too long%s", "");
}

/* The data socket goes through three stages: the connect completing, then moving the bytes, then
   for STOR waiting for the server to close its side. */
static void on_data(struct client* c, unsigned events) {
    if (c->data < 0)
        return;
    /* The first event after the connect, told apart by data_connected. RETR switches to reading,
       while STOR watches nothing until want_upload re-arms EPOLLOUT. */
    if (!c->data_connected) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(c->data, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            fail(c, "data connect: %s", strerror(error));
            return;
        }
        c->data_connected = 1;
        watch(c->data, opt.mode == MODE_RETR ? EPOLLIN : 0, c, 1, EPOLL_CTL_MOD);
        if (opt.mode == MODE_STOR)
            want_upload(c);
        return;
    }
    if (opt.mode == MODE_RETR) {
        /* Counted, not copied: MSG_TRUNC drops what TCP received. */
        for (int i = 0; i < 16; i++) {
            /* At most 16 reads per event, so one fast client cannot hold the loop. epoll here is
               level-triggered and reports the socket again while data remains. */
            ssize_t n = recv(c->data, NULL, 1 << 30, MSG_TRUNC | MSG_DONTWAIT);
            if (n > 0) {
                c->moved += n;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            if (n < 0) {
                fail(c, "data: %s", strerror(errno));
                return;
            }
            /* A read of 0 means the server closed the data connection, which in stream mode is the
               end of the file. */
            c->data_eof = 1;
            close_data(c);
            check_transfer_end(c);
            return;
        }
        return;
    }
    /* The upload stage: only on writability and while bytes remain. */
    if (c->moved < opt.size && (events & EPOLLOUT)) {
        for (int i = 0; i < 16 && c->moved < opt.size; i++) {
            /* Asks for all that remains; sendfile may take less, and the loop or a later event
               sends the rest. */
            ssize_t n = sendfile(c->data, source_fd, &c->offset, (size_t)(opt.size - c->moved));
            if (n > 0) {
                c->moved += n;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            /* A return of 0 means the source file ended before --size bytes. */
            fail(c, "upload: %s", n < 0 ? strerror(errno) : "source file too short");
            return;
        }
        if (c->moved == opt.size) {
            /* All sent: the end of the data tells the server the file is whole. */
            shutdown(c->data, SHUT_WR);
            /* Waits only for the server to close; success is still judged by the 226 through
               check_transfer_end. */
            watch(c->data, EPOLLIN, c, 1, EPOLL_CTL_MOD);
        }
        return;
    }
    /* After the upload: the server closing its side. */
    char scrap[256];
    /* Reads and discards whatever arrives until the server's close, then drops the socket. */
    ssize_t n = recv(c->data, scrap, sizeof scrap, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        close_data(c);
}

/* Counts clients that are neither failed, done, nor already at the target phase. */
static int pending(struct client* cs, int count, enum phase until) {
    int left = 0;
    for (int i = 0; i < count; i++)
        if (cs[i].phase != P_FAILED && cs[i].phase != P_DONE && cs[i].phase != until)
            left++;
    return left;
}

/* Runs the event loop until every client reached `until`, is done or failed. */
static void run_until(struct client* cs, int count, enum phase until) {
    struct epoll_event events[256];
    double deadline = now() + opt.timeout;
    while (pending(cs, count, until) > 0) {
        double left = deadline - now();
        if (left <= 0) {
            for (int i = 0; i < count; i++)
                if (cs[i].phase != P_FAILED && cs[i].phase != P_DONE && cs[i].phase != until)
                    fail(&cs[i], "no answer within the time limit%s", "");
            return;
        }
        /* The +1 ms keeps a remainder under a millisecond from becoming a zero-timeout poll;
           0.0004 s left becomes a 1 ms wait. */
        int n = epoll_wait(epoll_fd, events, 256, (int)(left * 1000) + 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            perror("epoll_wait");
            exit(2);
        }
        for (int k = 0; k < n; k++) {
            struct client* c = &cs[events[k].data.u64 / 2];
            if (events[k].data.u64 % 2) {
                on_data(c, events[k].events);
            } else if (c->phase == P_CONNECTING) {
                int error = 0;
                socklen_t len = sizeof error;
                getsockopt(c->ctl, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error != 0) {
                    fail(c, "connect: %s", strerror(error));
                } else {
                    c->phase = P_GREETING;
                    watch(c->ctl, EPOLLIN, c, 0, EPOLL_CTL_MOD);
                }
            } else if (c->ctl >= 0) {
                on_control(c);
            }
        }
    }
}

/* Starts every connect before waiting for any, so all of them proceed at once. A connect that
   cannot start fails only its own client. */
static void connect_all(struct client* cs, int count) {
    for (int i = 0; i < count; i++) {
        if (start_connect(cs[i].ctl, opt.port) != 0) {
            fail(&cs[i], "connect: %s", strerror(errno));
            continue;
        }
        cs[i].phase = P_CONNECTING;
        watch(cs[i].ctl, EPOLLOUT, &cs[i], 0, EPOLL_CTL_ADD);
    }
}

/* One process's share of the clients, numbered from `first`. */
static void run_share(int first, int count, int ready_fd, int go_fd, int report_fd) {
    /* The child's whole life: untimed set-up, one ready byte, a wait for the gate, the timed
       phase, one report, then teardown. It never returns. */
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    struct client* cs = calloc((size_t)count, sizeof *cs);
    if (epoll_fd < 0 || cs == NULL) {
        perror("set-up");
        exit(2);
    }
    for (int i = 0; i < count; i++) {
        cs[i].index = i;
        cs[i].number = first + i;
        cs[i].data = -1;
        cs[i].ctl = new_socket();
        cs[i].phase = P_NEW;
    }
    /* Sessions for a transfer are made before the clock. */
    if (opt.mode != MODE_LOGIN) {
        connect_all(cs, count);
        run_until(cs, count, P_READY);
    }
    /* Only the byte's arrival matters; the parent reads one byte per child. */
    char byte = 'r';
    if (write(ready_fd, &byte, 1) != 1)
        exit(2);
    /* Every process starts when the parent closes the other end. */
    while (read(go_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    /* The clock starts after the gate opens, so waiting for other processes is not timed. */
    rep.started = now();
    if (opt.mode == MODE_LOGIN) {
        connect_all(cs, count);
    } else {
        for (int i = 0; i < count; i++) {
            /* Only sessions that reached READY during set-up take part; the others are already
               counted as failed. */
            if (cs[i].phase != P_READY)
                continue;
            send_line(&cs[i], "PASV\r\n", "");
            if (cs[i].phase != P_FAILED)
                cs[i].phase = P_PASV;
        }
    }
    run_until(cs, count, P_DONE);
    for (int i = 0; i < count; i++) {
        if (cs[i].phase == P_DONE && cs[i].done_at > rep.last_done)
            rep.last_done = cs[i].done_at;
    }
    /* The report goes out before QUIT and closing, so the teardown stays outside both the times
       and the counts. */
    if (write(report_fd, &rep, sizeof rep) != (ssize_t)sizeof rep)
        exit(2);
    /* Untimed: the sessions go. */
    for (int i = 0; i < count; i++) {
        if (cs[i].ctl >= 0) {
            send(cs[i].ctl, "QUIT\r\n", 6, MSG_NOSIGNAL);
            close(cs[i].ctl);
        }
        close_data(&cs[i]);
    }
    /* exit, not return, so the child never falls back into the parent's fork loop. */
    exit(0);
}

static void usage(void) {
    fprintf(stderr,
            "usage: ftp_burst login|retr|stor --port P --user U --clients N [--procs K]\n"
            "       [--path P] [--source FILE] [--size BYTES] [--hold] [--timeout S]\n");
    exit(2);
}

/* Every option except --hold takes a value, and an unknown name or a missing value prints the
   usage. atoi gives 0 for text that is not a number, which the checks below reject for port,
   clients and procs. */
static void parse(int argc, char** argv) {
    if (argc < 2)
        usage();
    if (strcmp(argv[1], "login") == 0)
        opt.mode = MODE_LOGIN;
    else if (strcmp(argv[1], "retr") == 0)
        opt.mode = MODE_RETR;
    else if (strcmp(argv[1], "stor") == 0)
        opt.mode = MODE_STOR;
    else
        usage();
    opt.procs = 1;
    opt.timeout = 600;
    for (int i = 2; i < argc; i++) {
        const char* name = argv[i];
        if (strcmp(name, "--hold") == 0) {
            opt.hold = 1;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char* value = argv[++i];
        if (strcmp(name, "--port") == 0)
            opt.port = atoi(value);
        else if (strcmp(name, "--user") == 0)
            opt.user = value;
        else if (strcmp(name, "--clients") == 0)
            opt.clients = atoi(value);
        else if (strcmp(name, "--procs") == 0)
            opt.procs = atoi(value);
        else if (strcmp(name, "--path") == 0)
            opt.path = value;
        else if (strcmp(name, "--source") == 0)
            opt.source = value;
        else if (strcmp(name, "--size") == 0)
            opt.size = atoll(value);
        else if (strcmp(name, "--timeout") == 0)
            opt.timeout = atof(value);
        else
            usage();
    }
    opt.password = getenv("BENCH_PASSWORD");
    if (opt.port <= 0 || opt.user == NULL || opt.password == NULL || opt.clients <= 0 ||
        opt.procs <= 0 || (opt.mode != MODE_LOGIN && (opt.path == NULL || opt.size <= 0)) ||
        (opt.mode == MODE_STOR && opt.source == NULL))
        usage();
    /* More processes than clients would leave some processes with nothing to run. */
    if (opt.procs > opt.clients)
        opt.procs = opt.clients;
}

/* Used only on the error paths, so that no child outlives the parent. */
static void stop_children(const pid_t* children) {
    for (int p = 0; p < opt.procs; p++) kill(children[p], SIGTERM);
    for (int p = 0; p < opt.procs; p++) waitpid(children[p], NULL, 0);
}

static void print_json_text(const char* s) {
    putchar('"');
    for (; *s; s++) {
        unsigned char ch = (unsigned char)*s;
        if (ch == '"' || ch == '\\')
            printf("\\%c", ch);
        else if (ch < 0x20)
            printf("\\u%04x", ch);
        else
            putchar(ch);
    }
    putchar('"');
}

int main(int argc, char** argv) {
    parse(argc, argv);
    /* Ignored in the parent and, through fork, in every child, so a send to a closed peer returns
       EPIPE instead of ending the process. */
    signal(SIGPIPE, SIG_IGN);
    struct rlimit files;
    /* Each client can hold two sockets, so a large burst needs the soft limit raised to the hard
       one. */
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (opt.mode == MODE_STOR) {
        source_fd = open(opt.source, O_RDONLY | O_CLOEXEC);
        if (source_fd < 0) {
            perror(opt.source);
            return 2;
        }
    }
    /* ready carries one byte per child, go acts as a gate that opens when the parent closes its
       write end, and reports carries one report per child. */
    int ready[2], go[2], reports[2];
    if (pipe2(ready, O_CLOEXEC) || pipe2(go, O_CLOEXEC) || pipe2(reports, O_CLOEXEC)) {
        perror("pipe");
        return 2;
    }
    /* Empties stdout before fork so buffered output is not written again by the children. */
    fflush(stdout);
    pid_t* children = calloc((size_t)opt.procs, sizeof *children);
    if (children == NULL)
        return 2;
    int first = 0;
    for (int p = 0; p < opt.procs; p++) {
        /* Spreads the remainder over the first processes: 10 clients over 3 processes gives 4, 3
           and 3, numbered from 0, 4 and 7. */
        int count = opt.clients / opt.procs + (p < opt.clients % opt.procs);
        pid_t child = fork();
        if (child < 0) {
            perror("fork");
            return 2;
        }
        if (child == 0) {
            /* Each child drops its copy of the gate's write end, so only the parent's copy keeps
               the gate shut. */
            close(go[1]);
            run_share(first, count, ready[1], go[0], reports[1]);
        }
        children[p] = child;
        first += count;
    }
    /* The parent keeps only go[1]; closing it later is the start signal. */
    close(go[0]);
    /* Every process has its sessions set up (each phase has its own limit). */
    for (int p = 0; p < opt.procs; p++) {
        /* One ready byte per child, each awaited for the phase time limit plus one second. */
        char byte;
        struct pollfd pfd = {ready[0], POLLIN, 0};
        if (poll(&pfd, 1, (int)(opt.timeout * 1000) + 1000) != 1 || read(ready[0], &byte, 1) != 1) {
            fprintf(stderr, "ftp_burst: set-up did not end\n");
            stop_children(children);
            return 2;
        }
    }
    if (opt.hold) {
        printf("ready\n");
        fflush(stdout);
        char line[64];
        if (fgets(line, sizeof line, stdin) == NULL)
            return 2;
    }
    /* With the last write end closed, every child's read on go returns 0 at once. */
    close(go[1]);
    struct report total;
    memset(&total, 0, sizeof total);
    double started = 0;
    int errors = 0;
    /* Each child gets five seconds beyond its own phase time limit to report. */
    for (int p = 0; p < opt.procs; p++) {
        struct report r;
        struct pollfd pfd = {reports[0], POLLIN, 0};
        if (poll(&pfd, 1, (int)(opt.timeout * 1000) + 5000) != 1 ||
            read(reports[0], &r, sizeof r) != (ssize_t)sizeof r) {
            fprintf(stderr, "ftp_burst: a process gave no report\n");
            stop_children(children);
            return 2;
        }
        /* The measured span runs from the earliest start to the latest finish over all processes. */
        if (p == 0 || r.started < started)
            started = r.started;
        if (r.last_done > total.last_done)
            total.last_done = r.last_done;
        total.done += r.done;
        total.failed += r.failed;
        /* Keeps at most three texts in total; each process has filled at most min(failed, 3) of
           its slots. */
        for (int e = 0; e < 3 && e < r.failed && errors < 3; e++)
            memcpy(total.errors[errors++], r.errors[e], sizeof r.errors[e]);
    }
    for (int p = 0; p < opt.procs; p++) waitpid(children[p], NULL, 0);
    /* Clients neither done nor failed are reported as failed. */
    int unaccounted = opt.clients - total.done - total.failed;
    printf("{\"seconds\": ");
    /* seconds is null when no client finished. */
    if (total.done > 0)
        printf("%.6f", total.last_done - started);
    else
        printf("null");
    printf(", \"done\": %d, \"failed\": %d, \"errors\": [", total.done,
           total.failed + unaccounted);
    for (int e = 0; e < errors; e++) {
        if (e)
            printf(", ");
        print_json_text(total.errors[e]);
    }
    printf("]}\n");
    return 0;
}
