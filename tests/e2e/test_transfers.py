"""Transfers against the test host with real clients: curl and Python's ftplib.

Every server binds 127.0.0.1 on a port the system chooses; the default data
port, when one is configured, is a free port found at test time.
"""

import ftplib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from e2e_support import TestHostProcess, free_port, pasv_address, read_all

USER, PASSWORD = "alice", "s3cret"
TIMEOUT = 30


def pattern(size, seed=7):
    # Bytes that are neither zero nor repeating, so a misplaced piece shows.
    out = bytearray(size)
    x = seed
    for i in range(0, size, 4096):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i:i + 4096] = x.to_bytes(4, "little") * 1024
    return bytes(out[:size])


class TestHost(TestHostProcess):
    """One ftp_test_host process over a fresh folder."""

    def __init__(self, *options):
        super().__init__(tempfile.mkdtemp(prefix="quaylon-transfers-"), USER, PASSWORD, options,
                         timeout=TIMEOUT)

    def path(self, name):
        return os.path.join(self.root, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def login(self, passive=True):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=TIMEOUT)
        ftp.login(USER, PASSWORD)
        ftp.set_pasv(passive)
        return ftp

    def url(self, name=""):
        return "ftp://127.0.0.1:%d/%s" % (self.port, name)

    def curl(self, *args):
        return subprocess.run(
            ["curl", "--silent", "--show-error", "--user", "%s:%s" % (USER, PASSWORD),
             "--max-time", str(TIMEOUT), *args],
            capture_output=True, timeout=TIMEOUT + 10)


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


