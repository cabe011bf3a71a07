"""Texts to the program over the loopback network, as a show controller or a
monitor sends them, and its answers."""
import socket
import time


def free_port(kind=socket.SOCK_STREAM):
    """A port nothing listens on right now, of TCP's or UDP's kind."""
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def send_datagram(port, data, source="127.0.0.1"):
    """One datagram to the program on 127.0.0.1, sent from `source` (any
    127.0.0.0/8 address is this computer)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.bind((source, 0))
        sender.sendto(data, ("127.0.0.1", port))


class LineClient:
    """A TCP connection to the program: lines out, answer lines in."""

    def __init__(self, port, source="127.0.0.1", timeout=5):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def done_sending(self):
        """Shuts this side down, as `printf ... | nc -q1` does at the end of
        its input; the answers still come."""
        self.sock.shutdown(socket.SHUT_WR)

    def answer(self, timeout=5):
        """The next answer line, without its end; None when none came in time
        or the connection closed."""
        ends = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = ends - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                got = self.sock.recv(4096)
            except (socket.timeout, ConnectionError):
                return None
            if not got:
                return None
            self.pending += got
        line, self.pending = self.pending.split(b"\n", 1)
        return line.rstrip(b"\r").decode("utf-8", errors="replace")

    def ask(self, line, timeout=5):
        self.send(line + b"\r\n")
        return self.answer(timeout)

    def closed_by_peer(self, timeout=5):
        """Whether the program closes the connection within `timeout`."""
        ends = time.monotonic() + timeout
        while time.monotonic() < ends:
            self.sock.settimeout(max(0.01, ends - time.monotonic()))
            try:
                if not self.sock.recv(4096):
                    return True
            except socket.timeout:
                return False
            except ConnectionError:
                return True
        return False

    def close(self):
        self.sock.close()
