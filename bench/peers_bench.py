#!/usr/bin/env python3
"""Workload driver of bench/peers_bench.sh (see the comment at its top).

  peers_bench.py prepare --root DIR --owner USER
      makes the files and directories that every server serves.
  peers_bench.py run --name NAME --port PORT --pid PID --root DIR --out FILE
      runs the whole workload against one server already listening on
      127.0.0.1:PORT (password in $BENCH_PASSWORD) and writes its results as JSON.
  peers_bench.py report --results DIR --servers "quaylon vsftpd ..." --out FILE
      prints the table of every server's results and writes it to FILE.

Every connection goes to 127.0.0.1 only; every loop has a fixed count and
every wait a time limit.
"""
import argparse
import contextlib
import datetime
import ftplib
import json
import os
import platform
import pwd
import socket
import subprocess
import sys
import textwrap
import threading
import time

USER = os.environ.get("BENCH_USER", "ftpbench")
HOST = "127.0.0.1"
BIG_MIB = int(os.environ.get("BENCH_BIG_MIB", "1024"))
SMALL_MIB = int(os.environ.get("BENCH_SMALL_MIB", "10"))
CLIENTS = int(os.environ.get("BENCH_CLIENTS", "200"))
DIR_SIZES = [int(n) for n in os.environ.get("BENCH_DIRS", "10000 100000").split()]
REPEAT = int(os.environ.get("BENCH_REPEAT", "2"))
# Which workloads run: any of "single logins concurrent listings biglistings".
PHASES = os.environ.get("BENCH_PHASES", "single logins concurrent listings biglistings").split()
# Entries of the folder of empty files that the big listings read.
BIG_DIR = int(os.environ.get("BENCH_BIG_DIR", "1000000"))
BIG_DIR_PREFIX = "empty-"
# Sessions that list the big folder at once.
BIG_LISTERS = 4
# How often the memory sampler reads the resident sizes of the server's
# processes, how often it looks for new ones, and how long after the big
# listings the server's resident size is read again.
SAMPLE_SECONDS = 0.005
TREE_SECONDS = 0.1
SETTLE_SECONDS = 5
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
SOCKET_TIMEOUT = 120.0
PHASE_LIMIT = float(os.environ.get("BENCH_PHASE_LIMIT", "600"))
ENTRY_PREFIX = "entry_"
CHUNK = 1 << 20
# What the scratch file of warm_page_cache() holds before a login or listing run.
WARM_SMALL = 256 << 20
# The C client (bench/ftp_burst.c) that drives the bursts of CLIENTS sessions:
# one epoll loop per process and no threads, so that the rows time the
# server, not the client's own threads. BURST_PROCS processes share the
# 200-client transfer rows (a single core could not move their gigabytes as
# fast as a server sends them); the login row runs in one.
BURST = os.environ.get("BENCH_BURST", "")
BURST_PROCS = int(os.environ.get("BENCH_BURST_PROCS", "4"))
# The client's nice value (the benchmark runs as root).
BURST_NICE = -10
# The pause between two login runs, after the first run's sessions have
# quit: long enough that every server has let them go (forked session
# processes ended, threads kept for a next connection given up), so that
# each run meets the server as the first one did.
LOGIN_SETTLE_SECONDS = 3


def big_name():
    return "big-%dM.bin" % BIG_MIB


def small_name():
    return "small-%dM.bin" % SMALL_MIB


def dir_name(count):
    return "dir-%d" % count


def big_dir_name():
    return "%s%d" % (BIG_DIR_PREFIX, BIG_DIR)


def entry_name(i):
    return "%s%07d.txt" % (ENTRY_PREFIX, i)


# ------------------------------------------------------------------ prepare


def make_file(path, size):
    if os.path.isfile(path) and os.path.getsize(path) == size:
        return
    block = os.urandom(CHUNK)
    with open(path + ".part", "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
    os.replace(path + ".part", path)


def fill_empty_folder(folder, count, owner):
    """Makes folder hold exactly count empty files named by entry_name(), owned by owner.

    A folder that already holds them is kept: even with bare open/close calls
    a million files take a while, so they are made once and reused by every
    run and server. Each file gets its owner as it is made, so that prepare()
    need not walk them.
    """
    os.makedirs(folder, exist_ok=True)
    os.chown(folder, owner.pw_uid, owner.pw_gid)
    with os.scandir(folder) as entries:
        present = {entry.name for entry in entries}
    wanted = [entry_name(i) for i in range(count)]
    if len(present) == count and present.issuperset(wanted):
        return
    folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in present.difference(wanted):
            os.unlink(name, dir_fd=folder_fd)
        for name in wanted:
            if name in present:
                continue
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=folder_fd)
            os.fchown(fd, owner.pw_uid, owner.pw_gid)
            os.close(fd)
    finally:
        os.close(folder_fd)


