#!/usr/bin/env python3
"""Soak run of the real quaylon program on loopback.

Clients (50 by default) log in and run mixed operations for a number of
minutes (30 by default): uploads (STOR, APPE, resumed STOR after REST),
downloads (whole and from a REST position), listings (LIST, NLST, MLSD),
SIZE, renames, deletes, folders made and removed, aborted downloads,
uploads and sessions cut off without a word, and reconnects. Every byte
that crosses a data connection is checked by SHA-256 against what the
client knows the file holds, and every file a client owns is also checked
on disk after each change.

Every 10 seconds the server's RSS and PSS, its thread count and its open
files are sampled. The run is:
  warm-up (load) -> clients gone, baseline taken -> main load ->
  clients gone, end taken;
it fails when anything was lost or failed, or when the end shows more
threads or open files than the baseline, or memory above it by more than
the allowed margin.

Run it on a machine where nothing else connects to loopback ports at
random: a local process that connects to a passive data port first is given
that transfer (FTP's passive mode takes the first connection from the
client's address), and the real client's data connection is reset.

Usage: bench/soak.py [--minutes 30] [--clients 50] [--timeout 180] [--bin-dir DIR]
--timeout is the parameter file's TIMEOUT: the seconds after which the
service closes an idle connection or ends a stalled transfer.
The program is looked for in --bin-dir, else $QUAYLON_BIN_DIR, else
build/bin beside this script's folder.
"""
import argparse
import ftplib
import hashlib
import io
import os
import random
import signal
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import quaylon_runner  # noqa: E402
from quaylon_runner import QuaylonRunner, abort_socket  # noqa: E402

USERS = {"soak%d" % i: "Soak-Pw-%d-%s" % (i, os.urandom(4).hex()) for i in range(5)}
SHARED_NAME = "shared.bin"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def random_size(rng):
    """Mostly small files, some large ones, now and then an empty one."""
    roll = rng.random()
    if roll < 0.05:
        return 0
    if roll < 0.60:
        return rng.randint(1, 64 * 1024)
    if roll < 0.95:
        return rng.randint(64 * 1024, 1024 * 1024)
    return rng.randint(1024 * 1024, 6 * 1024 * 1024)


def random_bytes(rng, size):
    # Cheap and still unpredictable enough to catch misplaced bytes.
    seed = rng.getrandbits(64).to_bytes(8, "little")
    block = hashlib.sha512(seed).digest() * 64  # 4 KiB
    reps = size // len(block) + 1
    data = bytearray(block * reps)[:size]
    # A few scattered changes so that repeated blocks do not hide a shift.
    for _ in range(min(16, size)):
        data[rng.randrange(size)] = rng.randrange(256)
    return bytes(data)


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.ops = {}
        self.bytes_up = 0
        self.bytes_down = 0
        self.failures = []
        self.reconnects = 0

    def count(self, op, up=0, down=0):
        with self.lock:
            self.ops[op] = self.ops.get(op, 0) + 1
            self.bytes_up += up
            self.bytes_down += down

    def fail(self, client, op, detail):
        with self.lock:
            self.failures.append("client %d %s: %s" % (client, op, detail))
            print("FAILURE client %d %s: %s" % (client, op, detail), flush=True)


