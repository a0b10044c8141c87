"""The real quaylon program with a binding it cannot use: an address with
colons, which the parameter file cannot hold. The file stays as it is from
one read to the next, and the service listens on every IPv4 and IPv6
address at [FTP] PORT, where curl lists and downloads over IPv6 and PASV
sends the client to EPSV.

Listening on every address is what is tested here, so the test runs in a
network namespace of its own (where every address is a loopback address),
or is skipped where none can be made.
"""
import functools
import os
import re
import socket
import struct
import subprocess
import sys
import unittest

from quaylon_runner import QuaylonRunner, free_port

USER, PASSWORD = "alice", "Alice-Pw-123"
TIMEOUT = 30
INSIDE = "QUAYLON_PRIVATE_NETWORK"


def bring_loopback_up():
    """A new network namespace starts with its loopback interface down."""
    import fcntl
    get_flags, set_flags, up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, get_flags, request))[1]
        fcntl.ioctl(s, set_flags, struct.pack("16sH14x", b"lo", flags | up))


def in_private_network(method):
    """Runs the test method again in a process of a network namespace of its
    own, and reports its outcome here."""
    @functools.wraps(method)
    def run(self):
        if os.environ.get(INSIDE) == "1":
            bring_loopback_up()
            return method(self)
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("no network namespace of its own can be made here: " +
                          probe.stderr.strip())
        module = os.path.splitext(os.path.basename(sys.modules[type(self).__module__].__file__))[0]
        name = "%s.%s.%s" % (module, type(self).__name__, method.__name__)
        result = subprocess.run(["unshare", "--net", sys.executable, "-m", "unittest", "-v", name],
                                capture_output=True, text=True, timeout=4 * TIMEOUT,
                                env=dict(os.environ, **{INSIDE: "1"}))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        skipped = re.search(r"skipped '(.*)'", result.stderr)
        if skipped:
            self.skipTest(skipped.group(1))
    return run


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def greeting(host, port):
    with socket.create_connection((host, port), timeout=TIMEOUT) as s:
        return s.recv(100)


class UnusableBindingRunner(QuaylonRunner):
    """One user; [BINDINGS] holds only an IPv6 line, at a port of its own."""

    def __init__(self):
        self.binding_port = free_port()
        super().__init__({USER: PASSWORD}, prefix="quaylon-bindings-")
        with open(os.path.join(self.roots[USER], "file.bin"), "wb") as f:
            f.write(os.urandom(200000))

    def write_parameters(self, port, data_port):
        super().write_parameters(port, data_port)
        with open(self.ini) as f:
            text = f.read()
        with open(self.ini, "w") as f:
            f.write(text.replace("127.0.0.1=%d" % port, "::1=%d" % self.binding_port))


class UnusableBindingTest(unittest.TestCase):
    @in_private_network
    def test_file_unchanged_by_reads_and_the_service_on_every_address(self):
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback address on this machine")
        server = UnusableBindingRunner()
        self.addCleanup(server.cleanup)

        # Every start reads the file and writes it back.
        server.start()
        with open(server.ini) as f:
            written = f.read()
        self.assertIn("[BINDINGS]\n::1=%d\n" % server.binding_port, written)
        self.assertFalse([line for line in written.splitlines() if line.startswith("=")],
                         written)
        for _ in range(2):
            server.stop()
            server.start()
            with open(server.ini) as f:
                self.assertEqual(f.read(), written)

        # The default listeners at PORT, not the binding's port.
        self.assertTrue(greeting("127.0.0.1", server.port).startswith(b"220"))
        self.assertTrue(greeting("::1", server.port).startswith(b"220"))
        with self.assertRaises(ConnectionRefusedError):
            greeting("::1", server.binding_port)

        # curl over IPv6: a listing, and downloads through EPSV and EPRT.
        url = "ftp://%s:%s@[::1]:%d/" % (USER, PASSWORD, server.port)
        curl = ["curl", "-g", "-sS", "--max-time", str(TIMEOUT)]
        listed = subprocess.run(curl + ["--list-only", url], check=True, capture_output=True)
        self.assertEqual(listed.stdout.decode().split(), ["file.bin"])
        with open(os.path.join(server.roots[USER], "file.bin"), "rb") as f:
            expected = f.read()
        for mode, command in (([], b"EPSV"), (["--ftp-port", "-"], b"EPRT |2|::1|")):
            with self.subTest(command=command):
                got = subprocess.run(curl + mode + ["-v", url + "file.bin"], check=True,
                                     capture_output=True)
                self.assertEqual(got.stdout, expected)
                self.assertIn(b"> " + command, got.stderr)

        # PASV's reply cannot carry an IPv6 address: it and its variants
        # send the client to EPSV, which works.
        with socket.create_connection(("::1", server.port), timeout=TIMEOUT) as s:
            control = s.makefile("rwb")

            def ask(line):
                control.write(line.encode() + b"\r\n")
                control.flush()
                return control.readline().decode().rstrip("\r\n")

            self.assertTrue(control.readline().startswith(b"220-"))
            control.readline()
            ask("USER " + USER)
            self.assertTrue(ask("PASS " + PASSWORD).startswith("230"))
            for command in ("PASV", "SPSV", "P@SW"):
                self.assertEqual(ask(command), "522 %s cannot be used on an IPv6 connection, "
                                               "use EPSV." % command)
            self.assertRegex(ask("EPSV"), r"^229 Entering Extended Passive Mode \(\|\|\|\d+\|\)$")


if __name__ == "__main__":
    unittest.main()
