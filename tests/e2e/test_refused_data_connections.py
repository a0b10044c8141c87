"""A refused transfer or listing against the real quaylon program: a client
that has already opened its passive data connection (as most clients do
right after EPSV or PASV, before they send the command) reads an orderly end
of that connection, never a reset, the passive port no longer listens, and
the session goes on. Node's basic-ftp, which takes a reset of its data
connection for a broken session, lists a missing path and then works on.
"""
import ftplib
import io
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from e2e_support import listening_ports
from quaylon_runner import QuaylonRunner

USER, PASSWORD = "alice", "Alice-Pw-26"
TIMEOUT = 30
KEPT = os.urandom(70000)

# Each command that would use the data connection, refused before it does.
REFUSALS = [
    "LIST /nothere",
    "LIST -la /nothere",
    "NLST /nothere",
    "MLSD /nothere",
    "RETR /nothere.bin",
    "RETR /folder",
    "STOR /missing/new.bin",
    "APPE /missing/new.bin",
]


def epsv_port(reply):
    return int(reply.split("|||")[1].split("|")[0])


def end_of(conn):
    """What the client reads on its data connection: "end" for an orderly
    end of stream, "reset" for a reset (also one right after the end, which
    the client's next use of the connection would meet), or the bytes that
    came."""
    conn.settimeout(TIMEOUT)
    try:
        data = conn.recv(65536)
        error = conn.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
    except ConnectionResetError:
        return "reset"
    finally:
        conn.close()
    if error:
        return "reset"
    return "end" if data == b"" else data


def pour(conn, size, seconds):
    """Sends `size` bytes in pieces spread over about `seconds`; None when
    every send went through, else the error."""
    piece = b"x" * 65536
    pieces = (size + len(piece) - 1) // len(piece)
    try:
        for _ in range(pieces):
            conn.sendall(piece)
            time.sleep(seconds / pieces)
    except OSError as e:
        return e
    return None


