"""Appends that start a file, and renames refused for their true cause.

The real quaylon program on loopback. APPE is driven by the clients that
users append with (ftplib, curl --append, Perl's Net::FTP), into a file that
is not there yet and onto one that is, and the file on disk is compared
byte for byte. The rename refusals run as a table of raw control lines:
each reply names the cause and the path it concerns, and nothing moves on
disk.
"""
import ftplib
import io
import os
import shutil
import subprocess
import tempfile
import unittest

from quaylon_runner import QuaylonRunner
from test_paths import (DEVICE, FIFO, FOLDER, GONE, SOCKET, USERS, CaseTable, empty_folder,
                        lay_out, snapshot)

TIMEOUT = 30
PAYLOAD = bytes(range(256)) * 500 + b"tail"
RENAME_PENDING = "350 Requested file action pending further information."
LONG_NAME = "n" * 300
SPECIAL_FILE = "Cannot rename a special file (FIFO, device or socket)"


class Appends(unittest.TestCase):
    """APPE with three clients; the file on disk is what was there before
    (nothing for a new file) followed by what the client sent."""

    @classmethod
    def setUpClass(cls):
        cls.server = QuaylonRunner(USERS, prefix="quaylon-appends-")
        cls.root = cls.server.roots["alice"]
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def setUp(self):
        empty_folder(self.root)
        os.mkdir(os.path.join(self.root, "d"))
        self.source = os.path.join(tempfile.mkdtemp(prefix="quaylon-appends-source-"),
                                   "payload.bin")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.source))
        with open(self.source, "wb") as f:
            f.write(PAYLOAD)

    def append_with_ftplib(self, remote):
        ftp = self.server.login("alice", timeout=TIMEOUT)
        try:
            reply = ftp.storbinary("APPE " + remote, io.BytesIO(PAYLOAD))
            ftp.quit()
        finally:
            ftp.close()
        self.assertEqual(reply, "226 Closing data connection.")

    def append_with_curl(self, remote):
        result = subprocess.run(
            ["curl", "-sS", "--max-time", str(TIMEOUT), "--append", "-T", self.source,
             "ftp://alice:%s@127.0.0.1:%d/%s" % (USERS["alice"], self.server.port, remote)],
            capture_output=True, timeout=TIMEOUT * 2)
        self.assertEqual(result.returncode, 0, result.stderr)

    def append_with_net_ftp(self, remote):
        script = ('my ($port, $user, $password, $source, $target) = @ARGV;'
                  'my $ftp = Net::FTP->new("127.0.0.1", Port => $port, Passive => 1,'
                  '                        Timeout => %d) or die "connect: $@";'
                  '$ftp->login($user, $password) or die "login: ", $ftp->message;'
                  '$ftp->binary;'
                  '$ftp->append($source, $target) or die "append: ", $ftp->message;'
                  '$ftp->quit;' % TIMEOUT)
        result = subprocess.run(
            ["perl", "-MNet::FTP", "-e", script, str(self.server.port), "alice", USERS["alice"],
             self.source, remote], capture_output=True, timeout=TIMEOUT * 2)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_client_starts_a_file_and_appends_to_one(self):
        clients = {"ftplib": self.append_with_ftplib, "curl": self.append_with_curl,
                   "Net::FTP": self.append_with_net_ftp}
        for client, append in clients.items():
            for before in (None, b"already there\n"):
                with self.subTest(client=client, existing=before is not None):
                    name = "%s-%s.bin" % (client.replace("::", "-"), "old" if before else "new")
                    local = os.path.join(self.root, "d", name)
                    if before is not None:
                        with open(local, "wb") as f:
                            f.write(before)
                    append("d/" + name)
                    with open(local, "rb") as f:
                        self.assertEqual(f.read(), (before or b"") + PAYLOAD)

    def test_an_append_into_a_missing_folder_creates_nothing(self):
        before = snapshot(self.root)
        ftp = self.server.login("alice", timeout=TIMEOUT)
        try:
            with self.assertRaises(ftplib.error_perm) as refused:
                ftp.storbinary("APPE nothere/new.bin", io.BytesIO(PAYLOAD))
            # The session goes on.
            self.assertEqual(ftp.sendcmd("NOOP"), "200 NOOP Command successful.")
            ftp.quit()
        finally:
            ftp.close()
        self.assertEqual(str(refused.exception),
                         "550 /nothere/new.bin: Parent directory doesn't exists, or file "
                         "currently busy")
        self.assertEqual(snapshot(self.root), before)