def prepare(args):
    owner = pwd.getpwnam(args.owner)
    root = args.root
    os.makedirs(root, exist_ok=True)
    make_file(os.path.join(root, big_name()), BIG_MIB << 20)
    make_file(os.path.join(root, small_name()), SMALL_MIB << 20)
    for count in DIR_SIZES:
        folder = os.path.join(root, dir_name(count))
        os.makedirs(folder, exist_ok=True)
        present = sum(1 for name in os.listdir(folder) if name.startswith(ENTRY_PREFIX))
        if present != count:
            for i in range(count):
                name = os.path.join(folder, entry_name(i))
                if not os.path.exists(name):
                    with open(name, "wb") as f:
                        f.write(b"x" * (i % 97))
    if "biglistings" in PHASES:
        fill_empty_folder(os.path.join(root, big_dir_name()), BIG_DIR, owner)
    os.makedirs(os.path.join(root, "up"), exist_ok=True)
    for folder, dirs, files in os.walk(root):
        if folder == root:
            # Owned as they were made (fill_empty_folder); walking a
            # million files would cost every run seconds.
            dirs[:] = [d for d in dirs if not d.startswith(BIG_DIR_PREFIX)]
        os.chown(folder, owner.pw_uid, owner.pw_gid)
        for name in files:
            os.lchown(os.path.join(folder, name), owner.pw_uid, owner.pw_gid)


# ------------------------------------------------------------------ client helpers


def login(port, password):
    ftp = ftplib.FTP()
    ftp.connect(HOST, port, timeout=SOCKET_TIMEOUT)
    ftp.login(USER, password)
    return ftp


def close_sessions(sessions):
    for ftp in sessions:
        if ftp is None:
            continue
        try:
            ftp.quit()
        except (OSError, EOFError, ftplib.Error):
            pass
        ftp.close()


def retrieve(ftp, path):
    """Downloads path into nothing; returns the byte count."""
    ftp.voidcmd("TYPE I")
    buffer = bytearray(CHUNK)
    total = 0
    with ftp.transfercmd("RETR " + path) as data:
        while True:
            n = data.recv_into(buffer)
            if n == 0:
                break
            total += n
    ftp.voidresp()
    return total


def store(ftp, path, source):
    """Uploads the local file source as path; returns the byte count sent."""
    ftp.voidcmd("TYPE I")
    with open(source, "rb") as f, ftp.transfercmd("STOR " + path) as data:
        sent = data.sendfile(f)
        data.shutdown(socket.SHUT_WR)
        # Wait for the server to close its side before the final reply.
        data.recv(1)
    ftp.voidresp()
    return sent


def listing(ftp, command):
    """Runs LIST, NLST or MLSD of the current directory; returns what came, in
    pieces, for entry_count() to count once the clock has stopped."""
    ftp.voidcmd("TYPE A")
    chunks = []
    with ftp.transfercmd(command) as data:
        while True:
            piece = data.recv(CHUNK)
            if not piece:
                break
            chunks.append(piece)
    ftp.voidresp()
    return chunks


def entry_count(chunks):
    """The entry lines of a listing: "total", "." and ".." lines hold no entry name."""
    return b"".join(chunks).count(ENTRY_PREFIX.encode())


def listing_at_once(sessions, command):
    """Runs command on every session at the same time; returns what each got."""
    got = [None] * len(sessions)
    errors = []
    start = threading.Barrier(len(sessions), timeout=PHASE_LIMIT)

    def client(i):
        try:
            start.wait()
            got[i] = listing(sessions[i], command)
        except (OSError, EOFError, ftplib.Error, threading.BrokenBarrierError) as e:
            errors.append(e)

    threads = [threading.Thread(target=client, args=(i,), daemon=True)
               for i in range(len(sessions))]
    for t in threads:
        t.start()
    deadline = time.monotonic() + PHASE_LIMIT
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    if errors:
        first = errors[0]
        raise TimeoutError(str(first)) if isinstance(first, threading.BrokenBarrierError) else first
    if any(t.is_alive() for t in threads):
        raise TimeoutError("listing not done after %.0f s" % PHASE_LIMIT)
    return got


# ------------------------------------------------------------------ memory


