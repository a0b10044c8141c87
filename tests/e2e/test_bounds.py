"""The real quaylon program against clients that would hold it: connections
that never log in or go quiet, lines that never end, transfers that stall,
floods of commands during a transfer, a stranger on the passive port, and
refused clients that already sent a line. The parameter file's TIMEOUT is a
few seconds where it is under test (it bounds an idle connection and a
stalled transfer), and long enough elsewhere that no step of a test runs
into it.
"""
import errno
import hashlib
import io
import json
import os
import select
import socket
import subprocess
import time
import unittest

from e2e_support import read_all
from quaylon_runner import MAX_CONNECTIONS_REPLY, QuaylonRunner, RawClient, pasv_address

USERS = {"alice": "Alice-Pw-4e7b", "bob": "Bob-Pw-9a2c"}
IDLE_REPLY = "421 Idle time-out: closing control connection.\r\n"
FLOOD_REPLY = "421 Too many commands during a transfer: closing control connection.\r\n"
MIB = 1 << 20


def sha(data):
    return hashlib.sha256(data).hexdigest()


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sanitized(pid):
    """Whether the program runs under a sanitizer, whose run-time library
    (mapped into the process) holds memory of its own."""
    with open("/proc/%d/maps" % pid) as f:
        return any("libasan" in line or "libtsan" in line for line in f)


