"""The sound server: recording what its null sink plays, what a recording
holds, and a private sound server a test can start late and kill."""
import array
import os
import shutil
import subprocess
import tempfile
import threading
import time

from . import launch
from .machine import wait_for

RATE = 44100
LOUD = 1000  # well above the null sink's silence, far below a tone's peak


class Recording:
    """What a recorder heard: 16-bit mono samples at RATE. Its sounds are
    found by the sound probe of the test support, so that the end-to-end
    tests hear by the same rules as the unit tests."""

    def __init__(self, data):
        self.data = bytes(data[:len(data) // 2 * 2])
        self.samples = array.array("h", self.data)

    def __len__(self):
        return len(self.samples)

    def _probe(self, *request):
        if not launch.Paths.sound_probe:
            raise RuntimeError("where the sound probe is was not given (--sound-probe)")
        out = subprocess.run([launch.Paths.sound_probe, *map(str, request)], input=self.data,
                             capture_output=True, check=True).stdout.decode()
        return [tuple(float(v) for v in line.split()) for line in out.splitlines()]

    def sounds(self, gap=0.05):
        """[(start s, length s, mean Hz)] of the sounds, apart where the
        silence between them lasts at least `gap` seconds."""
        return self._probe("sounds", gap)

    def hz_between(self, start, end):
        """The mean frequency over a stretch, from its zero crossings."""
        return self._probe("hz", start, end)[0][0]

    def peak_between(self, start, end):
        return self._probe("peak", start, end)[0][0]

    def longest_quiet_run(self, start, end):
        """The longest run of near-silent samples in a stretch, in seconds: a
        hole in a sound that should go on."""
        return self._probe("quiet", start, end)[0][0]


def output_latency(server=None, sink="testsink"):
    """How far ahead of what is heard the output may mix, in seconds, as the
    sound server says (`pactl list sinks`) of the test session's sink, or of
    the given PrivateSoundServer's: the latency it was configured to, or the
    one it has now where that is more (an output that mixed far ahead before
    it was asked for less takes a while to come back)."""
    name = server.SINK if server else sink
    out = subprocess.run(["pactl", *(["-s", server.address] if server else []), "list", "sinks"],
                         capture_output=True, text=True, check=True).stdout
    for block in out.split("\n\n"):
        if f"Name: {name}\n" in block:
            for line in block.splitlines():
                # Latency: 15473 usec, configured 20000 usec
                words = line.split()
                if words[:1] == ["Latency:"]:
                    return max(int(words[1]), int(words[4])) / 1e6
    raise RuntimeError(f"the sound server says no latency of {name}")


class Recorder:
    """Records the null sink's monitor from start() until stop(): of the test
    session's server, or of the given PrivateSoundServer. It notes when each
    piece of the recording arrived (arrival_of), for latencies.

    A recorder that asks for a latency of its own (latency_msec) makes the
    output mix that little ahead for every stream on it, which is not how an
    exhibit runs; one that asks for none (latency_msec=None) leaves the output
    as the program asked for it. Its arrival_of is then when the output mixed
    a sample, and the sample is heard output_latency() later at the most."""

    def __init__(self, server=None, latency_msec=10, sink="testsink"):
        """sink: the test session's sink whose monitor is recorded."""
        self.server = server
        self.latency_msec = latency_msec
        self.sink = sink

    def start(self):
        self.data = bytearray()
        self.arrivals = []
        self.offset = 0
        where = ["-s", self.server.address, "-d", self.server.SINK + ".monitor"] if self.server \
            else ["-d", self.sink + ".monitor"]
        # A recorder that asks for a latency speeds the sink up for every
        # stream on it: None asks for none, as on an exhibit nobody records.
        asked = [f"--latency-msec={self.latency_msec}"] if self.latency_msec else []
        self.proc = subprocess.Popen(
            ["parec"] + where + ["--format=s16le", f"--rate={RATE}", "--channels=1",
                                 *asked, "--raw"],
            stdout=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not wait_for(lambda: len(self.data) > 0, 10):
            raise RuntimeError("the recorder gave no data")
        # A new recorder of the monitor is first handed some of what played
        # before it began: the recording starts after that, in silence.
        if not self.wait_for_silence():
            raise RuntimeError("the sink did not fall silent")
        self.offset = len(self.data) // 2 * 2
        return self

    def wait_for_silence(self, seconds=0.2, timeout=5):
        """Returns once the last `seconds` recorded were silent (nothing else
        playing, such as the end of the opening sound)."""
        needed = int(seconds * RATE)

        def silent():
            tail = bytes(self.data[-needed * 2:]) if len(self.data) >= needed * 2 else b""
            return len(tail) == needed * 2 and all(abs(v) < LOUD for v in array.array("h", tail))
        return wait_for(silent, timeout, 0.02)

    def position(self):
        """How many samples have been recorded since the recording began."""
        return (len(self.data) - self.offset) // 2

    def arrival_of(self, sample):
        """When (time.perf_counter()) a sample of the recording reached the
        recorder: its piece's arrival, less the samples after it there."""
        wanted = sample + self.offset // 2
        arrived, count = next((t, c) for t, c in self.arrivals if c > wanted)
        return arrived - (count - 1 - wanted) / RATE

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            self.data += chunk
            self.arrivals.append((time.perf_counter(), len(self.data) // 2))

    def stop(self):
        time.sleep(0.1)
        self.proc.terminate()
        self.proc.wait()
        self._reader.join(2)
        self.proc.stdout.close()
        return Recording(self.data[self.offset:])


class PrivateSoundServer:
    """A sound server of its own, on its own socket, that a test can start
    late, kill and start again; its null sink is SINK."""
    SINK = "privatesink"

    def __init__(self, suspend_after=None):
        """suspend_after: seconds of silence after which the server puts its
        sink to sleep, as desktop sound servers do (default: never)."""
        self.suspend_after = suspend_after
        self.folder = tempfile.mkdtemp(prefix="veltrano-pulse-")
        self.address = "unix:" + os.path.join(self.folder, "native")
        self.proc = None

    def start(self):
        env = dict(os.environ, HOME=self.folder, XDG_RUNTIME_DIR=self.folder)
        env.pop("PULSE_SERVER", None)
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
             "--use-pid-file=no", "--disable-shm=no",
             f"--load=module-null-sink sink_name={self.SINK} rate={RATE}",
             f"--load=module-native-protocol-unix socket={self.address[5:]}",
             *([f"--load=module-suspend-on-idle timeout={self.suspend_after}"]
               if self.suspend_after else [])],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        answers = lambda: subprocess.run(["pactl", "-s", self.address, "info"],
                                         capture_output=True).returncode == 0
        if not wait_for(answers, 10, 0.05):
            raise RuntimeError("the private sound server did not start")
        subprocess.run(["pactl", "-s", self.address, "set-default-sink", self.SINK], check=True)

    def sink_state(self):
        """RUNNING, IDLE or SUSPENDED."""
        out = subprocess.run(["pactl", "-s", self.address, "list", "sinks", "short"],
                             capture_output=True, text=True).stdout
        line = next((line for line in out.splitlines() if f"\t{self.SINK}\t" in line), "")
        return line.split("\t")[-1] if line else None

    def kill(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def close(self):
        self.kill()
        shutil.rmtree(self.folder, ignore_errors=True)
