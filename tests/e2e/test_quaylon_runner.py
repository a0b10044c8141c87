"""The runner that the service's end-to-end tests share starts the real
program even when another socket takes its port first, and never takes a
greeting from another program for its own.
"""
import socket
import threading
import unittest

from e2e_support import free_port, listening_ports
from quaylon_runner import QuaylonRunner

USERS = {"alice": "Alice-Pw-2f9e"}


def hold(port, greeting=None):
    """A socket listening on `port`; with `greeting`, it greets every client
    as an FTP server would, then hangs up."""
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", port))
    holder.listen()
    if greeting:
        def serve():
            while True:
                try:
                    client, _ = holder.accept()
                except OSError:
                    return
                with client:
                    client.sendall(greeting)
        threading.Thread(target=serve, daemon=True).start()
    return holder


class RunnerStart(unittest.TestCase):
    def test_a_port_taken_before_the_start_is_replaced(self):
        # With the event log off the program says nothing of the failed
        # bind; with it on, it says so.
        cases = [("N", None), ("Y", None), ("N", b"220 some other server\r\n")]
        for log, greeting in cases:
            with self.subTest(log=log, greeting=greeting):
                server = QuaylonRunner(USERS, {"LOG": log})
                self.addCleanup(server.cleanup)
                taken = server.port
                holder = hold(taken, greeting)
                self.addCleanup(holder.close)
                server.start()
                self.assertNotEqual(server.port, taken)
                self.assertIn(server.port, listening_ports(server.pid))
                ftp = server.login("alice")
                self.assertEqual(ftp.pwd(), "/")
                ftp.quit()
                with open(server.ini) as f:
                    self.assertIn("127.0.0.1=%d" % server.port, f.read())
                self.assertEqual(server.stop(), 0)

    def test_a_start_that_fails_otherwise_is_reported_at_once(self):
        # An address that is no address: the program ends at its start, and
        # no new port would help.
        server = QuaylonRunner(USERS)
        self.addCleanup(server.cleanup)
        with open(server.ini) as f:
            text = f.read()
        with open(server.ini, "w") as f:
            f.write(text.replace("[BINDINGS]\n127.0.0.1=", "[BINDINGS]\n256.0.0.1="))
        first = server.port
        with self.assertRaises(RuntimeError) as failed:
            server.start()
        self.assertIn("quaylon ended with 1", str(failed.exception))
        self.assertEqual(server.port, first)

    def test_ports_come_from_below_the_systems_own_range(self):
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(value) for value in f.read().split())
        ports = [free_port() for _ in range(50)]
        self.assertEqual(len(set(ports)), 50)
        for port in ports:
            self.assertFalse(low <= port <= high, port)


if __name__ == "__main__":
    unittest.main()