def slow_reader(address):
    """A data connection that takes little at a time: a small receive
    window, set before the connection is made."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    sock.settimeout(30)
    sock.connect(address)
    return sock


def ends_within(client, seconds):
    """What the server still sends until it closes the connection, and
    whether it did so within `seconds`."""
    client.sock.settimeout(seconds)
    received = client.buffer
    client.buffer = b""
    try:
        while chunk := client.sock.recv(65536):
            received += chunk
        return received.decode("utf-8", "replace"), True
    except ConnectionResetError:
        return received.decode("utf-8", "replace"), True
    except socket.timeout:
        return received.decode("utf-8", "replace"), False


class ServiceWithThreeSlots(unittest.TestCase):
    """One service for the tests of a class, with three slots and the class's
    TIMEOUT (seconds)."""
    TIMEOUT = None

    @classmethod
    def setUpClass(cls):
        cls.server = QuaylonRunner(USERS, {"TIMEOUT": str(cls.TIMEOUT), "MAXCONNECTIONS": "3",
                                           "LOG": "Y"}, prefix="quaylon-bounds-")
        cls.big = os.urandom(12 * MIB)
        with open(os.path.join(cls.server.roots["alice"], "big.bin"), "wb") as f:
            f.write(cls.big)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def greeted(self):
        """A new client that got a slot: the sessions of an earlier test
        leave theirs a moment after they closed."""
        deadline = time.monotonic() + 30
        while True:
            client = RawClient(self.server)
            greeting = client.reply()
            if greeting.startswith("220"):
                return client
            client.close()
            self.assertEqual(greeting, MAX_CONNECTIONS_REPLY + "\r\n")
            self.assertLess(time.monotonic(), deadline, "slots still held")
            time.sleep(0.1)

    def login(self, user="alice"):
        client = self.greeted()
        self.assertTrue(client.command("USER " + user).startswith("331"))
        self.assertTrue(client.command("PASS " + USERS[user]).startswith("230"))
        self.assertEqual(client.command("TYPE I"), "200 Type set to I.\r\n")
        return client

    def assertEverySlotServes(self):
        """Three clients at once log in and work: no slot is still held."""
        clients = []
        try:
            while len(clients) < 3:
                clients.append(self.greeted())
            for client in clients:
                self.assertTrue(client.command("USER bob").startswith("331"))
                self.assertTrue(client.command("PASS " + USERS["bob"]).startswith("230"))
                self.assertEqual(client.command("PWD"), '257 "/" is working directory.\r\n')
        finally:
            for client in clients:
                client.close()


class IdleTimeOut(ServiceWithThreeSlots):
    """A TIMEOUT of two seconds, on a service of its own: no session of
    another test still holds a slot while these open theirs within it."""
    TIMEOUT = 2

    def test_idle_and_half_sent_lines_end_with_421_and_free_the_slot(self):
        started = time.monotonic()
        idle = self.login()
        # Connections that never say a word take the other slots.
        bare = [self.greeted() for _ in range(2)]
        over = RawClient(self.server)
        self.assertEqual(over.reply(), MAX_CONNECTIONS_REPLY + "\r\n")
        over.close()
        text, closed = ends_within(idle, 15)
        self.assertTrue(closed)
        self.assertEqual(text, IDLE_REPLY)
        self.assertGreaterEqual(time.monotonic() - started, self.TIMEOUT - 0.5)
        idle.close()
        for client in bare:
            text, closed = ends_within(client, 15)
            client.close()
            self.assertTrue(closed)
            self.assertEqual(text, IDLE_REPLY)
        # A line that never ends, one byte at a time, is no activity.
        trickling = self.login()
        started = time.monotonic()
        closed = False
        for byte in b"NOOP" + b" " * 100:
            if select.select([trickling.sock], [], [], 0.25)[0]:
                closed = True
                break
            try:
                trickling.send(bytes([byte]))
            except OSError:
                closed = True
                break
        self.assertTrue(closed, "the half line kept the connection open")
        self.assertLess(time.monotonic() - started, self.TIMEOUT + 10)
        text, closed = ends_within(trickling, 15)
        trickling.close()
        self.assertTrue(closed)
        self.assertEqual(text, IDLE_REPLY)
        self.assertEverySlotServes()

    def test_stalled_transfers_end_with_426_and_moving_ones_complete(self):
        client = self.login()
        # A download that the client never reads.
        data = slow_reader(pasv_address(client.command("PASV")))
        self.assertTrue(client.command("RETR big.bin").startswith("150"))
        client.sock.settimeout(self.TIMEOUT + 15)
        self.assertEqual(client.reply(), "426 Data connection closed abnormally.\r\n")
        data.close()
        # An upload whose data never comes.
        data = socket.create_connection(pasv_address(client.command("PASV")), timeout=30)
        self.assertTrue(client.command("STOR never.bin").startswith("150"))
        self.assertEqual(client.reply(), "426 Data connection closed abnormally.\r\n")
        data.close()
        # A download slower than the time-out, always moving, completes.
        data = slow_reader(pasv_address(client.command("PASV")))
        self.assertTrue(client.command("RETR big.bin").startswith("150"))
        started = time.monotonic()
        received = bytearray()
        paused_at = 0
        while chunk := data.recv(256 * 1024):
            received += chunk
            if len(received) - paused_at >= MIB:
                paused_at = len(received)
                time.sleep(0.25)
        data.close()
        self.assertEqual(client.reply(), "226 Closing data connection.\r\n")
        self.assertGreater(time.monotonic() - started, self.TIMEOUT)
        self.assertEqual(sha(received), sha(self.big))
        # (The final reply went out while the last bytes still sat in the
        # socket buffers: the control connection may have idled out since.)
        client.close()
        self.assertEverySlotServes()


class BoundedService(ServiceWithThreeSlots):
    """A TIMEOUT that no step of these tests comes near."""
    TIMEOUT = 10

    def test_a_flood_of_commands_during_a_stalled_transfer_is_cut_off(self):
        client = self.login()
        data = slow_reader(pasv_address(client.command("PASV")))
        self.assertTrue(client.command("RETR big.bin").startswith("150"))
        before = vm_rss_kib(self.server.pid)
        flood = b"NOOP\r\n" * (4 * MIB // 6)
        sent = 0
        client.sock.settimeout(10)
        try:
            for _ in range(6):  # 24 MiB at most
                client.sock.sendall(flood)
                sent += len(flood)
        except OSError:
            pass
        text, closed = ends_within(client, 15)
        data.close()
        client.close()
        self.assertTrue(closed)
        self.assertEqual(text, FLOOD_REPLY)
        self.assertLess(sent, 24 * MIB)
        after = vm_rss_kib(self.server.pid)
        memory = "VmRSS %d KiB (before the flood %d KiB)" % (after, before)
        # The flood is 24 MiB: a queue without a bound grows far past this.
        self.assertLess(after - before, 8 * 1024, memory)
        if not sanitized(self.server.pid):
            self.assertLess(after, 20 * 1024, memory)
        self.assertEverySlotServes()

    def test_a_stranger_on_the_passive_port_takes_nothing_from_the_client(self):
        deadline = time.monotonic() + 30
        while (ftp := self.server.connect()).getwelcome().startswith("300"):
            ftp.close()
            self.assertLess(time.monotonic(), deadline, "slots still held")
            time.sleep(0.1)
        ftp.login("alice", USERS["alice"])
        ftp.voidcmd("TYPE I")
        host, port = pasv_address(ftp.sendcmd("PASV"))
        stranger = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            stranger.bind(("127.0.0.2", 0))
        except OSError as e:
            stranger.close()
            self.skipTest("no address 127.0.0.2: %s" % e)
        stranger.settimeout(30)
        stranger.connect((host, port))
        ftp.putcmd("RETR big.bin")
        self.assertTrue(ftp.getresp().startswith("150"))
        own = socket.create_connection((host, port), timeout=30)
        received = read_all(own)
        self.assertEqual(ftp.getresp(), "226 Closing data connection.")
        self.assertEqual(sha(received), sha(self.big))
        self.assertEqual(read_all(stranger), b"")
        # Later transfers of the same client are not refused.
        for _ in range(2):
            sink = io.BytesIO()
            ftp.retrbinary("RETR big.bin", sink.write)
            self.assertEqual(sha(sink.getvalue()), sha(self.big))
        ftp.quit()

    def test_refused_clients_that_sent_a_line_read_the_whole_reply(self):
        holders = [self.login() for _ in range(3)]
        try:
            for number in range(20):
                # The holders stay well inside the idle time-out.
                for holder in holders:
                    self.assertTrue(holder.command("NOOP").startswith("200"))
                with socket.create_connection(("127.0.0.1", self.server.port),
                                              timeout=30) as refused:
                    refused.sendall(b"USER alice\r\n")
                    try:
                        received = read_all(refused)
                    except ConnectionResetError:
                        self.fail("client %d was reset" % number)
                self.assertEqual(received.decode("utf-8"), MAX_CONNECTIONS_REPLY + "\r\n")
        finally:
            for holder in holders:
                holder.close()
        self.assertEverySlotServes()


class FullDisk(unittest.TestCase):
    """The parameter file and the event log on a small disk that is full."""

    def test_the_service_starts_and_the_event_log_keeps_whole_lines(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        server = QuaylonRunner(USERS, {"LOG": "Y"}, prefix="quaylon-bounds-")
        disk = os.path.join(server.dir, "disk")
        os.mkdir(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs",
                                  disk], capture_output=True, text=True)
        try:
            if mounted.returncode != 0:
                self.skipTest("cannot mount a tmpfs: " + mounted.stderr.strip())
            server.ini = os.path.join(disk, "quaylon.ini")
            server.write_parameters(server.port, server.data_port)
            with open(server.registry, "w", newline="") as f:
                f.write('REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\quaylon]\r\n'
                        '"inifilename"="%s"\r\n' % server.ini)
            os.mkdir(os.path.join(disk, "eventlog"))
            os.symlink(os.path.join(disk, "eventlog"), os.path.join(server.platform, "eventlog"))
            # A first start puts the file in its normal form.
            server.start()
            self.assertEqual(server.stop(), 0)
            with open(server.ini, "rb") as f:
                normalised = f.read()
            with open(os.path.join(disk, "filler"), "wb", buffering=0) as filler:
                for size in (1 << 16, 1 << 12, 1):
                    try:
                        while True:
                            filler.write(b"\0" * size)
                    except OSError as e:
                        self.assertEqual(e.errno, errno.ENOSPC)
            # The file needs no change: the service starts on the full disk.
            server.start()
            listed = 0
            for _ in range(20):
                ftp = server.login("alice")
                ftp.nlst()
                ftp.quit()
                listed += 1
            self.assertEqual(server.stop(), 0)
            with open(server.ini, "rb") as f:
                self.assertEqual(f.read(), normalised)
            with open(os.path.join(disk, "eventlog", "Application.jsonl"), "rb") as f:
                log = f.read()
            self.assertTrue(log.endswith(b"\n"))
            texts = [json.loads(line)["text"] for line in log.decode("utf-8").splitlines()]
            # The disk was full indeed: entries of the second run are missing.
            self.assertLess(texts.count("quaylon DirList " + server.roots["alice"]), listed)
        finally:
            server.stop()
            if mounted.returncode == 0:
                subprocess.run(["umount", disk], check=True)
            server.cleanup()


class EventLogOfClientText(unittest.TestCase):
    def test_control_characters_of_a_user_name_never_reach_the_log(self):
        server = QuaylonRunner(USERS, {"LOG": "Y"}, prefix="quaylon-bounds-")
        try:
            server.start()
            client = RawClient(server)
            client.reply()
            client.send(b"USER \x1b[31mred\x1b[0m\x07\r\n")
            client.reply()
            self.assertEqual(client.command("QUIT"), "221 Goodbye.\r\n")
            client.close()
            texts = server.wait_for_event("quaylon Déconnexion de : ?[31mred?[0m?")
            self.assertIn("quaylon Déconnexion de : ?[31mred?[0m?", texts)
            for text in texts:
                self.assertFalse(any(ord(c) < 32 and c not in "\r\n" for c in text), text)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