class Client(threading.Thread):
    """One client: its own folder under its user's root, a model of the
    files in it, and a loop of random operations until `stop` is set."""

    def __init__(self, number, runner, stats, stop, seed, shared_data):
        super().__init__(daemon=True)
        self.number = number
        self.runner = runner
        self.stats = stats
        self.stop = stop
        self.rng = random.Random(seed)
        self.user = list(USERS)[number % len(USERS)]
        self.folder = "c%d" % number
        self.local = os.path.join(runner.roots[self.user], self.folder)
        self.files = {}  # name -> bytes
        self.shared = shared_data
        self.ftp = None
        self.counter = 0

    # ---------------------------------------------------------- helpers

    def new_name(self, prefix="f"):
        while True:
            self.counter += 1
            name = "%s%d.bin" % (prefix, self.counter)
            if name not in self.files and not os.path.exists(os.path.join(self.local, name)):
                return name

    def connect(self):
        self.close()
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.runner.port, timeout=120)
        greeting = ftp.getwelcome()
        if not greeting.startswith("220"):
            raise RuntimeError("greeting: %r" % greeting)
        ftp.login(self.user, USERS[self.user])
        ftp.voidcmd("TYPE I")
        try:
            ftp.cwd("/" + self.folder)
        except ftplib.error_perm:
            ftp.mkd("/" + self.folder)
            ftp.cwd("/" + self.folder)
        self.ftp = ftp

    def close(self, polite=True):
        if self.ftp is None:
            return
        try:
            if polite:
                self.ftp.quit()
            else:
                abort_socket(self.ftp.sock)
        except (OSError, EOFError, ftplib.Error):
            pass
        try:
            self.ftp.close()
        except OSError:
            pass
        self.ftp = None

    def vanish(self, label, conn=None):
        """The client disappears without a word (cutting off `conn`, a data
        connection, first) and comes back in a new session."""
        if conn is not None:
            abort_socket(conn)
        self.close(polite=False)
        self.stats.count(label)
        self.connect()

    def until_accepted(self, action):
        """Runs `action` until the server stops refusing it (error_perm), for
        60 s at most; returns what it returned, or raises the last refusal."""
        deadline = time.monotonic() + 60
        while True:
            try:
                return action()
            except ftplib.error_perm:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def check_disk(self, name, op):
        """The file on the server's disk holds exactly what was sent."""
        path = os.path.join(self.local, name)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            self.stats.fail(self.number, op, "%s missing on disk: %s" % (name, e))
            return
        if data != self.files[name]:
            self.stats.fail(self.number, op, "%s on disk: %d bytes, sha %s, expected %d bytes, "
                            "sha %s" % (name, len(data), sha(data)[:12], len(self.files[name]),
                                        sha(self.files[name])[:12]))

    def download(self, name, rest=None):
        sink = io.BytesIO()
        self.ftp.retrbinary("RETR " + name, sink.write, blocksize=65536, rest=rest)
        return sink.getvalue()

    def pick(self):
        return self.rng.choice(sorted(self.files)) if self.files else None

    # ---------------------------------------------------------- operations

    def op_stor(self):
        if len(self.files) >= 12:
            return self.op_dele()
        name = self.new_name()
        data = random_bytes(self.rng, random_size(self.rng))
        reply = self.ftp.storbinary("STOR " + name, io.BytesIO(data), blocksize=65536)
        if not reply.startswith("226"):
            self.stats.fail(self.number, "STOR", reply)
        self.files[name] = data
        self.check_disk(name, "STOR")
        self.stats.count("STOR", up=len(data))

    def op_retr(self):
        name = self.pick()
        if name is None:
            return self.op_stor()
        data = self.download(name)
        if data != self.files[name]:
            self.stats.fail(self.number, "RETR", "%s: got %d bytes sha %s, expected %d sha %s" % (
                name, len(data), sha(data)[:12], len(self.files[name]),
                sha(self.files[name])[:12]))
        self.stats.count("RETR", down=len(data))

    def op_rest_retr(self):
        name = self.pick()
        if name is None or not self.files[name]:
            return self.op_stor()
        offset = self.rng.randrange(len(self.files[name]))
        data = self.download(name, rest=offset)
        if data != self.files[name][offset:]:
            self.stats.fail(self.number, "REST+RETR", "%s from %d: got %d bytes" % (
                name, offset, len(data)))
        self.stats.count("REST+RETR", down=len(data))

    def op_shared_retr(self):
        data = self.download("/" + SHARED_NAME)
        if sha(data) != self.shared:
            self.stats.fail(self.number, "RETR shared", "got %d bytes sha %s" % (
                len(data), sha(data)[:12]))
        self.stats.count("RETR shared", down=len(data))

    def op_appe(self):
        name = self.pick()
        if name is None or len(self.files[name]) > 8 * 1024 * 1024:
            return self.op_stor()
        tail = random_bytes(self.rng, self.rng.randint(0, 256 * 1024))
        reply = self.ftp.storbinary("APPE " + name, io.BytesIO(tail), blocksize=65536)
        if not reply.startswith("226"):
            self.stats.fail(self.number, "APPE", reply)
        self.files[name] += tail
        self.check_disk(name, "APPE")
        self.stats.count("APPE", up=len(tail))

    def op_resumed_stor(self):
        """An upload cut off by the client's vanishing mid-transfer, then
        resumed from where the server's file ends (SIZE, REST, STOR)."""
        name = self.new_name("r")
        data = random_bytes(self.rng, self.rng.randint(256 * 1024, 3 * 1024 * 1024))
        cut = self.rng.randint(1, len(data) - 1)
        conn = self.ftp.transfercmd("STOR " + name)
        conn.sendall(data[:cut])
        self.vanish("vanish during upload", conn)

        def resume():
            size = self.ftp.size(name)
            if size > cut:
                self.stats.fail(self.number, "resume", "%s: SIZE %d after %d bytes sent" % (
                    name, size, cut))
                size = 0
            self.ftp.storbinary("STOR " + name, io.BytesIO(data[size:]), blocksize=65536,
                                rest=size)
            return size

        # The cut-off session may still hold the file for a moment: the
        # resumed STOR is refused until it let go.
        try:
            size = self.until_accepted(resume)
        except ftplib.error_perm as e:
            raise RuntimeError("resumed STOR still refused: %s" % e)
        self.files[name] = data
        self.check_disk(name, "REST+STOR")
        self.stats.count("REST+STOR", up=len(data) - size)

    def op_vanish_download(self):
        """A download cut off: the client disappears mid-transfer."""
        big = [n for n, d in self.files.items() if len(d) > 512 * 1024]
        name = self.rng.choice(big) if big else None
        conn = self.ftp.transfercmd("RETR " + (name or "/" + SHARED_NAME))
        conn.recv(self.rng.randint(1, 65536))
        self.vanish("vanish during download", conn)
        if name is None:
            return
        # The cut-off download keeps writers out until its session has
        # noticed; then the file takes an append again.
        try:
            self.until_accepted(lambda: self.ftp.storbinary("APPE " + name, io.BytesIO(b"")))
        except ftplib.error_perm as e:
            self.stats.fail(self.number, "APPE after vanish", str(e))

    def op_vanish_upload(self):
        """An upload cut off: the partial file is the client's business; it
        is deleted afterwards and must not stay locked."""
        name = self.new_name("v")
        conn = self.ftp.transfercmd("STOR " + name)
        conn.sendall(random_bytes(self.rng, self.rng.randint(1, 512 * 1024)))
        self.vanish("vanish during upload", conn)
        # The server may still be finishing the cut-off session: the file
        # is free once that session's thread ended.
        try:
            self.until_accepted(lambda: self.ftp.delete(name))
        except ftplib.error_perm as e:
            self.stats.fail(self.number, "DELE after vanish", str(e))

    def op_vanish_pasv(self):
        self.ftp.sendcmd("PASV")
        self.vanish("vanish after PASV")

    def op_abor(self):
        conn = self.ftp.transfercmd("RETR /" + SHARED_NAME)
        conn.recv(65536)
        replies = [self.ftp.abort()]
        conn.close()
        # Two replies in all: ABOR's own and the transfer's final one (426,
        # or 226 when the last bytes had gone before ABOR arrived), in the
        # order the server ran them.
        try:
            replies.append(self.ftp.getresp())
        except ftplib.error_temp as e:
            replies.append(str(e))
        if not all(r[:3] in ("225", "226", "426") for r in replies):
            self.stats.fail(self.number, "ABOR", repr(replies))
        self.ftp.voidcmd("NOOP")
        self.stats.count("ABOR")

    def op_list(self):
        kind = self.rng.choice(["LIST", "NLST", "MLSD"])
        if kind == "NLST":
            names = set(os.path.basename(n) for n in self.ftp.nlst())
        elif kind == "MLSD":
            facts = dict(self.ftp.mlsd())
            names = set(n for n, f in facts.items() if f.get("type") == "file")
            for name, data in self.files.items():
                if name in facts and int(facts[name].get("size", -1)) != len(data):
                    self.stats.fail(self.number, "MLSD", "%s size %s, expected %d" % (
                        name, facts[name].get("size"), len(data)))
        else:
            lines = []
            self.ftp.retrlines("LIST", lines.append)
            names = set(line.split(None, 8)[-1] for line in lines
                        if line.strip() and not line.startswith("total "))
        names = set(n for n in names if n not in (".", "..") and not n.startswith("d"))
        if names != set(self.files):
            self.stats.fail(self.number, kind, "listed %s, expected %s" % (
                sorted(names), sorted(self.files)))
        self.stats.count(kind)

    def op_size(self):
        name = self.pick()
        if name is None:
            return self.op_stor()
        size = self.ftp.size(name)
        if size != len(self.files[name]):
            self.stats.fail(self.number, "SIZE", "%s: %s, expected %d" % (
                name, size, len(self.files[name])))
        self.stats.count("SIZE")

    def op_rename(self):
        name = self.pick()
        if name is None:
            return self.op_stor()
        target = self.new_name()
        self.ftp.rename(name, target)
        self.files[target] = self.files.pop(name)
        if os.path.exists(os.path.join(self.local, name)):
            self.stats.fail(self.number, "RNTO", "%s still there after the rename" % name)
        self.check_disk(target, "RNTO")
        self.stats.count("RNFR/RNTO")

    def op_dele(self):
        name = self.pick()
        if name is None:
            return self.op_stor()
        self.ftp.delete(name)
        del self.files[name]
        if os.path.exists(os.path.join(self.local, name)):
            self.stats.fail(self.number, "DELE", "%s still there" % name)
        self.stats.count("DELE")

    def op_dirs(self):
        folder = "d%d" % self.rng.randrange(1000000)
        self.ftp.mkd(folder)
        data = random_bytes(self.rng, self.rng.randint(0, 32 * 1024))
        self.ftp.storbinary("STOR %s/inner.bin" % folder, io.BytesIO(data))
        got = self.download("%s/inner.bin" % folder)
        if got != data:
            self.stats.fail(self.number, "RETR in folder", "%d bytes, expected %d" % (
                len(got), len(data)))
        self.ftp.rmd(folder)
        if os.path.exists(os.path.join(self.local, folder)):
            self.stats.fail(self.number, "RMD", "%s still there" % folder)
        self.stats.count("MKD/RMD", up=len(data), down=len(got))

    def op_reconnect(self):
        self.close(polite=self.rng.random() < 0.7)
        self.connect()
        with self.stats.lock:
            self.stats.reconnects += 1

    OPERATIONS = [
        (op_stor, 14), (op_retr, 14), (op_rest_retr, 6), (op_shared_retr, 3), (op_appe, 6),
        (op_resumed_stor, 3), (op_vanish_download, 2), (op_vanish_upload, 2),
        (op_vanish_pasv, 1), (op_abor, 3), (op_list, 10), (op_size, 6), (op_rename, 6),
        (op_dele, 5), (op_dirs, 4), (op_reconnect, 4),
    ]

    def run(self):
        # A folder left by an earlier phase is taken as it is.
        self.resync()
        weights = [w for _, w in self.OPERATIONS]
        while not self.stop.is_set():
            op = self.rng.choices(self.OPERATIONS, weights)[0][0]
            try:
                if self.ftp is None:
                    self.connect()
                op(self)
            except Exception as e:  # every unexpected outcome is a failure
                where = traceback.extract_tb(e.__traceback__)
                self.stats.fail(self.number, op.__name__, "%s (at %s)" % (
                    "".join(traceback.format_exception_only(type(e), e)).strip(),
                    " < ".join("%s:%d" % (f.name, f.lineno) for f in reversed(where[-4:]))))
                self.close(polite=False)
                # The model may no longer match the folder: take what the
                # disk holds as the new truth and go on.
                self.resync()
        self.close()

    def resync(self):
        self.files = {}
        try:
            for name in os.listdir(self.local):
                path = os.path.join(self.local, name)
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        self.files[name] = f.read()
        except OSError:
            pass


