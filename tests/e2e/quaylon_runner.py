"""Runs the real quaylon program on loopback for the load and fault tests and
for bench/soak.py: a temporary platform folder, a parameter file found
through the registry value "inifilename", ports chosen at run time, and a
look at the running process (threads, open files, memory) through /proc.
"""
import ftplib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

# pasv_address is offered here too, for the scripts that take it from here.
from e2e_support import (PortTaken, free_port, listening_ports, pasv_address,  # noqa: F401
                         port_held, says_port_taken)

GREETING_FIRST = "220-QuaylonServer  prêt."
MAX_CONNECTIONS_REPLY = "300 Dépassement du nombre maximum de connexions (5)"


def program_path():
    return os.path.join(os.environ.get("QUAYLON_BIN_DIR", ""), "quaylon")


class QuaylonRunner:
    """One quaylon program with its own platform folder, parameter file and
    users (name -> password), each with a root folder of its own."""

    def __init__(self, users, settings=None, prefix="quaylon-load-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.platform = os.path.join(self.dir, "platform")
        os.mkdir(self.platform)
        self.users = dict(users)
        self.roots = {}
        for user in self.users:
            root = os.path.join(self.dir, "roots", user)
            os.makedirs(root)
            self.roots[user] = root
        self.settings = dict(settings or {})
        self.ini = os.path.join(self.dir, "quaylon.ini")
        self.write_parameters(free_port(), free_port())
        self.stderr_path = os.path.join(self.dir, "quaylon.stderr")
        self.registry = os.path.join(self.platform, "registry.reg")
        with open(self.registry, "w", newline="") as f:
            f.write('REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\quaylon]\r\n'
                    '"inifilename"="%s"\r\n' % self.ini)
        self.env = dict(os.environ, QUAYLON_PLATFORM_DIR=self.platform)
        # Further arguments of the program's Popen (for example the user it
        # runs as).
        self.popen_options = {}
        self.process = None
        self.mounts = []

    def write_parameters(self, port, data_port):
        """(Re)writes the parameter file for these control and data ports."""
        self.port = port
        self.data_port = data_port
        ftp = {"ACTIF": "Y", "PORT": str(port), "LOG": "N", "ALLOWANONYMOUS": "N",
               "PASSWORDATTEMPTS": "3", "DEFAULTDATAPORT": str(data_port),
               "MAXCONNECTIONS": "5", "TIMEOUT": "180"}
        ftp.update(self.settings)
        lines = ["[FTP]"] + ["%s=%s" % item for item in ftp.items()]
        lines += ["[TIMER]", "ACTIF=N", "[USERNAMES]"]
        lines += ["%s=" % user for user in self.users]
        for user, password in self.users.items():
            lines += ["[%s]" % user, "PASSWORD=" + password, "ROOTPATH=" + self.roots[user]]
        lines += ["[BINDINGS]", "127.0.0.1=%d" % port]
        with open(self.ini, "w") as f:
            f.write("\n".join(lines) + "\n")

    # ------------------------------------------------------------ life cycle

    def start(self, timeout=30, attempts=5):
        """Starts the program and waits until it serves. When another socket
        took its port first, it starts again on new ports (up to `attempts`
        times in all)."""
        for attempt in range(attempts):
            if attempt:
                self.write_parameters(free_port(), free_port())
            try:
                return self._start_once(timeout)
            except PortTaken:
                if attempt + 1 == attempts:
                    raise

    def _start_once(self, timeout):
        log_size = self._event_log_size()
        with open(self.stderr_path, "ab") as stderr:
            start = stderr.tell()
            self.process = subprocess.Popen([program_path()], env=self.env,
                                            stdout=subprocess.DEVNULL, stderr=stderr,
                                            **self.popen_options)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            # Only a greeting on a socket that this process listens on counts.
            if self.port in listening_ports(self.process.pid):
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                        if s.recv(100).startswith(b"220"):
                            s.sendall(b"QUIT\r\n")
                            return
                except OSError:
                    pass
            if self.process.poll() is not None:
                self._raise_start_failure(start, log_size)
            time.sleep(0.02)
        self.process.kill()
        self.process.wait()
        raise RuntimeError("quaylon did not start listening")

    def _raise_start_failure(self, stderr_start, log_size):
        with open(self.stderr_path, "rb") as f:
            f.seek(stderr_start)
            stderr = f.read().decode("utf-8", "replace")
        events = ""
        try:
            with open(self._event_log_path(), "rb") as f:
                f.seek(log_size)
                events = f.read().decode("utf-8", "replace")
        except OSError:
            pass
        # With LOG=N the program says nothing of a failed bind: the port
        # still held by another socket tells it then.
        if says_port_taken(stderr, events) or port_held(self.port):
            raise PortTaken("port %d was taken first" % self.port)
        raise RuntimeError("quaylon ended with %s: %s %s" % (self.process.returncode,
                                                             stderr.strip(), events.strip()))

    def _event_log_path(self):
        return os.path.join(self.platform, "eventlog", "Application.jsonl")

    def _event_log_size(self):
        try:
            return os.path.getsize(self._event_log_path())
        except OSError:
            return 0

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                return self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise RuntimeError("quaylon did not stop on SIGTERM")
        return self.process.returncode if self.process else None

    def kill(self):
        """kill -9: no chance to clean anything up."""
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def cleanup(self):
        try:
            self.stop()
        finally:
            self.unmount()
            shutil.rmtree(self.dir, ignore_errors=True)

    # ------------------------------------------------------------ file systems

    def mount_tmpfs(self, folder, size):
        """Mounts a tmpfs of `size` (a mount option text, such as "64m") over
        `folder` where the system allows it: whether it did. The mount goes
        with unmount() (or cleanup())."""
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", folder],
            capture_output=True).returncode == 0
        if mounted:
            self.mounts.append(folder)
        return mounted

    def unmount(self):
        while self.mounts:
            subprocess.run(["umount", "-l", self.mounts.pop()], check=False)

    @property
    def pid(self):
        return self.process.pid

    # ------------------------------------------------------------ clients

    def connect(self, timeout=30):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=timeout)
        return ftp

    def login(self, user, timeout=30):
        ftp = self.connect(timeout)
        ftp.login(user, self.users[user])
        return ftp

    def raw(self, timeout=30):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    # ------------------------------------------------------------ event log

    def events(self):
        with open(self._event_log_path(), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def event_texts(self):
        return [e["text"] for e in self.events()]

    def wait_for_event(self, text, timeout=10):
        """Lines written after the last reply (a disconnect) come a little
        later: waits for `text`, then returns every text."""
        deadline = time.monotonic() + timeout
        while text not in self.event_texts() and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.event_texts()

    # ------------------------------------------------------------ the process

    def threads(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return 0

    def open_files(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def memory_kib(self):
        """(RSS, PSS) in KiB."""
        rss = pss = 0
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        try:
            with open("/proc/%d/smaps_rollup" % self.pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss = int(line.split()[1])
        except OSError:
            pss = rss
        return rss, pss

    def steady(self, quiet=1.0, timeout=30):
        """(threads, open files) once they have not changed for `quiet`
        seconds."""
        deadline = time.monotonic() + timeout
        last = (self.threads(), self.open_files())
        since = time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = (self.threads(), self.open_files())
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
        return last

    def settle(self, threads, files, timeout=30):
        """Waits until the process is back to at most `threads` threads and
        `files` open files; returns the last (threads, files) seen."""
        deadline = time.monotonic() + timeout
        while True:
            now = (self.threads(), self.open_files())
            if (now[0] <= threads and now[1] <= files) or time.monotonic() > deadline:
                return now
            time.sleep(0.1)


class RawClient:
    """A control connection driven byte by byte, for inputs that no FTP
    client library would send."""

    def __init__(self, runner, timeout=30):
        self.sock = runner.raw(timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        """One complete reply (all its lines) as text; "" when the
        connection ended first."""
        while True:
            lines = self.buffer.split(b"\r\n")
            used = 0
            for line in lines[:-1]:
                used += len(line) + 2
                if len(line) >= 4 and line[:3].isdigit() and line[3:4] == b" " and \
                        line[:3] == lines[0][:3]:
                    text = self.buffer[:used]
                    self.buffer = self.buffer[used:]
                    return text.decode("utf-8", "replace")
            chunk = self.sock.recv(65536)
            if not chunk:
                text, self.buffer = self.buffer, b""
                return text.decode("utf-8", "replace")
            self.buffer += chunk

    def command(self, line):
        self.send(line.encode("utf-8") + b"\r\n")
        return self.reply()

    def login(self, user, password):
        greeting = self.reply()
        assert greeting.startswith("220"), greeting
        assert self.command("USER " + user).startswith("331")
        reply = self.command("PASS " + password)
        assert reply.startswith("230"), reply

    def at_end(self):
        """True when the server closed the connection (nothing more comes)."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()

    def abort(self):
        abort_socket(self.sock)


def abort_socket(sock):
    """Closes with a reset, as a client that vanishes does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()