def process_tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def rss_kib(pids):
    """Resident KiB (VmRSS) of each process of pids that still runs."""
    sizes = {}
    for p in pids:
        try:
            with open("/proc/%d/statm" % p) as f:
                sizes[p] = int(f.read().split()[1]) * PAGE_KIB
        except (OSError, IndexError, ValueError):
            continue
    return sizes


def tree_rss_kib(pid):
    return sum(rss_kib(process_tree(pid)).values())


def reset_peak_rss(pid):
    """Sets VmHWM of pid back to its VmRSS; False when the kernel does not let it."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_rss_kib(pid):
    """VmHWM of pid, or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, IndexError, ValueError):
        pass
    return None


class PeakRss:
    """A server's peak resident size over runs, as a rise over the size just
    before each run; rise_mib keeps the highest.

    The peak is the highest sum of RSS over the process tree (peers fork a
    process per session) sampled every SAMPLE_SECONDS, or, where the kernel
    lets the main process's VmHWM be reset, that VmHWM with the rest of the
    tree as it was when the main process was seen largest, if that is more:
    a threaded server's short peak can fall between two samples.
    """

    def __init__(self, pid):
        self.pid = pid
        self.rise_mib = None

    @contextlib.contextmanager
    def watch(self):
        hwm = reset_peak_rss(self.pid)
        pids = process_tree(self.pid)
        sizes = rss_kib(pids)
        before = sum(sizes.values())
        top = {"sum": before, "main": sizes.get(self.pid, 0), "others": before - sizes.get(self.pid, 0)}

        def take(sizes):
            total, main = sum(sizes.values()), sizes.get(self.pid, 0)
            top["sum"] = max(top["sum"], total)
            if main > top["main"]:
                top["main"], top["others"] = main, total - main

        stop = threading.Event()

        def sampler():
            nonlocal pids
            look = time.monotonic() + TREE_SECONDS
            while not stop.wait(SAMPLE_SECONDS):
                if time.monotonic() >= look:
                    pids, look = process_tree(self.pid), time.monotonic() + TREE_SECONDS
                take(rss_kib(pids))

        thread = threading.Thread(target=sampler, daemon=True)
        thread.start()
        try:
            yield
        finally:
            stop.set()
            thread.join()
            take(rss_kib(process_tree(self.pid)))
            peak = top["sum"]
            main_peak = peak_rss_kib(self.pid) if hwm else None
            if main_peak is not None:
                peak = max(peak, main_peak + top["others"])
            rise = (peak - before) / 1024.0
            self.rise_mib = rise if self.rise_mib is None else max(self.rise_mib, rise)


def pss_kib(pid):
    total = 0
    for p in process_tree(pid):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total


# ------------------------------------------------------------------ workloads