class Sampler(threading.Thread):
    def __init__(self, runner, interval, stop):
        super().__init__(daemon=True)
        self.runner = runner
        self.interval = interval
        self.stop = stop
        self.samples = []
        self.phase = "start"

    def take(self):
        rss, pss = self.runner.memory_kib()
        sample = {"t": time.monotonic(), "phase": self.phase, "rss": rss, "pss": pss,
                  "threads": self.runner.threads(), "fds": self.runner.open_files()}
        self.samples.append(sample)
        print("[%s] rss %6d KiB  pss %6d KiB  threads %3d  fds %3d" % (
            sample["phase"], rss, pss, sample["threads"], sample["fds"]), flush=True)
        return sample

    def run(self):
        while not self.stop.wait(self.interval):
            if self.runner.process.poll() is not None:
                print("the server ended with %s" % self.runner.process.returncode, flush=True)
                return
            self.take()


def run_load(runner, stats, clients, seconds, shared_sha, seed):
    stop = threading.Event()
    workers = [Client(i, runner, stats, stop, seed * 1000 + i, shared_sha)
               for i in range(clients)]
    for w in workers:
        w.start()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and runner.process.poll() is None:
        time.sleep(1)
    stop.set()
    for w in workers:
        w.join(timeout=300)
        if w.is_alive():
            stats.fail(w.number, "end", "client still busy 300 s after the end")
    return workers


