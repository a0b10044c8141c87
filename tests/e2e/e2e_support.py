"""What the end-to-end scripts share: ports for the programs they start, a
check that a program itself listens on its port, and the ftp_test_host
process.

A port found by binding port 0 and closing it again belongs to the range the
system hands out to every other port-0 bind and outgoing connection, so a
busy machine may give it away before the program binds it. The ports here
are drawn at random below that range, where only another test's random draw
can meet them; a program that loses its port all the same is started again
on new ones (PortTaken tells its caller to do so).
"""
import os
import random
import shutil
import socket
import subprocess

BIN_DIR = os.environ.get("QUAYLON_BIN_DIR", "")
HOST_PROGRAM = os.path.join(BIN_DIR, "ftp_test_host")

# What the program says (on stderr or in its event log) when its port is held.
BIND_FAILURE_TEXTS = ("Address and port are already in use", "Could not bind socket")

# A generator of this process's own: tests that seed the shared one must not
# make parallel scripts draw the same ports.
_random = random.Random()
_given = set()


class PortTaken(RuntimeError):
    """The program could not bind its port: another socket had it first."""


def _draw_range():
    """The range to draw from: 20000-32000 cut below the system's own range,
    or above that range when it reaches down that far."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(value) for value in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    first, last = 20000, min(32000, low - 1)
    if last - first < 1000:
        first, last = max(high + 1, 1025), 65535
    return first, last


def free_port(host="127.0.0.1"):
    """A port that `host` can bind now, never one given before by this
    process (a server's control and data ports always differ)."""
    first, last = _draw_range()
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    for _ in range(500):
        port = _random.randint(first, last)
        if port in _given:
            continue
        # No SO_REUSEADDR: a port with a connection still in TIME_WAIT is
        # passed over as well.
        with socket.socket(family, socket.SOCK_STREAM) as probe:
            try:
                probe.bind((host, port))
            except OSError:
                continue
        _given.add(port)
        return port
    raise RuntimeError("no free port between %d and %d" % (first, last))


def says_port_taken(*texts):
    return any(mark in text for text in texts for mark in BIND_FAILURE_TEXTS)


def port_held(port, host="127.0.0.1"):
    """True when another socket keeps a server from binding `port` (as the
    servers here do, with SO_REUSEADDR): a program that ended without
    listening, its event log off, lost its port when this is true."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((host, port))
        except OSError:
            return True
    return False


def listening_ports(pid):
    """The TCP ports that process `pid` itself listens on (so that a
    greeting from some other program on the same port is never taken for
    its own)."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        fds = os.listdir(fd_dir)
    except OSError:
        return set()
    for fd in fds:
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # State 0A is LISTEN; field 9 is the socket's inode.
            if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def pasv_address(reply):
    """The (host, port) that a 227 reply to PASV names."""
    numbers = reply[reply.index("(") + 1:reply.index(")")].split(",")
    return ".".join(numbers[:4]), int(numbers[4]) * 256 + int(numbers[5])


def read_all(conn, timeout=None):
    """Every byte until the peer closes (each read bounded by `timeout`
    seconds when given); the connection is closed after."""
    if timeout is not None:
        conn.settimeout(timeout)
    received = bytearray()
    while chunk := conn.recv(1 << 20):
        received += chunk
    conn.close()
    return bytes(received)


class TestHostProcess:
    """One ftp_test_host process serving `root`. The host binds 127.0.0.1
    on a port the system chooses and prints it; closing its input ends it.
    `close` also removes `root`."""

    def __init__(self, root, user, password, options=(), env=None, timeout=30):
        self.root = root
        self.timeout = timeout
        self.process = subprocess.Popen(
            [HOST_PROGRAM, root, user, password, *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        line = self.process.stdout.readline()
        if not line.strip():
            self.process.kill()
            self.process.wait()
            error = self.process.stderr.read().decode(errors="replace")
            self._release()
            raise RuntimeError("test host did not start: " + error)
        self.port = int(line)

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise RuntimeError("test host did not stop when its input closed")
        finally:
            self._release()

    def _release(self):
        self.process.stdin.close()
        self.process.stdout.close()
        self.process.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)