def warm_page_cache(root, size):
    """Writes a scratch file of size bytes beside root and deletes it again.

    On a virtual machine whose host takes back the memory the guest leaves
    free, the first write into memory that lay unused for a few seconds
    costs about ten times a write into memory just freed (2 GiB into a new
    file: 5.7 s against 0.4 s on the machine of bench/RESULTS.md), so an
    upload phase measured which server happened to run right after another
    one's files were deleted. Every timed run that takes new memory (uploads,
    logins, listings, the concurrent transfers) starts right after such a
    file gave its pages back, so every server finds memory in the same state.
    """
    scratch = os.path.join(os.path.dirname(os.path.abspath(root)), "warm.scratch")
    block = b"\xa5" * CHUNK
    fd = os.open(scratch, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for _ in range((size + CHUNK - 1) // CHUNK):
            os.write(fd, block)
    finally:
        os.close(fd)
        os.remove(scratch)


def read_through(path):
    """Reads the file at path once, into nothing.

    A file that no one read for a minute or so may have lost part of its
    pages (on the machine of bench/RESULTS.md the kernel pages out file
    data left untouched for about a minute); the first download of it then
    waited for the disk, on whichever server came first after a pause. Read
    here, outside the clock, it is wholly in memory for every server.
    """
    buffer = bytearray(CHUNK)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buffer):
            pass


def best_of(count, work, prepare=None, around=contextlib.nullcontext):
    """Runs work count times, each inside around() but outside the clock;
    returns (best seconds, last result, error text)."""
    best, result, error = None, None, None
    for _ in range(count):
        try:
            if prepare:
                prepare()
            with around():
                start = time.monotonic()
                result = work()
                elapsed = time.monotonic() - start
            best = elapsed if best is None else min(best, elapsed)
        except (OSError, EOFError, ftplib.Error) as e:
            error = "%s: %s" % (type(e).__name__, e)
    return best, result, error


def single_stream(port, password, name, root, results):
    size = BIG_MIB << 20
    ftp = login(port, password)
    try:
        read_through(os.path.join(root, big_name()))
        seconds, got, error = best_of(REPEAT, lambda: retrieve(ftp, "/" + big_name()))
        ok = seconds is not None and got == size
        results["retr_big_mbs"] = size / seconds / 1e6 if ok else None
        results["retr_big_error"] = error if not ok else None
        target = "/up/%s/%s" % (name, big_name())
        local = os.path.join(root, big_name())
        stored = os.path.join(root, "up", name, big_name())

        def fresh_target():
            # Every upload starts on a new file, with no dirty pages of
            # earlier runs waiting for the disk.
            if os.path.exists(stored):
                os.remove(stored)
            os.sync()
            warm_page_cache(root, size)

        seconds, _, error = best_of(REPEAT, lambda: store(ftp, target, local), fresh_target)
        ok = seconds is not None and os.path.isfile(stored) and os.path.getsize(stored) == size
        results["stor_big_mbs"] = size / seconds / 1e6 if ok else None
        results["stor_big_error"] = error if not ok else ("size" if seconds is None else None)
        ftp.quit()
    finally:
        ftp.close()


def sessions_at_once(port, password):
    """Logs CLIENTS sessions in at once (Python threads, untimed); returns
    (the sessions, None for each that failed, and the errors)."""
    sessions = [None] * CLIENTS
    errors = []
    barrier = threading.Barrier(CLIENTS, timeout=PHASE_LIMIT)

    def client(i):
        try:
            barrier.wait()
            sessions[i] = login(port, password)
        except (OSError, EOFError, ftplib.Error, threading.BrokenBarrierError) as e:
            errors.append("%s: %s" % (type(e).__name__, e))

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + PHASE_LIMIT
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    return sessions, errors


def burst(mode, port, extra, prepare, limit=PHASE_LIMIT):
    """Runs bench/ftp_burst for one timed burst of CLIENTS sessions: the client
    sets its sessions up, then prepare() runs (outside the clock), then the
    burst, in which a client that gets no answer within limit seconds fails;
    returns its result ({"seconds", "done", "failed", "errors"})."""
    if not BURST:
        raise OSError("BENCH_BURST does not name the ftp_burst program")
    command = [BURST, mode, "--port", str(port), "--user", USER, "--clients", str(CLIENTS),
               "--timeout", str(limit), "--hold"] + extra
    # Ahead of the server's threads and processes in the run queue: a client on
    # a machine of its own is never kept waiting by the server's work, and
    # here a server with many threads would otherwise slow its own client.
    with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                          preexec_fn=lambda: os.nice(BURST_NICE)) as client:
        try:
            if client.stdout.readline().strip() != "ready":
                raise OSError("ftp_burst %s: its sessions were not set up" % mode)
            prepare()
            client.stdin.write("go\n")
            client.stdin.flush()
            line = client.stdout.readline()
            client.wait(timeout=PHASE_LIMIT)
        except BaseException:
            client.kill()
            raise
    if client.returncode != 0 or not line:
        raise OSError("ftp_burst %s failed (exit %s)" % (mode, client.returncode))
    return json.loads(line)


def logins_and_memory(port, password, pid, root, results):
    """PSS with CLIENTS idle sessions, read on the server as it came; then
    REPEAT runs of CLIENTS logins at once driven by ftp_burst (one process, no
    threads), the best kept (the one with the fewest failed clients, then the
    fastest), each timed from its first connect to its last 230."""
    results["pss_before_kib"] = pss_kib(pid)
    sessions, errors = sessions_at_once(port, password)
    try:
        # Let the server settle its per-session allocations before reading them.
        time.sleep(2)
        results["pss_sessions_kib"] = pss_kib(pid)
        results["processes_with_sessions"] = len(process_tree(pid))
    finally:
        close_sessions(sessions)
    samples = errors[:3]
    best = None
    for _ in range(REPEAT):
        time.sleep(LOGIN_SETTLE_SECONDS)
        # A client whose handshake a full listen queue dropped waits for a
        # greeting that never comes: it fails after the socket time-out of
        # the other rows' clients.
        got = burst("login", port, [], lambda: warm_page_cache(root, WARM_SMALL),
                    SOCKET_TIMEOUT)
        samples.extend(got["errors"][:3 - len(samples)])
        if got["seconds"] is not None and (best is None or
                                           (got["failed"], got["seconds"]) < best):
            best = (got["failed"], got["seconds"])
    results["login_seconds"] = best[1] if best else None
    results["login_errors"] = best[0] if best else CLIENTS
    results["login_error_sample"] = samples


