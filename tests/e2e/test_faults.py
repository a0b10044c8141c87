"""The real quaylon program under load and under faults: more sessions than
MAXCONNECTIONS, a burst of clients at once, clients that vanish at every
step, clients that say nothing, lines of a mebibyte, and kill -9 during its
start and in the middle of an upload. After each of them the service must
still serve, and must have let go of every thread and every open file that
the faulty clients held.
"""
import hashlib
import io
import json
import os
import random
import socket
import subprocess
import threading
import time
import unittest

from e2e_support import read_all
from quaylon_runner import (GREETING_FIRST, MAX_CONNECTIONS_REPLY, QuaylonRunner, RawClient,
                            abort_socket, pasv_address, program_path)

USERS = {"alice": "Alice-Pw-5f3a", "bob": "Bob-Pw-8c1d"}
LINE_TOO_LONG = "500 Command line too long.\r\n"
MIB = 1 << 20


def sha(data):
    return hashlib.sha256(data).hexdigest()


def serve_probe(server):
    """A new client logs in, uploads, lists and downloads, byte for byte."""
    payload = os.urandom(300000)
    name = "probe-%s.bin" % payload[:6].hex()
    ftp = server.login("bob")
    ftp.storbinary("STOR " + name, io.BytesIO(payload))
    listed = ftp.nlst()
    received = io.BytesIO()
    ftp.retrbinary("RETR " + name, received.write)
    ftp.delete(name)
    ftp.quit()
    if name not in listed or received.getvalue() != payload:
        raise AssertionError("the probe session failed: listed %r, %d bytes back" % (
            listed, len(received.getvalue())))


def tree_digests(folder):
    result = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                result[os.path.relpath(path, folder)] = sha(f.read())
    return result