class RefusedDataConnections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = QuaylonRunner({USER: PASSWORD}, prefix="quaylon-refused-")
        cls.root = cls.server.roots[USER]
        os.mkdir(os.path.join(cls.root, "folder"))
        with open(os.path.join(cls.root, "kept.bin"), "wb") as f:
            f.write(KEPT)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def login(self):
        ftp = self.server.login(USER, timeout=TIMEOUT)
        self.addCleanup(ftp.close)
        ftp.voidcmd("TYPE I")
        return ftp

    def assertTreeUnchanged(self):
        """No refusal creates, changes or removes anything on disk."""
        self.assertEqual(sorted(os.listdir(self.root)), ["folder", "kept.bin"])
        self.assertEqual(os.listdir(os.path.join(self.root, "folder")), [])
        with open(os.path.join(self.root, "kept.bin"), "rb") as f:
            self.assertEqual(f.read(), KEPT)

    def assertSessionGoesOn(self, ftp, name):
        """A listing, an upload and a download on the same session, checked
        against the file on disk; the upload is removed again."""
        self.assertEqual(sorted(ftp.nlst()), ["folder", "kept.bin"])
        payload = os.urandom(150000)
        ftp.storbinary("STOR " + name, io.BytesIO(payload))
        with open(os.path.join(self.root, name), "rb") as f:
            self.assertEqual(f.read(), payload)
        received = io.BytesIO()
        ftp.retrbinary("RETR " + name, received.write)
        self.assertEqual(received.getvalue(), payload)
        ftp.delete(name)

    def refuse(self, ftp, command):
        """Sends `command`, expecting its refusal; returns the reply."""
        with self.assertRaises(ftplib.error_perm) as refusal:
            ftp.sendcmd(command)
        return str(refusal.exception)

    def test_a_data_connection_opened_before_a_refusal_ends_without_a_reset(self):
        ftp = self.login()
        for number, command in enumerate(REFUSALS):
            with self.subTest(command=command):
                port = epsv_port(ftp.sendcmd("EPSV"))
                data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
                reply = self.refuse(ftp, command)
                self.assertTrue(reply.startswith("550 "), reply)
                self.assertIn(command.split()[-1], reply)
                self.assertEqual(end_of(data), "end")
                self.assertNotIn(port, listening_ports(self.server.pid))
                self.assertTreeUnchanged()
                self.assertSessionGoesOn(ftp, "after-%d.bin" % number)
        self.assertTreeUnchanged()

    def test_a_data_connection_opened_as_the_command_goes_out_is_never_reset(self):
        # The client connects while the server is refusing: it meets either
        # the channel still listening (and then reads its end) or the port
        # already closed (and its connection is refused).
        ftp = self.login()
        for number, command in enumerate(REFUSALS):
            with self.subTest(command=command):
                port = epsv_port(ftp.sendcmd("EPSV"))
                ftp.putcmd(command)
                try:
                    data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
                except ConnectionRefusedError:
                    outcome = "refused"
                except ConnectionResetError:
                    outcome = "reset"
                else:
                    outcome = end_of(data)
                with self.assertRaises(ftplib.error_perm) as refusal:
                    ftp.getresp()
                self.assertTrue(str(refusal.exception).startswith("550 "), str(refusal.exception))
                self.assertIn(outcome, ("end", "refused"))
                self.assertNotIn(port, listening_ports(self.server.pid))
                self.assertSessionGoesOn(ftp, "race-%d.bin" % number)
        self.assertTreeUnchanged()

    def test_a_client_still_sending_when_the_refusal_comes_reads_the_end(self):
        # 2 MiB poured over about 0.3 s, far more than the system holds for
        # a data connection that nobody has accepted: the refusal comes while
        # the client is still sending. No send of it fails, and once it has
        # stopped it reads the end of the stream.
        ftp = self.login()
        for number, command in enumerate(("STOR /missing/new.bin", "APPE /missing/new.bin",
                                          "LIST /nothere")):
            with self.subTest(command=command):
                port = epsv_port(ftp.sendcmd("EPSV"))
                data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
                sent = []
                pourer = threading.Thread(target=lambda: sent.append(pour(data, 2 << 20, 0.3)))
                pourer.start()
                time.sleep(0.05)
                reply = self.refuse(ftp, command)
                pourer.join()
                self.assertTrue(reply.startswith("550 "), reply)
                self.assertEqual(sent, [None])
                self.assertEqual(end_of(data), "end")
                self.assertNotIn(port, listening_ports(self.server.pid))
                self.assertSessionGoesOn(ftp, "poured-%d.bin" % number)
        self.assertTreeUnchanged()

    def test_node_basic_ftp_lists_a_missing_path_then_works_on(self):
        node, npm = shutil.which("node"), shutil.which("npm")
        if node is None or npm is None:
            self.skipTest("node and npm are needed for basic-ftp")
        folder = tempfile.mkdtemp(prefix="quaylon-basic-ftp-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        try:
            installed = subprocess.run(
                [npm, "install", "--prefix", folder, "--no-audit", "--no-fund",
                 "--no-save", "--loglevel=error", "basic-ftp"],
                cwd=folder, capture_output=True, text=True, timeout=300)
        except subprocess.TimeoutExpired:
            self.skipTest("npm could not install basic-ftp in time")
        if installed.returncode != 0:
            self.skipTest("npm could not install basic-ftp: " + installed.stderr.strip())

        source = os.path.join(folder, "up.bin")
        copy = os.path.join(folder, "down.bin")
        payload = os.urandom(400000)
        with open(source, "wb") as f:
            f.write(payload)
        script = os.path.join(folder, "session.js")
        with open(script, "w") as f:
            f.write(NODE_SESSION)
        result = subprocess.run(
            [node, script, str(self.server.port), USER, PASSWORD, source, copy],
            cwd=folder, capture_output=True, text=True, timeout=TIMEOUT * 4)
        self.assertEqual(result.returncode, 0, result.stderr)
        outcome = json.loads(result.stdout)
        self.assertEqual(outcome["refused"], 550, outcome)
        self.assertIn("No such file or directory", outcome["message"])
        self.assertEqual(sorted(outcome["listed"]), ["folder", "kept.bin"])
        with open(os.path.join(self.root, "node.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), payload)
        os.remove(os.path.join(self.root, "node.bin"))
        self.assertTreeUnchanged()


# One session of basic-ftp: the refused listing, then a listing, an upload
# and a download on the same client. Prints what it saw as JSON.
NODE_SESSION = r"""
const ftp = require("basic-ftp");
const [port, user, password, source, copy] = process.argv.slice(2);
(async () => {
    const client = new ftp.Client(30000);
    await client.access({ host: "127.0.0.1", port: Number(port), user, password });
    let refused = null, message = "";
    try {
        await client.list("/nothere");
    } catch (e) {
        refused = e.code;
        message = e.message;
    }
    const listed = (await client.list("/")).map((entry) => entry.name);
    await client.uploadFrom(source, "/node.bin");
    await client.downloadTo(copy, "/node.bin");
    client.close();
    console.log(JSON.stringify({ refused, message, listed }));
})().catch((e) => {
    console.error(String(e));
    process.exit(1);
});
"""


if __name__ == "__main__":
    unittest.main()