def concurrent_transfers(port, password, name, root, results):
    """CLIENTS sessions, logged in beforehand, RETR the small file at once;
    then CLIENTS sessions STOR it at once, each under a name of its own. Both
    driven by ftp_burst (BURST_PROCS processes), timed from the first PASV to
    the last transfer complete; every byte is counted, and the stored files
    are checked on disk."""
    size = SMALL_MIB << 20
    local = os.path.join(root, small_name())
    common = ["--size", str(size), "--procs", str(BURST_PROCS)]
    os.sync()
    samples = []
    for key, mode, extra in (
            ("many_retr", "retr", ["--path", "/" + small_name()]),
            ("many_stor", "stor", ["--path", "/up/%s/c%%03d.bin" % name, "--source", local])):
        try:
            got = burst(mode, port, extra + common,
                        lambda: warm_page_cache(root, CLIENTS * size))
        except OSError as e:
            got = {"seconds": None, "done": 0, "failed": CLIENTS, "errors": [str(e)]}
        results[key + "_seconds"] = got["seconds"]
        results[key + "_errors"] = got["failed"]
        samples.extend(got["errors"])
    stored_ok = 0
    for i in range(CLIENTS):
        path = os.path.join(root, "up", name, "c%03d.bin" % i)
        if os.path.isfile(path) and os.path.getsize(path) == size:
            stored_ok += 1
    results["many_stor_errors"] = max(results["many_stor_errors"], CLIENTS - stored_ok)
    results["many_error_sample"] = samples[:3]


def record_listing(results, key, count, seconds, entries, error):
    """Files one listing row: "n/a" for a command the server lacks, else the
    best time, marked cut when fewer entries than the folder's came; returns
    whether a time was filed."""
    if error and error.split(":", 1)[-1].strip()[:3] in ("500", "502", "504"):
        results[key] = "n/a"
    elif seconds is None or entries is None or entries > count:
        results[key] = None
        results[key + "_error"] = error or "%s of %d entries" % (entries, count)
    else:
        results[key] = seconds
        if entries < count:
            results[key + "_cut"] = [entries, count]
        return True
    return False


def listings(port, password, root, results):
    ftp = login(port, password)
    try:
        for count in DIR_SIZES:
            ftp.cwd("/" + dir_name(count))
            for command in ("LIST", "MLSD"):
                key = "%s_%d" % (command.lower(), count)
                try:
                    seconds, chunks, error = best_of(REPEAT, lambda: listing(ftp, command),
                                                    lambda: warm_page_cache(root, WARM_SMALL))
                except ftplib.error_perm as e:
                    seconds, chunks, error = None, None, str(e)
                entries = entry_count(chunks) if chunks is not None else None
                record_listing(results, key, count, seconds, entries, error)
        ftp.quit()
    finally:
        ftp.close()


def big_listings(port, password, pid, root, results):
    """LIST, NLST and MLSD of the folder of BIG_DIR empty files, then
    BIG_LISTERS LISTs of it at once, each with the server's peak resident size
    (PeakRss); then its resident size once they all ended and SETTLE_SECONDS
    passed, all as rises over the size before."""
    before = tree_rss_kib(pid)
    jobs = [("big_" + c.lower(), 1, lambda sessions, c=c: listing(sessions[0], c),
             entry_count) for c in ("LIST", "NLST", "MLSD")]
    jobs.append(("big_list%d" % BIG_LISTERS, BIG_LISTERS,
                 lambda sessions: listing_at_once(sessions, "LIST"),
                 lambda got: min(entry_count(chunks) for chunks in got)))
    for key, clients, work, count in jobs:
        # Sessions of its own for each row: memory that a session keeps from
        # one listing would hide part of the next one's rise.
        sessions = []
        try:
            for _ in range(clients):
                sessions.append(login(port, password))
                sessions[-1].cwd("/" + big_dir_name())
            peak = PeakRss(pid)
            seconds, got, error = best_of(REPEAT, lambda: work(sessions),
                                          lambda: warm_page_cache(root, WARM_SMALL), peak.watch)
            entries = count(got) if got is not None else None
            del got
            if record_listing(results, key, BIG_DIR, seconds, entries, error):
                results[key + "_peak_mib"] = peak.rise_mib
            elif results[key] == "n/a":
                results[key + "_peak_mib"] = "n/a"
        finally:
            close_sessions(sessions)
    time.sleep(SETTLE_SECONDS)
    results["big_after_mib"] = (tree_rss_kib(pid) - before) / 1024.0


