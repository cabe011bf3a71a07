"""Open Sound Control as a show controller speaks it, with Debian's liblo
tools: messages made by `oscsend`, sent by it or from a socket of the test,
and what the program sends read by `oscdump`."""
import re
import socket
import struct
import subprocess
import threading
import time

from .machine import wait_for


def message(address, *typed):
    """The bytes of one OSC message as oscsend makes them: typed is
    (type, value) pairs, as oscsend's types and values."""
    types = "".join(t for t, _ in typed)
    values = [str(v) for _, v in typed]
    return subprocess.run(["oscsend", "-", address, types, *values], check=True,
                          stdout=subprocess.PIPE).stdout


def bundle(*elements, time_tag=b"\0" * 7 + b"\1"):
    """A bundle of messages (or bundles), to be carried out at once."""
    return b"#bundle\0" + time_tag + b"".join(struct.pack(">i", len(e)) + e for e in elements)


def slip(packet):
    """A packet framed as OSC 1.1 frames it on a stream."""
    escaped = packet.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
    return b"\xc0" + escaped + b"\xc0"


def oscsend(port, address, *typed, transport="udp"):
    """oscsend itself, to the program (or a relay) on 127.0.0.1."""
    types = "".join(t for t, _ in typed)
    values = [str(v) for _, v in typed]
    subprocess.run(["oscsend", f"osc.{transport}://127.0.0.1:{port}", address, types, *values],
                   check=True, timeout=10)


class Dump:
    """oscdump on a UDP port of this computer: each line it prints, with when
    the test read it."""

    LINE = re.compile(r"^(?:[0-9a-f]+\.[0-9a-f]+ )?(\S+) (\S*) ?(.*)$")

    def __init__(self, port, transport="udp"):
        url = f"osc.{transport}://:{port}"
        self.port = port
        self.proc = subprocess.Popen(["oscdump", "-L", url], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        # oscdump prints nothing before it listens: wait until its port is taken.
        wait_for(lambda: self._bound(), 5)

    def _bound(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(("127.0.0.1", self.port))
            return False
        except OSError:
            return True
        finally:
            probe.close()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append((time.perf_counter(), line.rstrip("\n")))

    def messages(self):
        """[(address, types, arguments as oscdump prints them)]."""
        found = []
        for _, line in list(self.lines):
            m = self.LINE.match(line)
            if m:
                found.append((m.group(1), m.group(2), m.group(3)))
        return found

    def wait_for(self, count, timeout=5):
        return wait_for(lambda: len(self.messages()) >= count, timeout)

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        self._reader.join(2)
        self.proc.stdout.close()


class Relay:
    """Passes what is sent to its port on to the program, from a socket of its
    own, and what the program answers there on to another port: oscsend,
    which cannot hear answers, sends through it, and oscdump hears them on
    "the sender's port"."""

    def __init__(self, program_port, answers_port):
        self.inbound = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.inbound.bind(("127.0.0.1", 0))
        self.port = self.inbound.getsockname()[1]
        self.outbound = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.outbound.bind(("127.0.0.1", 0))
        self.program = ("127.0.0.1", program_port)
        self.answers = ("127.0.0.1", answers_port)
        self.running = True
        self.threads = [threading.Thread(target=self._pass, args=(self.inbound, self.outbound,
                                                                   lambda: self.program)),
                        threading.Thread(target=self._pass, args=(self.outbound, self.outbound,
                                                                   lambda: self.answers))]
        for thread in self.threads:
            thread.daemon = True
            thread.start()

    def _pass(self, source, sender, to):
        source.settimeout(0.2)
        while self.running:
            try:
                data = source.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            sender.sendto(data, to())

    def close(self):
        self.running = False
        for thread in self.threads:
            thread.join(2)
        self.inbound.close()
        self.outbound.close()


class Listener:
    """A UDP port of the test that notes when each datagram came
    (time.perf_counter()), for the timing of events."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.heard = []
        # Called from the reading thread with each datagram as it comes.
        self.on_datagram = None
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        self.sock.settimeout(0.2)
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            at = time.perf_counter()
            if self.on_datagram:
                self.on_datagram(data)
            self.heard.append((at, data))

    def close(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()


def strings_of(packet):
    """The address and string arguments of a message that holds only strings."""
    def string_at(at):
        end = packet.index(b"\0", at)
        return packet[at:end].decode("utf-8"), (end + 4) & ~3
    address, at = string_at(0)
    types, at = string_at(at)
    args = []
    for _ in types[1:]:
        value, at = string_at(at)
        args.append(value)
    return address, args