class ServiceUnderFaults(unittest.TestCase):
    """One service for the whole class; each test leaves it as it found it."""

    @classmethod
    def setUpClass(cls):
        cls.server = QuaylonRunner(USERS, {"MAXCONNECTIONS": "250", "LOG": "Y"})
        cls.big = os.urandom(16 * MIB)
        with open(os.path.join(cls.server.roots["alice"], "big.bin"), "wb") as f:
            f.write(cls.big)
        cls.server.start()
        # One full session first, so that whatever the first session sets up
        # for good is part of the baseline.
        serve_probe(cls.server)
        cls.baseline = cls.server.steady()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    # ---------------------------------------------------------- helpers

    def assertSettled(self):
        """Every thread and open file that the test's sessions held is gone.
        A thread left waiting for the next connection ends on its own, so the
        count may also fall below the baseline's."""
        threads, files = self.server.settle(*self.baseline)
        self.assertLessEqual(threads, self.baseline[0])
        self.assertEqual(files, self.baseline[1])

    def assertBackToBaseline(self):
        """As assertSettled, and a new client is served."""
        self.assertSettled()
        serve_probe(self.server)

    def login(self, user="alice"):
        client = RawClient(self.server)
        client.login(user, USERS[user])
        self.assertEqual(client.command("TYPE I"), "200 Type set to I.\r\n")
        return client

    def data_connection(self, client):
        return socket.create_connection(pasv_address(client.command("PASV")), timeout=30)

    def alice(self, *parts):
        return os.path.join(self.server.roots["alice"], *parts)

    # ---------------------------------------------------------- load

    def test_1_three_hundred_sessions_against_a_limit_of_250(self):
        clients, greetings = [], []
        # One after the other, each greeting read before the next connect:
        # which sessions are over the limit is then certain.
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(300):
            client = RawClient(self.server)
            clients.append(client)
            greetings.append(client.reply())
        served = [c for c, g in zip(clients, greetings) if g.startswith("220")]
        refused = [c for c, g in zip(clients, greetings) if not g.startswith("220")]
        self.assertEqual(len(served), 250)
        self.assertTrue(all(g.startswith(GREETING_FIRST) for g in greetings[:250]))
        self.assertEqual(greetings[250:], [MAX_CONNECTIONS_REPLY + "\r\n"] * 50)
        # Refused cleanly: the reply, then the end of the connection.
        self.assertTrue(all(c.at_end() for c in refused))
        for c in refused:
            c.close()
        # Every one of the 250 is served: login and a command each, and a
        # transfer on some of them.
        for number, client in enumerate(served):
            user = "alice" if number % 2 else "bob"
            self.assertTrue(client.command("USER " + user).startswith("331"))
            self.assertTrue(client.command("PASS " + USERS[user]).startswith("230"))
            self.assertEqual(client.command("PWD"), '257 "/" is working directory.\r\n')
        for client in served[1::50]:  # alice's sessions
            client.command("TYPE I")
            data = self.data_connection(client)
            self.assertTrue(client.command("RETR /big.bin").startswith("150"))
            received = read_all(data)
            self.assertEqual(client.reply(), "226 Closing data connection.\r\n")
            self.assertEqual(sha(received), sha(self.big))
        # A slot freed by a leaving client is given to the next one.
        for client in served[:10]:
            self.assertEqual(client.command("QUIT"), "221 Goodbye.\r\n")
            client.close()
        late = []
        deadline = time.monotonic() + 30
        while len(late) < 10 and time.monotonic() < deadline:
            client = RawClient(self.server)
            clients.append(client)
            greeting = client.reply()
            if greeting.startswith("220"):
                late.append(client)
            else:
                # The leaving sessions end on their own threads, a moment
                # after their QUIT was answered.
                self.assertEqual(greeting, MAX_CONNECTIONS_REPLY + "\r\n")
                client.close()
        self.assertEqual(len(late), 10)
        over = RawClient(self.server)
        self.assertEqual(over.reply(), MAX_CONNECTIONS_REPLY + "\r\n")
        over.close()
        for client in served[10:] + late:
            client.abort()
        self.assertBackToBaseline()

    def test_1b_a_burst_of_200_clients_at_once(self):
        # All arrive together, far faster than one listener thread accepts:
        # none may be left hanging without a greeting.
        start = threading.Barrier(200)
        outcomes = []

        def session(number):
            start.wait()
            try:
                ftp = self.server.login("alice" if number % 2 else "bob", timeout=60)
                outcomes.append(ftp.pwd())
                ftp.quit()
            except Exception as e:  # reported below, on the test's thread
                outcomes.append(repr(e))

        workers = [threading.Thread(target=session, args=(n,)) for n in range(200)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual(outcomes, ["/"] * 200)
        self.assertBackToBaseline()

    # ---------------------------------------------------------- vanishing clients

    def test_2_client_vanishing_mid_download_leaves_the_file_free(self):
        client = self.login()
        data = self.data_connection(client)
        self.assertTrue(client.command("RETR big.bin").startswith("150"))
        self.assertTrue(data.recv(65536))
        abort_socket(data)
        client.abort()
        self.assertSettled()
        # The download's lock on writers went with it.
        ftp = self.server.login("alice")
        ftp.storbinary("APPE big.bin", io.BytesIO(b""))
        ftp.quit()
        self.assertBackToBaseline()

    def test_3_client_vanishing_mid_upload_then_resuming_it(self):
        payload = os.urandom(8 * MIB)
        cut = 3 * MIB + 12345
        client = self.login()
        data = self.data_connection(client)
        self.assertTrue(client.command("STOR resumed.bin").startswith("150"))
        data.sendall(payload[:cut])
        abort_socket(data)
        client.abort()
        self.assertSettled()
        # What arrived is kept, nothing more, and the file is not left locked:
        # the upload resumes from the server's size (SIZE, REST, STOR).
        ftp = self.server.login("alice")
        ftp.voidcmd("TYPE I")
        size = ftp.size("resumed.bin")
        self.assertLessEqual(size, cut)
        with open(self.alice("resumed.bin"), "rb") as f:
            self.assertEqual(f.read(), payload[:size])
        reply = ftp.storbinary("STOR resumed.bin", io.BytesIO(payload[size:]), rest=size)
        self.assertTrue(reply.startswith("226"), reply)
        received = io.BytesIO()
        ftp.retrbinary("RETR resumed.bin", received.write)
        ftp.quit()
        self.assertEqual(sha(received.getvalue()), sha(payload))
        with open(self.alice("resumed.bin"), "rb") as f:
            self.assertEqual(sha(f.read()), sha(payload))
        self.assertBackToBaseline()

    def test_4_clients_vanishing_during_login_and_passive_set_up(self):
        def greeting_unread(c):
            pass

        def user_sent(c):
            c.reply()
            c.send(b"USER alice\r\n")

        def password_half_sent(c):
            c.reply()
            c.send(b"USER alice\r\nPASS Ali")

        def pasv_unused(c):
            c.login("alice", USERS["alice"])
            self.assertTrue(c.command("PASV").startswith("227"))

        def retr_waiting_for_data_connection(c):
            c.login("alice", USERS["alice"])
            self.assertTrue(c.command("PASV").startswith("227"))
            self.assertTrue(c.command("RETR big.bin").startswith("150"))

        def stor_waiting_for_data_connection(c):
            c.login("alice", USERS["alice"])
            self.assertTrue(c.command("EPSV").startswith("229"))
            self.assertTrue(c.command("STOR never.bin").startswith("150"))

        def list_with_data_connection_left_open(c):
            c.login("alice", USERS["alice"])
            held.append(self.data_connection(c))
            c.send(b"LIST\r\n")

        held = []
        cases = [greeting_unread, user_sent, password_half_sent, pasv_unused,
                 retr_waiting_for_data_connection, stor_waiting_for_data_connection,
                 list_with_data_connection_left_open]
        for case in cases:
            for vanish in (RawClient.abort, RawClient.close):
                with self.subTest(case=case.__name__, vanish=vanish.__name__):
                    client = RawClient(self.server)
                    case(client)
                    vanish(client)
                    for data in held:
                        data.close()
                    held.clear()
                    self.assertSettled()
        # The passive port is free again: a whole passive download works.
        client = self.login()
        data = self.data_connection(client)
        self.assertTrue(client.command("RETR big.bin").startswith("150"))
        received = read_all(data)
        self.assertEqual(client.reply(), "226 Closing data connection.\r\n")
        self.assertEqual(client.command("QUIT"), "221 Goodbye.\r\n")
        client.close()
        self.assertEqual(len(received), len(self.big))
        self.assertBackToBaseline()

    # ---------------------------------------------------------- silent and noisy clients

    def test_5_clients_that_say_nothing_block_nobody(self):
        # Connected and never a byte, not even the greeting read; logged in
        # and then quiet; and one that sends and never reads its replies.
        silent = [RawClient(self.server) for _ in range(5)]
        idle = self.login()
        deaf = self.login("bob")
        deaf.sock.setblocking(False)
        try:
            while True:
                deaf.sock.send(b"PWD\r\n" * 4096)
        except BlockingIOError:
            pass
        deaf.sock.setblocking(True)
        # Others are served meanwhile, several at once.
        errors = []

        def session():
            try:
                serve_probe(self.server)
            except Exception as e:  # reported below, on the test's thread
                errors.append(e)

        workers = [threading.Thread(target=session) for _ in range(8)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual(errors, [])
        # Inside the time-outs (TIMEOUT 180 s, 60 s to log in) the quiet
        # ones are still connected and answer.
        self.assertEqual(idle.command("NOOP"), "200 NOOP Command successful.\r\n")
        self.assertTrue(silent[0].reply().startswith(GREETING_FIRST))
        self.assertEqual(silent[0].command("NOOP"), "200 NOOP Command successful.\r\n")
        for c in silent + [idle]:
            c.close()
        deaf.abort()
        self.assertBackToBaseline()

    def test_6_lines_of_a_mebibyte(self):
        cases = [
            ("a command's argument", b"NOOP " + b"A" * MIB + b"\r\n"),
            ("a word", b"X" * MIB + b"\r\n"),
            ("escaped Telnet IAC bytes", b"\xff" * MIB + b"\r\n"),
            ("NUL bytes", b"\0" * MIB + b"\r\n"),
            ("a lone LF end", b"RETR " + b"b" * MIB + b"\n"),
        ]
        for logged_in in (False, True):
            for name, line in cases:
                with self.subTest(line=name, logged_in=logged_in):
                    if logged_in:
                        client = self.login()
                    else:
                        client = RawClient(self.server)
                        client.reply()
                    client.send(line)
                    self.assertEqual(client.reply(), LINE_TOO_LONG)
                    # The connection is still in step and usable.
                    if logged_in:
                        self.assertEqual(client.command("PWD"),
                                         '257 "/" is working directory.\r\n')
                    else:
                        self.assertEqual(client.command("USER alice"),
                                         "331 User name okay, need password.\r\n")
                    client.close()
        # A mebibyte with no line end at all, then gone.
        client = RawClient(self.server)
        client.reply()
        client.send(b"Z" * MIB)
        client.close()
        # During a download, the long line is refused and the download and
        # the command after it go on.
        client = self.login()
        data = self.data_connection(client)
        self.assertTrue(client.command("RETR big.bin").startswith("150"))
        received = bytearray(data.recv(65536))
        client.send(b"NOOP " + b"L" * MIB + b"\r\nNOOP\r\n")
        received += read_all(data)
        replies = [client.reply() for _ in range(3)]
        self.assertEqual(sorted(replies), sorted([LINE_TOO_LONG, "226 Closing data connection.\r\n",
                                                  "200 NOOP Command successful.\r\n"]))
        self.assertEqual(replies[-1], "200 NOOP Command successful.\r\n")
        self.assertEqual(sha(received), sha(self.big))
        client.close()
        self.assertBackToBaseline()


class KilledService(unittest.TestCase):
    def test_kill_9_during_start_up_leaves_whole_files_and_no_litter(self):
        server = QuaylonRunner(USERS, {"MAXCONNECTIONS": "20"})
        try:
            with open(server.ini, "rb") as f:
                original = f.read()
            with open(server.registry, "rb") as f:
                registry = f.read()
            server.start()
            self.assertEqual(server.stop(), 0)
            with open(server.ini, "rb") as f:
                normalised = f.read()
            # What a rewrite killed between its copy and the rename leaves.
            with open(os.path.join(server.dir, ".quaylon.ini.k1LLed"), "wb") as f:
                f.write(normalised)
            chance = random.Random(868)
            for _ in range(20):
                # Killed at some moment of its start, the parameter file's
                # rewrite included.
                server.process = subprocess.Popen([program_path()], env=server.env,
                                                  stdout=subprocess.DEVNULL,
                                                  stderr=subprocess.DEVNULL)
                time.sleep(chance.uniform(0, 0.03))
                server.kill()
                with open(server.ini, "rb") as f:
                    self.assertIn(f.read(), (original, normalised))
                with open(server.registry, "rb") as f:
                    self.assertEqual(f.read(), registry)
            server.start()
            serve_probe(server)
            self.assertEqual(server.stop(), 0)
            # The copies that killed rewrites left are gone with the next one.
            self.assertEqual([n for n in os.listdir(server.dir) if n.startswith(".")], [])
        finally:
            server.cleanup()

    def test_kill_9_during_an_upload_then_restart(self):
        server = QuaylonRunner(USERS, {"MAXCONNECTIONS": "20", "LOG": "Y"})
        try:
            kept = os.urandom(2 * MIB)
            with open(os.path.join(server.roots["bob"], "kept.bin"), "wb") as f:
                f.write(kept)
            server.start()
            # The start rewrote the parameter file in its normal form; this is
            # what must survive.
            with open(server.ini, "rb") as f:
                ini = f.read()
            with open(server.registry, "rb") as f:
                registry = f.read()
            roots_before = tree_digests(os.path.join(server.dir, "roots"))

            payload = os.urandom(8 * MIB)
            client = RawClient(server)
            client.login("alice", USERS["alice"])
            client.command("TYPE I")
            data = socket.create_connection(pasv_address(client.command("PASV")), timeout=30)
            self.assertTrue(client.command("STOR upload.bin").startswith("150"))
            data.sendall(payload[:3 * MIB])
            other = RawClient(server)
            other.login("bob", USERS["bob"])
            server.kill()
            data.close()
            client.close()
            other.close()

            with open(server.ini, "rb") as f:
                self.assertEqual(f.read(), ini)
            with open(server.registry, "rb") as f:
                self.assertEqual(f.read(), registry)
            roots_after = tree_digests(os.path.join(server.dir, "roots"))
            roots_after.pop(os.path.join("alice", "upload.bin"))
            self.assertEqual(roots_after, roots_before)
            # No temporary file left beside the parameter file or the registry.
            self.assertEqual(sorted(n for n in os.listdir(server.dir) if n.startswith(".")), [])
            self.assertEqual(sorted(os.listdir(server.platform)),
                             ["eventlog", "registry.reg", "services"])
            # The event log is whole: one entry per line.
            with open(os.path.join(server.platform, "eventlog", "Application.jsonl"),
                      encoding="utf-8") as f:
                entries = [json.loads(line) for line in f]
            self.assertIn("quaylon Démarrage du service ", [e["text"] for e in entries])

            server.start()
            ftp = server.login("alice")
            ftp.voidcmd("TYPE I")
            size = ftp.size("upload.bin")
            self.assertLessEqual(size, 3 * MIB)
            ftp.storbinary("STOR upload.bin", io.BytesIO(payload[size:]), rest=size)
            received = io.BytesIO()
            ftp.retrbinary("RETR upload.bin", received.write)
            ftp.quit()
            self.assertEqual(sha(received.getvalue()), sha(payload))
            ftp = server.login("bob")
            received = io.BytesIO()
            ftp.retrbinary("RETR kept.bin", received.write)
            ftp.quit()
            self.assertEqual(received.getvalue(), kept)
            with open(os.path.join(server.platform, "services", "quaylon.status")) as f:
                status = f.read()
            self.assertIn("StateName=SERVICE_RUNNING", status)
            self.assertIn("Pid=%d" % server.pid, status)
            self.assertEqual(server.stop(), 0)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