def run(args):
    password = os.environ["BENCH_PASSWORD"]
    results = {"name": args.name}
    os.makedirs(os.path.join(args.root, "up", args.name), exist_ok=True)
    owner = pwd.getpwnam(USER)
    os.chown(os.path.join(args.root, "up", args.name), owner.pw_uid, owner.pw_gid)
    steps = [
        ("single", "single stream",
         lambda: single_stream(args.port, password, args.name, args.root, results)),
        ("logins", "logins", lambda: logins_and_memory(args.port, password, args.pid, args.root, results)),
        ("concurrent", "concurrent",
         lambda: concurrent_transfers(args.port, password, args.name, args.root, results)),
        ("listings", "listings", lambda: listings(args.port, password, args.root, results)),
        ("biglistings", "big listings",
         lambda: big_listings(args.port, password, args.pid, args.root, results)),
    ]
    for phase, title, step in steps:
        if phase not in PHASES:
            continue
        print("  %s: %s" % (args.name, title), flush=True)
        try:
            step()
        except (OSError, EOFError, ftplib.Error) as e:
            results["error_" + title] = "%s: %s" % (type(e).__name__, e)
            print("    failed: %s" % results["error_" + title], flush=True)
    upload = os.path.join(args.root, "up", args.name)
    for entry in os.listdir(upload):
        os.remove(os.path.join(upload, entry))
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)


# ------------------------------------------------------------------ report

ROWS = [
    # (key, title, unit, higher is better)
    ("retr_big_mbs", "RETR %d MiB, one stream" % BIG_MIB, "MB/s", True),
    ("stor_big_mbs", "STOR %d MiB, one stream" % BIG_MIB, "MB/s", True),
    ("login_seconds", "%d concurrent connect + login" % CLIENTS, "s", False),
    ("pss_sessions_mib", "PSS with %d idle sessions" % CLIENTS, "MiB", False),
    ("many_retr_seconds", "%d clients x RETR %d MiB" % (CLIENTS, SMALL_MIB), "s", False),
    ("many_stor_seconds", "%d clients x STOR %d MiB" % (CLIENTS, SMALL_MIB), "s", False),
] + [(("%s_%d" % (c.lower(), n)), "%s of %s entries" % (c, format(n, ",")), "s", False)
     for n in DIR_SIZES for c in ("LIST", "MLSD")]
BIG_ROWS = [("big_%s" % c.lower(), "%s of %s entries" % (c, format(BIG_DIR, ",")))
            for c in ("LIST", "NLST", "MLSD")] + [
    ("big_list%d" % BIG_LISTERS, "%d concurrent LISTs of %s entries" % (BIG_LISTERS, format(BIG_DIR, ",")))]
ROWS += [(key, title, "s", False) for key, title in BIG_ROWS]
ROWS += [(key + "_peak_mib", "peak RSS during " + title, "MiB", False) for key, title in BIG_ROWS]
ROWS += [("big_after_mib", "RSS %d s after the big listings" % SETTLE_SECONDS, "MiB", False)]


def row_phase(key):
    """The workload (BENCH_PHASES) that fills a row."""
    if key.startswith(("retr_big", "stor_big")):
        return "single"
    if key.startswith(("login", "pss")):
        return "logins"
    if key.startswith("many_"):
        return "concurrent"
    if key.startswith("big_"):
        return "biglistings"
    return "listings"


def is_rise(key):
    """Rows of memory taken as a rise over a size before: they can be about
    nothing, so the ratio counts anything under 1 MiB as 1 MiB."""
    return key.startswith("big_") and key.endswith("_mib")


# The failures that go with a row's time: a time reached by dropping
# clients is shown with their count and does not compete for "best".
FAILURES = {"login_seconds": "login_errors", "many_retr_seconds": "many_retr_errors",
            "many_stor_seconds": "many_stor_errors"}


def cell(results, key):
    """(value, failed clients, cut) of one row in one round's results; cut is
    [entries delivered, entries in the folder] of a listing stopped early,
    and marks the peak memory of that listing too."""
    if key == "pss_sessions_mib":
        kib = results.get("pss_sessions_kib")
        value = kib / 1024.0 if kib else None
    else:
        value = results.get(key)
    cut = results.get(key.replace("_peak_mib", "") + "_cut")
    return value, results.get(FAILURES.get(key, ""), 0) or 0, cut


def best_cell(rounds, row):
    """The best round of one server on one row: clean results first."""
    key, _, _, higher = row
    cells = [cell(r, key) for r in rounds]
    if any(v == "n/a" for v, _, _ in cells):
        return "n/a", 0, None
    numbers = [c for c in cells if isinstance(c[0], (int, float))]
    if not numbers:
        return None, 0, None
    cleanest = min((f, cut is not None) for _, f, cut in numbers)
    clean = [c for c in numbers if (c[1], c[2] is not None) == cleanest]
    return (max if higher else min)(clean, key=lambda c: c[0])