class RenameRefusals(CaseTable, unittest.TestCase):
    """Each refused rename names its cause and the path that cause
    concerns; nothing moves, inside the root or beside it."""

    @classmethod
    def setUpClass(cls):
        cls.server = QuaylonRunner(USERS, prefix="quaylon-renames-")
        cls.root = cls.server.roots["alice"]
        # Beside the root: where a link out of the root leads.
        lay_out(os.path.join(cls.server.dir, "roots", "outside"), {"kept": b"outside"})
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def can_make_devices(self):
        try:
            lay_out(self.root, {"probe": DEVICE})
        except OSError:
            return False
        os.unlink(os.path.join(self.root, "probe"))
        return True

    def test_refusals_name_the_true_cause(self):
        tree = {"r/d1/f": b"in d1", "r/f1": b"f1", "out": "-> ../outside"}
        special = {"r/pipe": FIFO, "r/sock": SOCKET}
        cases = [
            ("the root folder", tree, "/",
             [("RNFR /", RENAME_PENDING),
              ("RNTO /x", "550 /: Cannot rename the root folder")]),
            ("a folder to a name too long", tree, "/r",
             [("RNFR d1", RENAME_PENDING),
              ("RNTO " + LONG_NAME, "550 /r/%s: File name too long" % LONG_NAME)]),
            ("a file to a name too long", tree, "/r",
             [("RNFR f1", RENAME_PENDING),
              ("RNTO " + LONG_NAME, "550 /r/%s: File name too long" % LONG_NAME)]),
            ("a folder into a link out of the root", tree, "/",
             [("RNFR r/d1", RENAME_PENDING),
              ("RNTO out/d1", "550 /out/d1: No such file or directory")]),
            ("a file into a link out of the root", tree, "/",
             [("RNFR r/f1", RENAME_PENDING),
              ("RNTO out/f1", "550 /out/f1: No such file or directory")]),
            ("RNTO without a name, after a folder", tree, "/r",
             [("RNFR d1", RENAME_PENDING), ("RNTO", "501 Error in parameters to RNTO")]),
            ("RNTO without a name, after a file", tree, "/r",
             [("RNFR f1", RENAME_PENDING), ("RNTO", "501 Error in parameters to RNTO"),
              # The source stays named for the next RNTO.
              ("RNTO " + LONG_NAME, "550 /r/%s: File name too long" % LONG_NAME)]),
            ("a named pipe", special, "/r",
             [("RNFR pipe", RENAME_PENDING),
              ("RNTO moved", "550 /r/pipe: " + SPECIAL_FILE)]),
            ("a socket file", special, "/r",
             [("RNFR sock", RENAME_PENDING), ("RNTO moved", "550 /r/sock: " + SPECIAL_FILE)]),
        ]
        if self.can_make_devices():
            cases.append(
                ("a device", {"r/null": DEVICE}, "/r",
                 [("RNFR null", RENAME_PENDING),
                  ("RNTO moved", "550 /r/null: " + SPECIAL_FILE)]))
        # Nothing changes on disk in any case.
        self.run_cases([case + ({},) for case in cases])
        # Nothing of all this reached beside the root.
        self.assertEqual(snapshot(os.path.join(self.server.dir, "roots", "outside")),
                         {"kept": b"outside"})

    def test_a_rename_that_may_go_still_goes(self):
        # The same session renames a folder and a file once the refusals are
        # behind it.
        self.run_cases([
            ("a folder and a file", {"r/d1/f": b"in d1", "r/f1": b"f1"}, "/r",
             [("RNFR d1", RENAME_PENDING), ("RNTO", "501 Error in parameters to RNTO"),
              ("RNTO d2", "250 Ok"),
              ("RNFR f1", RENAME_PENDING), ("RNTO d2/f2", "250 Ok")],
             {"r/d1": GONE, "r/d1/f": GONE, "r/d2": FOLDER, "r/d2/f": b"in d1",
              "r/f1": GONE, "r/d2/f2": b"f1"}),
        ])


if __name__ == "__main__":
    unittest.main()