class Transfers(unittest.TestCase):
    def setUp(self):
        self.host = TestHost("--data-port", "0")
        self.addCleanup(self.host.close)

    def test_upload_then_download_several_mib(self):
        data = pattern(7 * 1024 * 1024 + 123)
        source = os.path.join(tempfile.mkdtemp(), "in.bin")
        self.addCleanup(shutil.rmtree, os.path.dirname(source), True)
        with open(source, "wb") as f:
            f.write(data)

        # curl uploads (EPSV first), ftplib downloads.
        result = self.host.curl("--upload-file", source, self.host.url("up.bin"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.host.read("up.bin"), data)
        ftp = self.host.login()
        got = bytearray()
        ftp.retrbinary("RETR up.bin", got.extend, blocksize=1 << 20)
        self.assertEqual(bytes(got), data)

        # ftplib uploads, curl downloads.
        with open(source, "rb") as f:
            ftp.storbinary("STOR second.bin", f)
        self.assertEqual(self.host.read("second.bin"), data)
        result = self.host.curl(self.host.url("second.bin"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, data)
        ftp.quit()

    def test_resume_download_with_rest(self):
        data = pattern(1024 * 1024 + 5)
        self.host.write("f.bin", data)
        ftp = self.host.login()
        got = bytearray()
        ftp.retrbinary("RETR f.bin", got.extend, rest=300000)
        self.assertEqual(bytes(got), data[300000:])
        # A restart position past the end sends nothing and succeeds.
        got = bytearray()
        self.assertTrue(ftp.retrbinary("RETR f.bin", got.extend, rest=len(data) + 10)
                        .startswith("226"))
        self.assertEqual(got, b"")
        ftp.quit()

        result = self.host.curl("--continue-at", "1000", self.host.url("f.bin"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, data[1000:])

    def test_append(self):
        self.host.write("log.txt", b"first\n")
        ftp = self.host.login()
        ftp.storbinary("APPE log.txt", _Reader(b"second\n"))
        ftp.quit()
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        source = os.path.join(folder, "third.txt")
        with open(source, "wb") as f:
            f.write(b"third\n")
        result = self.host.curl("--append", "--upload-file", source, self.host.url("log.txt"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.host.read("log.txt"), b"first\nsecond\nthird\n")

    def test_stou_stores_under_a_new_name(self):
        ftp = self.host.login()
        port = pasv_address(ftp.sendcmd("PASV"))[1]
        data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        ftp.putcmd("STOU whatever.txt")
        preliminary = ftp.getresp()
        match = re.fullmatch(r"150 FILE: (Temp[0-9A-F]{8})", preliminary)
        self.assertIsNotNone(match, preliminary)
        data.sendall(b"unique content")
        data.close()
        self.assertTrue(ftp.voidresp().startswith("226"))
        self.assertEqual(self.host.read(match.group(1)), b"unique content")
        ftp.quit()

    def test_active_and_passive_modes(self):
        data = pattern(2 * 1024 * 1024 + 1)
        self.host.write("f.bin", data)
        for passive in (False, True):
            with self.subTest(passive=passive):
                ftp = self.host.login(passive=passive)
                got = bytearray()
                ftp.retrbinary("RETR f.bin", got.extend)
                self.assertEqual(bytes(got), data)
                ftp.storbinary("STOR back.bin", _Reader(data))
                self.assertEqual(self.host.read("back.bin"), data)
                ftp.quit()
        # curl in active mode (PORT on the control connection's address).
        result = self.host.curl("--ftp-port", "127.0.0.1", self.host.url("f.bin"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, data)

    def test_extended_passive_mode(self):
        data = pattern(3 * 1024 * 1024)
        self.host.write("f.bin", data)
        result = self.host.curl("--verbose", self.host.url("f.bin"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, data)
        self.assertIn(b"229 Entering Extended Passive Mode (|||", result.stderr)

        ftp = self.host.login()
        port = int(re.search(r"\|\|\|(\d+)\|", ftp.sendcmd("EPSV")).group(1))
        conn = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        ftp.voidcmd("TYPE I")
        ftp.sendcmd("RETR f.bin")
        got = read_all(conn, TIMEOUT)
        self.assertEqual(got, data)
        self.assertTrue(ftp.voidresp().startswith("226"))
        ftp.quit()

    def test_abort_during_a_download(self):
        sparse_file(self.host.path("big.bin"), 1 << 30)
        ftp = self.host.login()
        conn = ftp.transfercmd("RETR big.bin")
        self.assertEqual(len(conn.recv(65536)) > 0, True)
        # Telnet IP and data mark, then ABOR sent as urgent data.
        ftp.sock.sendall(bytes([255, 244, 255]))
        ftp.sock.sendall(bytes([242]), socket.MSG_OOB)
        ftp.sock.sendall(b"ABOR\r\n")
        # The transfer's own reply first, then ABOR's (RFC 959).
        self.assertEqual(ftp.getline(), "426 Data connection closed abnormally.")
        self.assertEqual(ftp.getline(), "226 Closing data connection.")
        conn.close()
        self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))

        # ftplib's own abort (ABOR as urgent data, no Telnet sequence) takes
        # the first reply as its answer.
        conn = ftp.transfercmd("RETR big.bin")
        conn.recv(65536)
        self.assertEqual(ftp.abort(), "426 Data connection closed abnormally.")
        self.assertEqual(ftp.getline(), "226 Closing data connection.")
        conn.close()
        self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))
        ftp.quit()

    def test_stat_answered_at_once_noop_after_the_transfer(self):
        size = 64 * 1024 * 1024
        sparse_file(self.host.path("big.bin"), size)
        ftp = self.host.login()
        conn = ftp.transfercmd("RETR big.bin")
        # Nothing has been read from the data connection yet: STAT is
        # answered while the transfer waits, NOOP only after it.
        ftp.putcmd("NOOP")
        ftp.putcmd("STAT")
        stat_reply = ftp.getmultiline()
        self.assertNotEqual(stat_reply[:3], "226")
        self.assertNotIn("NOOP", stat_reply)
        self.assertEqual(len(read_all(conn, TIMEOUT)), size)
        self.assertEqual(ftp.getline(), "226 Closing data connection.")
        self.assertEqual(ftp.getline(), "200 NOOP Command successful.")
        ftp.quit()

    def test_foreign_peer_on_the_passive_port_gets_nothing(self):
        self.host.write("secret.txt", b"not for you")
        ftp = self.host.login()
        port = pasv_address(ftp.sendcmd("PASV"))[1]
        foreign = socket.socket()
        try:
            foreign.bind(("127.0.0.2", 0))
        except OSError:
            self.skipTest("no second loopback address")
        foreign.settimeout(TIMEOUT)
        foreign.connect(("127.0.0.1", port))
        ftp.voidcmd("TYPE I")
        ftp.putcmd("RETR secret.txt")
        self.assertTrue(ftp.getline().startswith("150"))
        # The stranger is closed at once; the client's own connection that
        # comes after it gets the file.
        self.assertEqual(read_all(foreign, TIMEOUT), b"")
        own = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.assertEqual(read_all(own, TIMEOUT), b"not for you")
        self.assertEqual(ftp.getline(), "226 Closing data connection.")
        received = []
        ftp.retrbinary("RETR secret.txt", received.append)
        self.assertEqual(b"".join(received), b"not for you")
        ftp.quit()

    def test_port_refusals(self):
        ftp = self.host.login()
        cases = [
            ("PORT 10,1,2,3,200,10", "504 Data port can only be used by the same IP address "
             "used by the control connection."),
            ("PORT 127,0,0,1,0,21", "504 PORT/EPRT Command disabled for reserved port range "
             "(1-1024)."),
            ("PORT 127,0,0,256,200,10", "501 Error in parameters to PORT"),
            ("PORT 127,0,0,1,200,300", "501 Error in parameters to PORT"),
            ("PORT 127,0,0,1,0,0", "501 Error in parameters to PORT"),
            ("PORT localhost,200,10", "501 Error in parameters to PORT"),
            ("EPRT |1|10.1.2.3|5000|", "504 Data port can only be used by the same IP address "
             "used by the control connection."),
            ("EPRT |1|localhost|5000|", "501 Error in parameters to EPRT"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                with self.assertRaises(ftplib.Error) as refused:
                    ftp.sendcmd(line)
                self.assertEqual(str(refused.exception), expected)
        ftp.quit()


class ConcurrentPassive(unittest.TestCase):
    def test_twenty_passive_downloads_at_once_with_a_default_data_port(self):
        host = TestHost("--data-port", str(free_port()))
        self.addCleanup(host.close)
        data = pattern(1024 * 1024 + 3)
        host.write("f.bin", data)
        clients = 20
        barrier = threading.Barrier(clients)
        results = [None] * clients

        def download(i):
            try:
                ftp = host.login()
                barrier.wait(timeout=TIMEOUT)
                got = bytearray()
                ftp.retrbinary("RETR f.bin", got.extend)
                ftp.quit()
                results[i] = bytes(got) == data
            except Exception as error:  # reported below
                results[i] = repr(error)

        threads = [threading.Thread(target=download, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT * 2)
        self.assertEqual(results, [True] * clients)


class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def read(self, n):
        piece = self.data[self.pos:self.pos + n]
        self.pos += len(piece)
        return piece


if __name__ == "__main__":
    unittest.main()