def shown(value, failed, cut=None):
    if value is None:
        text = "failed"
    elif isinstance(value, str):
        text = value
    elif value >= 100:
        text = "%.0f" % value
    elif value >= 10:
        text = "%.1f" % value
    else:
        text = "%.3f" % value
    if failed and value is not None:
        text += " (%d failed)" % failed
    if cut and value is not None:
        text += " (cut: %d of %d)" % tuple(cut)
    return text


def ratio(row, cells, ours, peers):
    higher = row[3]
    mine, mine_failed, mine_cut = cells.get(ours, (None, 0, None))
    if mine_failed:
        return "n/a", "FAILURES"
    if mine_cut:
        return "n/a", "CUT"
    values = [cells[p][0] for p in peers if p in cells and not cells[p][1] and not cells[p][2]]
    values = [v for v in values if isinstance(v, (int, float))]
    if not isinstance(mine, (int, float)) or not values:
        return "n/a", ""
    best = max(values) if higher else min(values)
    if is_rise(row[0]):
        mine, best = max(mine, 1.0), max(best, 1.0)
    if mine <= 0 or best <= 0:
        return "n/a", ""
    r = mine / best if higher else best / mine
    return "%.2f" % r, ("ok" if r >= 0.995 else "BEHIND")


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = "unknown"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem = "%.1f GiB" % (int(line.split()[1]) / 1048576.0)
    return "nproc %d, CPU %s, memory %s, kernel %s" % (os.cpu_count(), cpu, mem,
                                                       platform.release())


def explanations(rounds):
    """Header paragraphs on the knobs, cut listings and the big listings' rows."""
    knobs = ("Knobs of this run (environment of bench/peers_bench.sh): BENCH_PHASES=\"%s\", "
             "BENCH_ROUNDS=%d, BENCH_REPEAT=%d, BENCH_BIG_MIB=%d, BENCH_SMALL_MIB=%d, "
             "BENCH_CLIENTS=%d, BENCH_DIRS=\"%s\", BENCH_BIG_DIR=%d." % (
                 " ".join(PHASES), rounds, REPEAT, BIG_MIB, SMALL_MIB, CLIENTS,
                 " ".join(str(n) for n in DIR_SIZES), BIG_DIR))
    paragraphs = [knobs]
    if "listings" in PHASES or "biglistings" in PHASES:
        paragraphs.append(
            "Listing rows count the lines that name an entry (not \"total\", \".\" or "
            "\"..\"). \"(cut: N of M)\": the server ended the listing after N of the "
            "folder's M entries (pure-ftpd is started with -L 2000000:8, above the biggest folder); "
            "such a cell does not count as a best either, so the ratio compares with the "
            "best peer that lists the folder whole, and the peak RSS row of a cut "
            "listing is marked the same way.")
    if "biglistings" in PHASES:
        paragraphs.append(
            "Big listings: LIST, NLST and MLSD of a folder of %s empty files, each on "
            "a session of its own, best of %d runs as above; \"%d concurrent LISTs\": %d sessions, "
            "logged in beforehand, start LIST together, timed until all of them have "
            "their whole listing. \"peak RSS during ...\": the server's highest resident "
            "size from just before the command until the listing is complete, as a rise "
            "over its resident size just before the command, the highest of a round's "
            "runs: RSS summed over the server's process tree, read every %d ms, or, if "
            "larger, the main process's VmHWM (reset through /proc/<pid>/clear_refs "
            "before each run) with the rest of the tree. \"RSS %d s after the big "
            "listings\": the tree's resident size %d s after the last big listing ended "
            "and its sessions closed, as a rise over the size before the first of them "
            "logged in. In the ratio of these rises (best peer divided by quaylon), a "
            "rise under 1 MiB counts as 1 MiB. The goal they measure: a listing of "
            "1,000,000 entries raises quaylon's peak by at most 128 MiB, four at once by "
            "at most 512 MiB, and afterwards its resident size is back within 32 MiB of "
            "before." % (format(BIG_DIR, ","), REPEAT, BIG_LISTERS, BIG_LISTERS,
                         round(SAMPLE_SECONDS * 1000), SETTLE_SECONDS, SETTLE_SECONDS))
    return [line for text in paragraphs for line in textwrap.wrap(text, 84) + [""]]


