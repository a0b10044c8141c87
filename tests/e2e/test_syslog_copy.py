"""The syslog copy of the real quaylon program's event log, sent to a fake
syslog daemon named by QUAYLON_SYSLOG_SOCKET: a daemon on a stream socket
gets every entry whole, and a daemon that stops reading (on a datagram or a
stream socket) holds up no session and, once it reads again, gets new
entries whole.
"""
import collections
import os
import re
import select
import shutil
import socket
import tempfile
import threading
import time
import unittest

from quaylon_runner import QuaylonRunner

USERS = {"alice": "Alice-Pw-73c1"}
KINDS = {"datagram": socket.SOCK_DGRAM, "stream": socket.SOCK_STREAM}
# "<priority>Mmm dd hh:mm:ss quaylon[pid]: text", the daemon's usual form.
MESSAGE = re.compile(rb"<(\d+)>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d quaylon\[(\d+)\]: (.*)",
                     re.S)
LOG_DAEMON, LOG_ERR, LOG_INFO = 3 << 3, 3, 6
DISCONNECTED = "Déconnexion de : "


class FakeSyslogDaemon:
    """A socket of the given kind at a fresh path, read by a thread of its
    own while reading is on; a stream's messages end with a NUL."""

    def __init__(self, kind):
        self.dir = tempfile.mkdtemp(prefix="quaylon-syslog-")
        self.path = os.path.join(self.dir, "log")
        self.stream = kind == socket.SOCK_STREAM
        self.socket = socket.socket(socket.AF_UNIX, kind)
        self.socket.bind(self.path)
        if self.stream:
            self.socket.listen(16)
        self.connections = {}  # accepted socket -> bytes no NUL has ended yet
        self.left_unended = b""  # of the connections that ended
        self.received = []
        self.lock = threading.Lock()
        self.reading = threading.Event()
        self.reading.set()
        self.closing = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.closing:
            if not self.reading.wait(0.05):
                continue
            with self.lock:
                sockets = [self.socket] + list(self.connections)
            readable, _, _ = select.select(sockets, [], [], 0.05)
            for sock in readable:
                if sock is self.socket and self.stream:
                    connection, _ = sock.accept()
                    with self.lock:
                        self.connections[connection] = b""
                elif sock is self.socket:
                    datagram = sock.recv(1 << 20)
                    with self.lock:
                        self.received.append(datagram)
                else:
                    self._read_stream(sock)

    def _read_stream(self, sock):
        data = sock.recv(1 << 16)
        with self.lock:
            if not data:
                self.left_unended += self.connections.pop(sock)
                sock.close()
                return
            *messages, rest = (self.connections[sock] + data).split(b"\0")
            self.connections[sock] = rest
            self.received.extend(messages)

    def pause(self):
        self.reading.clear()

    def resume(self):
        self.reading.set()

    def messages(self):
        with self.lock:
            return list(self.received)

    def unended(self):
        with self.lock:
            return self.left_unended + b"".join(self.connections.values())

    def wait_drained(self, timeout=30):
        """Waits until nothing is left to read: no sender writes any more."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                sockets = [self.socket] + list(self.connections)
                if not select.select(sockets, [], [], 0)[0]:
                    return True
            time.sleep(0.05)
        return False

    def close(self):
        self.closing = True
        self.thread.join()
        for connection in self.connections:
            connection.close()
        self.socket.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def copies(entries):
    """The (priority, text) that each event-log entry is copied as."""
    return collections.Counter(
        (LOG_DAEMON | (LOG_ERR if e["type"] == 1 else LOG_INFO), e["text"]) for e in entries)


class SyslogCopy(unittest.TestCase):

    def start(self, kind, root=None):
        """A fake daemon of `kind` and the program, with LOG=Y, sending to
        it; alice's root folder is `root` when given."""
        daemon = FakeSyslogDaemon(kind)
        self.addCleanup(daemon.close)
        server = QuaylonRunner(USERS, {"LOG": "Y"}, prefix="quaylon-syslog-")
        self.addCleanup(server.cleanup)
        # A program held up by the daemon is let go before it is stopped.
        self.addCleanup(daemon.resume)
        if root:
            server.roots["alice"] = os.path.join(server.dir, root)
            os.makedirs(server.roots["alice"])
            server.write_parameters(server.port, server.data_port)
        server.env["QUAYLON_SYSLOG_SOCKET"] = daemon.path
        server.start()
        return daemon, server

    def parsed(self, server, messages):
        """(priority, text) of each message; fails on one that is not whole
        in the daemon's usual form."""
        result = collections.Counter()
        for message in messages:
            match = MESSAGE.fullmatch(message)
            self.assertIsNotNone(match, message[:100])
            self.assertEqual(int(match.group(2)), server.pid)
            result[(int(match.group(1)), match.group(3).decode("utf-8"))] += 1
        return result

    def wait_for_disconnects(self, server, count, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if sum(DISCONNECTED in text for text in server.event_texts()) >= count:
                return
            time.sleep(0.05)
        self.fail("%d sessions did not end in the event log" % count)

    def wait_for_copies(self, daemon, server, entries, timeout=30):
        """Waits until `daemon` holds a copy of each of `entries` (fails when
        one does not come); the copies it holds."""
        deadline = time.monotonic() + timeout
        while True:
            received = self.parsed(server, daemon.messages())
            missing = copies(entries) - received
            if not missing:
                return received
            if time.monotonic() > deadline:
                self.fail("no copy of %s" % list(missing)[:3])
            time.sleep(0.05)

    def session(self, server, commands=(), timeout=30):
        ftp = server.login("alice", timeout=timeout)
        for command in commands:
            ftp.voidcmd(command)
        ftp.quit()

    def test_a_stream_daemon_gets_every_entry_whole(self):
        daemon, server = self.start(socket.SOCK_STREAM)
        for _ in range(3):
            self.session(server, ["CWD /", "PWD", "TYPE I", "NOOP"])
        self.wait_for_disconnects(server, 3)
        entries = server.events()
        received = self.wait_for_copies(daemon, server, entries)
        self.assertEqual(received, copies(entries))
        self.assertEqual(daemon.unended(), b"")

    def test_a_daemon_that_stops_reading_holds_up_no_login(self):
        # A long root folder makes long entries: a few hundred of them are
        # far more than any socket buffer holds.
        root = os.path.join(*["r" * 200] * 12)
        for name, kind in KINDS.items():
            with self.subTest(daemon=name):
                daemon, server = self.start(kind, root)
                self.wait_for_copies(daemon, server, server.events()[:1])
                daemon.pause()
                self.session(server, ["CWD /"] * 400)

                began = time.monotonic()
                for _ in range(10):
                    self.session(server, timeout=5)
                took = time.monotonic() - began
                self.assertLess(took, 5, "10 logins took %.1f s" % took)

                self.wait_for_disconnects(server, 11)
                held = len(server.events())
                daemon.resume()
                self.assertTrue(daemon.wait_drained())
                self.session(server)
                self.wait_for_disconnects(server, 12)
                entries = server.events()
                received = self.wait_for_copies(daemon, server, entries[held:])
                # Every copy that came is one entry whole; while the daemon
                # did not read, the copies that found no room were dropped.
                self.assertFalse(received - copies(entries))
                self.assertLess(sum(received.values()), len(entries))
                self.assertEqual(daemon.unended(), b"")


if __name__ == "__main__":
    unittest.main()