def settle(runner, sampler, phase, quiet_seconds=15):
    """Waits until the clients' sessions have ended on the server side, then
    takes the sample of `phase`."""
    sampler.phase = phase
    deadline = time.monotonic() + 120
    last = None
    stable_since = time.monotonic()
    while time.monotonic() < deadline:
        now = (runner.threads(), runner.open_files())
        if now != last:
            last = now
            stable_since = time.monotonic()
        elif time.monotonic() - stable_since >= quiet_seconds:
            break
        time.sleep(0.5)
    return sampler.take()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--timeout", type=int, default=180,
                        help="the parameter file's TIMEOUT in seconds (0: no idle time-out)")
    parser.add_argument("--warmup-minutes", type=float, default=None,
                        help="default: a tenth of the run, at least 0.5 and at most 3")
    parser.add_argument("--interval", type=float, default=10)
    parser.add_argument("--bin-dir", default=None)
    parser.add_argument("--log", choices=["Y", "N"], default="N",
                        help="the service's LOG flag (Y writes an event-log line per operation)")
    parser.add_argument("--memory-margin", type=float, default=0.10,
                        help="allowed growth of RSS and PSS over the baseline, as a fraction")
    parser.add_argument("--memory-slack-kib", type=int, default=4096)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()

    bin_dir = args.bin_dir or os.environ.get("QUAYLON_BIN_DIR") or \
        os.path.join(HERE, "..", "build", "bin")
    os.environ["QUAYLON_BIN_DIR"] = os.path.abspath(bin_dir)
    if not os.path.exists(quaylon_runner.program_path()):
        sys.exit("no quaylon program in %s" % bin_dir)
    warmup = args.warmup_minutes
    if warmup is None:
        warmup = min(3.0, max(0.5, args.minutes / 10))

    runner = QuaylonRunner(USERS, {"MAXCONNECTIONS": str(args.clients * 2 + 10),
                                   "LOG": args.log, "TIMEOUT": str(args.timeout)},
                           prefix="quaylon-soak-")
    shared = random_bytes(random.Random(args.seed), 3 * 1024 * 1024 + 17)
    for root in runner.roots.values():
        with open(os.path.join(root, SHARED_NAME), "wb") as f:
            f.write(shared)
    stats = Stats()
    stop_sampling = threading.Event()

    # A stop request ends the run the normal way: the server is stopped and
    # the temporary folder removed.
    def stop_request(signum, frame):
        raise KeyboardInterrupt("signal %d" % signum)

    signal.signal(signal.SIGTERM, stop_request)
    signal.signal(signal.SIGINT, stop_request)
    print("soak: %d clients, %.1f minutes (+%.1f warm-up), TIMEOUT %d s, seed %d, folder %s" % (
        args.clients, args.minutes, warmup, args.timeout, args.seed, runner.dir), flush=True)
    runner.start()
    sampler = Sampler(runner, args.interval, stop_sampling)
    started = time.monotonic()
    baseline = end = None
    try:
        sampler.take()
        sampler.start()
        sampler.phase = "warm-up"
        run_load(runner, stats, args.clients, warmup * 60, sha(shared), args.seed)
        baseline = settle(runner, sampler, "baseline")
        sampler.phase = "load"
        run_load(runner, stats, args.clients, args.minutes * 60, sha(shared), args.seed + 1)
        end = settle(runner, sampler, "end")
        # After all of it the server still serves a new client.
        ftp = runner.login(list(USERS)[0])
        sink = io.BytesIO()
        ftp.retrbinary("RETR " + SHARED_NAME, sink.write)
        ftp.quit()
        if sha(sink.getvalue()) != sha(shared):
            stats.fail(-1, "final RETR", "shared file differs")
    except (Exception, KeyboardInterrupt) as e:
        stats.fail(-1, "run", "".join(traceback.format_exception(e)))
    finally:
        stop_sampling.set()
        alive = runner.process.poll() is None
        code = runner.stop() if alive else runner.process.returncode
        if not args.keep:
            runner.cleanup()

    load = [s for s in sampler.samples if s["phase"] == "load"]
    print()
    print("==== soak summary ====")
    print("duration        %.1f minutes, %d clients, seed %d" % (
        (time.monotonic() - started) / 60, args.clients, args.seed))
    print("operations      %d" % sum(stats.ops.values()))
    for op in sorted(stats.ops):
        print("  %-22s %8d" % (op, stats.ops[op]))
    print("reconnects      %d" % stats.reconnects)
    print("bytes checked   up %.1f MiB, down %.1f MiB" % (
        stats.bytes_up / 2 ** 20, stats.bytes_down / 2 ** 20))
    print("failures        %d" % len(stats.failures))
    for f in stats.failures[:50]:
        print("  " + f)
    print("server exit     %s (while running: %s)" % (code, alive))
    print("                 rss KiB   pss KiB  threads  fds")
    for name, s in [("baseline", baseline), ("end", end)]:
        if s is None:
            print("  %-12s not taken" % name)
            continue
        print("  %-12s %9d %9d %8d %4d" % (name, s["rss"], s["pss"], s["threads"], s["fds"]))
    if load:
        print("  %-12s %9d %9d %8d %4d" % ("peak (load)", max(s["rss"] for s in load),
                                           max(s["pss"] for s in load),
                                           max(s["threads"] for s in load),
                                           max(s["fds"] for s in load)))
    problems = []
    if stats.failures:
        problems.append("%d failed or lost operations" % len(stats.failures))
    if not alive:
        problems.append("the server ended during the run")
    if baseline is None or end is None:
        problems.append("the run did not reach its end")
    else:
        if end["threads"] > baseline["threads"]:
            problems.append("threads grew %d -> %d" % (baseline["threads"], end["threads"]))
        if end["fds"] > baseline["fds"]:
            problems.append("open files grew %d -> %d" % (baseline["fds"], end["fds"]))
        for key in ("rss", "pss"):
            allowed = baseline[key] * (1 + args.memory_margin) + args.memory_slack_kib
            if end[key] > allowed:
                problems.append("%s grew %d -> %d KiB (allowed %d)" % (
                    key.upper(), baseline[key], end[key], allowed))
    if code != 0:
        problems.append("the server's exit code was %s" % code)
    if problems:
        print("RESULT: FAIL: " + "; ".join(problems))
        return 1
    print("RESULT: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