def report(args):
    servers = args.servers.split()
    ours, peers = servers[0], servers[1:]
    by_server = {}
    for name in servers:
        rounds = []
        for entry in sorted(os.listdir(args.results)):
            if entry.startswith(name + ".") and entry.endswith(".json") and \
                    entry[len(name) + 1:-5].isdigit():
                with open(os.path.join(args.results, entry)) as f:
                    rounds.append(json.load(f))
        if rounds:
            by_server[name] = rounds
    header = ["workload", "unit"] + servers + ["%s vs best peer" % ours, ""]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for row in ROWS:
        title, unit = row[1], row[2]
        if row_phase(row[0]) not in PHASES:
            continue
        cells = {s: best_cell(by_server[s], row) for s in servers if s in by_server}
        values = [shown(*cells[s]) if s in cells else "not run" for s in servers]
        r, verdict = ratio(row, cells, ours, peers)
        lines.append("| " + " | ".join([title, unit] + values + [r, verdict]) + " |")
    rounds = max([len(r) for r in by_server.values()] or [0])
    conditions = "Load average (1, 5, 15 min) at the end: %s" % " ".join(
        open("/proc/loadavg").read().split()[:3])
    if args.conditions and os.path.exists(args.conditions):
        with open(args.conditions) as f:
            conditions = f.read().strip() + "  \n" + conditions
    versions = ""
    if args.versions and os.path.exists(args.versions):
        with open(args.versions) as f:
            versions = f.read().strip()
    problems = []
    for name in servers:
        for number, results in enumerate(by_server.get(name, []), 1):
            for k, v in sorted(results.items()):
                if (k.endswith("_error") or k.startswith("error_") or k.endswith("_sample")) \
                        and v:
                    problems.append("- %s, round %d, %s: %s" % (name, number, k, v))
    text = "\n".join([
        "# quaylon against Debian's FTP servers",
        "",
        "Date: %s  " % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "Machine: %s" % machine(),
        "",
        "Produced by `bench/peers_bench.sh`: every server on 127.0.0.1, one user, one root",
        "folder, passive mode, one client machine (this one) driving them in turn;",
        "%d round(s) over all servers, each cell the best round (single-stream, login and" % rounds,
        "listing rows: best of %d runs within a round; every second round goes over the" % REPEAT,
        "servers in reverse order). The ratio is",
        "how many times better quaylon is than the best peer on that row (MB/s: quaylon",
        "divided by the best; seconds and MiB: the best divided by quaylon), so 1.00 or",
        "more means quaylon is at least as good. The login row and the %d-client" % CLIENTS,
        "transfer rows are driven by bench/ftp_burst.c, a C client with one epoll loop",
        "per process and no threads, run at nice -10 so that no server's threads keep",
        "it waiting (the login row: one process, timed from the first",
        "connect to the last 230; the transfers: %d processes, sessions logged in" % BURST_PROCS,
        "beforehand, timed from the first PASV to the last transfer complete, every",
        "byte counted); the idle sessions of the PSS row are made by Python threads.",
        "quaylon runs with LOG=Y, pyftpdlib with its default logging (both log every",
        "login). PSS is summed over the server's",
        "process tree. \"(N failed)\": that many clients got no result (their",
        "time is left out, and the cell does not count as a best). At login vsftpd",
        "and proftpd check the system user's SHA-512 crypt hash and pure-ftpd the same",
        "hash in its own user database; pyftpdlib and quaylon compare the password as",
        "configured. Before each timed run that takes new memory, the driver writes and",
        "deletes a scratch file (see warm_page_cache in bench/peers_bench.py), so that",
        "memory the host of a virtual machine took back does not fall on one server only;",
        "before the one-stream downloads it reads the file once (read_through), so that no",
        "server meets it partly paged out.",
        "",
    ] + explanations(rounds) + ([conditions, ""] if conditions else []) + lines + [""]
        + (["Versions:", "", versions, ""] if versions else [])
        + (["Problems seen:", ""] + problems + [""] if problems else []))
    print(text)
    with open(args.out, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="action", required=True)
    p = sub.add_parser("prepare")
    p.add_argument("--root", required=True)
    p.add_argument("--owner", default=USER)
    p = sub.add_parser("run")
    p.add_argument("--name", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("report")
    p.add_argument("--results", required=True)
    p.add_argument("--servers", required=True)
    p.add_argument("--versions")
    p.add_argument("--conditions")
    p.add_argument("--out", required=True)
    args = parser.parse_args()
    {"prepare": prepare, "run": run, "report": report}[args.action](args)


if __name__ == "__main__":
    sys.exit(main())
