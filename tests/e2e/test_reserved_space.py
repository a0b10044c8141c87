"""Space that ALLO reserves for an upload never outlives the upload.

The real quaylon program, driven by raw control lines: after ALLO, uploads
end every way an upload can end (complete, refused for want of space,
aborted by ABOR, cut off by the client on its data or its control
connection, never begun because the data connection did not open). Once the
service has let go of a file, the file holds no block past its end beyond
the file system's last one, and another user can upload into the space so
given back. The files lie on a small tmpfs where the system allows the
mount (the cases that fill the disk need it), else in the temporary folder.
"""
import os
import socket
import time
import unittest

from quaylon_runner import QuaylonRunner, RawClient, abort_socket, pasv_address

USERS = {"alice": "Alice-Pw-7d2c", "bob": "Bob-Pw-41e9"}
MIB = 1 << 20
# The file system a test fills, and what ALLO asks for: a few reservations
# left behind would fill it.
DISK = 16 * MIB
RESERVE = 2000000
# What an upload that is cut off sends first: less than the reservation.
PART = 256 * 1024


def allocated_past_end(path):
    """Bytes the file holds allocated past its size rounded up to the file
    system's block."""
    st = os.stat(path)
    used = -(-st.st_size // st.st_blksize) * st.st_blksize
    return max(0, st.st_blocks * 512 - used)


def files_below(folder):
    return [os.path.join(parent, name) for parent, _, names in os.walk(folder) for name in names]


def wait_until(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class ReservedSpace(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # Each case has a session of its own.
        cls.server = QuaylonRunner(USERS, {"MAXCONNECTIONS": "20"}, prefix="quaylon-reserve-")
        cls.roots = os.path.join(cls.server.dir, "roots")
        cls.mounted = cls.server.mount_tmpfs(cls.roots, str(DISK))
        for root in cls.server.roots.values():
            os.makedirs(root, exist_ok=True)
        try:
            cls.server.start()
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    # ------------------------------------------------------------ helpers

    def session(self, user="alice", allo=True):
        client = RawClient(self.server)
        self.addCleanup(client.close)
        client.login(user, USERS[user])
        self.assertEqual(client.command("TYPE I")[:3], "200")
        if allo:
            self.assertEqual(client.command("ALLO R %d" % RESERVE)[:3], "200")
        return client

    def local(self, name, user="alice"):
        return os.path.join(self.server.roots[user], name)

    def open_upload(self, client, line):
        """PASV, the data connection and `line` answered 150: the data socket."""
        data = socket.create_connection(pasv_address(client.command("PASV")), timeout=30)
        self.addCleanup(data.close)
        self.assertEqual(client.command(line)[:3], "150")
        return data

    def released(self, path):
        """Whether the service holds no handle of the file."""
        fds = "/proc/%d/fd" % self.server.pid
        for fd in os.listdir(fds):
            try:
                if os.readlink(os.path.join(fds, fd)) == path:
                    return False
            except OSError:
                pass
        return True

    def assertNothingReservedPastEnd(self, path):
        self.assertTrue(wait_until(lambda: self.released(path)), path + " still open")
        self.assertEqual(allocated_past_end(path), 0, path)

    # ------------------------------------------------------------ the ends of an upload

    def complete(self, client, line, payload):
        data = self.open_upload(client, line)
        data.sendall(payload)
        data.close()
        return [client.reply()]

    def cut_off(self, client, name, how):
        """Sends PART bytes, then ends the upload `how`: ABOR, a reset of the
        data connection, or a reset of the control connection."""
        data = self.open_upload(client, "STOR " + name)
        data.sendall(b"x" * PART)
        path = self.local(name)
        self.assertTrue(wait_until(lambda: os.path.getsize(path) == PART))
        # ALLO still reserves ahead while the upload runs.
        self.assertGreater(allocated_past_end(path), 0)
        if how == "ABOR":
            client.send(b"ABOR\r\n")
            return [client.reply(), client.reply()]
        if how == "data":
            abort_socket(data)
            return [client.reply()]
        client.abort()
        return []

    def never_opened(self, client, name):
        """A passive data connection that the client never opens, given up
        with ABOR."""
        self.assertEqual(client.command("PASV")[:3], "227")
        self.assertEqual(client.command("STOR " + name)[:3], "150")
        client.send(b"ABOR\r\n")
        return [client.reply(), client.reply()]

    def refused(self, client, name):
        """An active data connection to a port that takes none."""
        closed = socket.socket()
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))  # bound, never listening: connects are refused
        port = closed.getsockname()[1]
        self.assertEqual(client.command("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255))[:3],
                         "200")
        self.assertEqual(client.command("STOR " + name)[:3], "150")
        return [client.reply()]

    def test_1_no_end_of_an_upload_keeps_its_reservation(self):
        with open(self.local("appended.bin"), "wb") as f:
            f.write(b"0123456789")
        cases = [
            ("complete", lambda c: self.complete(c, "STOR ten.bin", b"0123456789"),
             "ten.bin", ["226"]),
            ("complete and empty", lambda c: self.complete(c, "STOR empty.bin", b""),
             "empty.bin", ["226"]),
            ("appended", lambda c: self.complete(c, "APPE appended.bin", b"abc"),
             "appended.bin", ["226"]),
            ("ABOR during the upload", lambda c: self.cut_off(c, "abor.bin", "ABOR"),
             "abor.bin", ["426", "226"]),
            ("data connection reset", lambda c: self.cut_off(c, "reset.bin", "data"),
             "reset.bin", ["426"]),
            ("control connection dropped", lambda c: self.cut_off(c, "dropped.bin", "control"),
             "dropped.bin", []),
            ("ABOR before the data connection opened",
             lambda c: self.never_opened(c, "unopened.bin"), "unopened.bin", ["426", "226"]),
            ("data connection refused", lambda c: self.refused(c, "refused.bin"),
             "refused.bin", ["425"]),
        ]
        for name, upload, file_name, codes in cases:
            with self.subTest(case=name):
                client = self.session()
                self.assertEqual([reply[:3] for reply in upload(client)], codes)
                self.assertNothingReservedPastEnd(self.local(file_name))
                client.close()
        self.assertEqual(os.path.getsize(self.local("ten.bin")), 10)
        self.assertEqual(os.path.getsize(self.local("appended.bin")), 13)

    def test_2_a_full_disk_is_given_back_to_the_next_user(self):
        if not self.mounted:
            self.skipTest("mount is not permitted: no small file system to fill")
        alice = self.session()
        # Empty uploads, each of which reserved RESERVE bytes.
        for i in range(5):
            self.assertEqual(self.complete(alice, "STOR e%d.bin" % i, b"")[0][:3], "226")
        # One that fills the disk and fails.
        data = self.open_upload(alice, "STOR full.bin")
        try:
            data.sendall(b"\0" * (DISK + MIB))
        except OSError:
            pass  # the service closed the data connection when the disk was full
        data.close()
        self.assertEqual(alice.reply()[:3], "426")
        for path in files_below(self.roots):
            self.assertNothingReservedPastEnd(path)
        self.assertEqual(alice.command("DELE full.bin")[:3], "250")

        # Bob takes what the files do not hold, less a little slack.
        vfs = os.statvfs(self.roots)
        held = sum(-(-os.path.getsize(p) // vfs.f_bsize) * vfs.f_bsize
                   for p in files_below(self.roots))
        size = vfs.f_blocks * vfs.f_frsize - held - 16 * vfs.f_bsize
        bob = self.session("bob", allo=False)
        self.assertEqual(self.complete(bob, "STOR free.bin", b"b" * size)[0][:3], "226")
        self.assertEqual(os.path.getsize(self.local("free.bin", "bob")), size)


if __name__ == "__main__":
    unittest.main()
