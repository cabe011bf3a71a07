"""Drives the built veltrano program from outside, as its users meet it: on a
pseudo-terminal bound as port 1 through the launcher, on the X screen of
tools/with-test-session, with its private sound server."""
import contextlib
import ctypes
import os
import pty
import re
import signal
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tty

CAPTION = "Ystrelan / Kovabrin / Q. X. 04-27-2006"


class Paths:
    """Where the pieces under test are; set by the runner from its arguments."""
    binary = None
    demo_media = None
    launcher = None


def run_tests():
    """Runs the calling script's test cases: --binary B --demo-media D
    --launcher L name where the pieces are, the rest goes to unittest."""
    import argparse
    import unittest
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--launcher", required=True)
    args, rest = parser.parse_known_args()
    Paths.binary = os.path.abspath(args.binary)
    Paths.demo_media = os.path.abspath(args.demo_media)
    Paths.launcher = os.path.abspath(args.launcher)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


def environment_with(changes):
    """This process's environment with some variables set, and those whose
    value is None removed."""
    environment = dict(os.environ)
    for name, value in (changes or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return environment


def wait_for(predicate, timeout, interval=0.05):
    """The predicate's first true value within the timeout, else None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)


# --- the X screen -----------------------------------------------------------

def find_windows(name_pattern):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name_pattern],
                         capture_output=True, text=True).stdout
    return [int(w) for w in out.split()]


def window_title(wid):
    return subprocess.run(["xdotool", "getwindowname", str(wid)],
                          capture_output=True, text=True).stdout.rstrip("\n")


def window_geometry(wid):
    """(x, y, width, height) of the window's client area on the screen."""
    out = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout
    field = lambda name: int(re.search(name + r":\s+(-?\d+)", out).group(1))
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"),
            field("Width"), field("Height"))


def grab(x, y, width, height):
    """The screen's pixels in a rectangle, as rows of (r, g, b)."""
    raw = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}",
                          "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return [[tuple(raw[(row * width + col) * 3:(row * width + col) * 3 + 3])
             for col in range(width)] for row in range(height)]


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True)


def file_colour(path, x=10, y=10):
    """A pixel of a picture file, as (r, g, b)."""
    out = subprocess.run(["convert", path, "-depth", "8", "-crop", f"1x1+{x}+{y}", "rgb:-"],
                         capture_output=True, check=True).stdout
    return tuple(out[:3])


def process_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def holds_open(pid, paths):
    """Whether the process has one of the paths open (its descriptors may
    come and go while they are looked at)."""
    if not pid:
        return False
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in descriptors:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in paths:
                return True
        except OSError:
            continue
    return False


def voluntary_switches(pid):
    """How often all threads of a process have gone to sleep so far: each
    wake-up of an idle process ends in one."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as status:
            total += next(int(line.split()[1]) for line in status
                          if line.startswith("voluntary_ctxt_switches:"))
    return total


def colour_near(a, b, tolerance=16):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


def xlib():
    """libX11 through ctypes, with the signatures every user here needs."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


def close_window(wid):
    """Asks the window to close, as a window manager's close button does
    (WM_DELETE_WINDOW); no window manager runs on the test screen."""
    x11 = xlib()
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    event = _XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = wid
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, wid, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


# --- the sound server -------------------------------------------------------

class Recorder:
    """Records the null sink's monitor from start() until stop(); of the test
    session's server, or of the given PrivateSoundServer."""
    RATE = 44100

    def __init__(self, server=None):
        self.server = server

    def start(self):
        self.data = bytearray()
        where = ["-s", self.server.address, "-d", self.server.SINK + ".monitor"] if self.server \
            else ["-d", "testsink.monitor"]
        self.proc = subprocess.Popen(
            ["parec"] + where + ["--format=s16le", f"--rate={self.RATE}",
                                 "--channels=1", "--latency-msec=10", "--raw"],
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
        import struct
        needed = int(seconds * self.RATE) * 2

        def silent():
            tail = bytes(self.data[-needed:]) if len(self.data) >= needed else b""
            if len(tail) < needed:
                return False
            return all(abs(v) < 1000 for v in struct.unpack(f"<{needed // 2}h", tail))
        return wait_for(silent, timeout, 0.02)

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            self.data += chunk

    def stop(self):
        time.sleep(0.1)
        self.proc.terminate()
        self.proc.wait()
        self._reader.join(2)
        self.proc.stdout.close()
        data = bytes(self.data[getattr(self, "offset", 0):])
        count = len(data) // 2
        import struct
        return list(struct.unpack(f"<{count}h", data[:count * 2]))


def heard_sounds(samples, rate=Recorder.RATE, loud=1000, gap=0.05):
    """[(start s, length s, mean Hz)] of the sounds in a recording."""
    sounds, i, n = [], 0, len(samples)
    gap_samples = int(gap * rate)
    while i < n:
        while i < n and abs(samples[i]) < loud:
            i += 1
        if i >= n:
            break
        start = last_loud = i
        seen = crossings = first = latest = last = 0
        while i < n and i - last_loud < gap_samples:
            if i > start and (samples[i - 1] < 0) != (samples[i] < 0):
                if seen == 0:
                    first = i
                seen += 1
                latest = i
            if abs(samples[i]) >= loud:
                last_loud, crossings, last = i, seen, latest
            i += 1
        hz = (crossings - 1) / 2 / ((last - first) / rate) if crossings > 1 else 0
        sounds.append((start / rate, (last_loud - start + 1) / rate, hz))
    return sounds


def longest_quiet_run(samples, start, end, rate=Recorder.RATE, quiet=1000):
    """The longest run of near-silent samples between two times, in seconds: a
    hole in a sound that should go on (a tone at half level is near silent for
    a sample or two around each zero crossing)."""
    longest = run = 0
    for value in samples[int(start * rate):int(end * rate)]:
        run = run + 1 if abs(value) < quiet else 0
        longest = max(longest, run)
    return longest / rate


def peak_between(samples, start, end, rate=Recorder.RATE):
    return max((abs(v) for v in samples[int(start * rate):int(end * rate)]), default=0)


def write_tone(path, hz, seconds, rate=44100, float_samples=False, level=0.5):
    """A mono WAV tone with 10 ms fades, 16-bit or 32-bit float."""
    import math
    import struct
    frames = int(seconds * rate)
    fade = rate // 100
    values = [level * min(1, i / fade, (frames - 1 - i) / fade) * math.sin(2 * math.pi * hz * i / rate)
              for i in range(frames)]
    if float_samples:
        data, tag, bits = struct.pack(f"<{frames}f", *values), 3, 32
    else:
        data, tag, bits = struct.pack(f"<{frames}h", *(int(32767 * v) for v in values)), 1, 16
    block = bits // 8
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, tag, 1, rate, rate * block, block, bits) + b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as out:
        out.write(header + data)


def write_photo_like_pictures(folder):
    """Pictures rich in detail, as photographs are (flat colours decode twice
    as fast): 0.jpg to 3.jpg at 4000x3000 (a few MB each, all different),
    4.jpg a progressive 1920x1080 JPEG, 5.jpg a 1920x1080 PNG (named .jpg:
    pictures are recognised by content)."""
    big = [os.path.join(folder, f"{n}.jpg") for n in range(4)]
    subprocess.run(["convert", "-size", "4000x3000", "-seed", "3", "plasma:fractal",
                    "-attenuate", "0.3", "+noise", "Gaussian", "-quality", "88",
                    "-write", big[0], "-roll", "+1000+500", "-write", big[1],
                    "-flop", "-write", big[2], "-flip", big[3]], check=True)
    subprocess.run(["convert", "-size", "1920x1080", "-seed", "4", "plasma:fractal",
                    "-attenuate", "0.3", "+noise", "Gaussian", "-quality", "90",
                    "-interlace", "Plane", "-write", os.path.join(folder, "4.jpg"),
                    "-flop", "png:" + os.path.join(folder, "5.jpg")], check=True)


class BusyMachine:
    """Two processes that keep both cores busy while the block runs, as other
    programs on a shared or slow machine do."""

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                      for _ in range(2)]
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
            proc.wait()


class PrivateSoundServer:
    """A sound server of its own, on its own socket, that a test can start
    late, kill and start again; its null sink is SINK."""
    SINK = "privatesink"

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="veltrano-pulse-")
        self.address = "unix:" + os.path.join(self.folder, "native")
        self.proc = None

    def start(self):
        env = dict(os.environ, HOME=self.folder, XDG_RUNTIME_DIR=self.folder)
        env.pop("PULSE_SERVER", None)
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
             "--use-pid-file=no", "--disable-shm=no",
             f"--load=module-null-sink sink_name={self.SINK} rate=44100",
             f"--load=module-native-protocol-unix socket={self.address[5:]}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        answers = lambda: subprocess.run(["pactl", "-s", self.address, "info"],
                                         capture_output=True).returncode == 0
        if not wait_for(answers, 10, 0.05):
            raise RuntimeError("the private sound server did not start")
        subprocess.run(["pactl", "-s", self.address, "set-default-sink", self.SINK], check=True)

    def kill(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def close(self):
        self.kill()
        shutil.rmtree(self.folder, ignore_errors=True)


def hz_between(samples, start, end, rate=Recorder.RATE):
    a, b = int(start * rate), min(len(samples), int(end * rate))
    crossings = sum(1 for i in range(a + 1, b) if (samples[i - 1] < 0) != (samples[i] < 0))
    return crossings / 2 / ((b - a) / rate)


# --- the program ------------------------------------------------------------

def sanitized():
    """Whether the program under test is a sanitizer build, whose memory
    figures say nothing of the program's own (freed memory is kept aside)."""
    out = subprocess.run(["ldd", Paths.binary], capture_output=True, text=True).stdout
    return "libasan" in out


def make_media(folder):
    subprocess.run([Paths.demo_media, folder], check=True, capture_output=True)


class Program:
    """veltrano in the given working folder, with a pseudo-terminal (or the
    given device) as its serial line: as port 1 through the port-1 launcher,
    or, with direct=True, started itself and given the line with --port."""

    def __init__(self, folder, device=None, virtual_line=False, env=None, user=None,
                 direct=False, options=(), pass_port=True):
        """env: more environment for the program (a value None removes the
        variable); user: run it (and the launcher, in a user namespace) as
        this user, not as root; options: more command-line options;
        pass_port=False: the device comes from elsewhere (a settings file)."""
        self.folder = folder
        self.master = None
        self.virtual_line = virtual_line
        environment = environment_with(env)
        if virtual_line:
            # The launcher makes the line itself and forwards its input.
            self.started = time.monotonic()
            self.stderr_file = tempfile.TemporaryFile()
            self.proc = subprocess.Popen([Paths.launcher, "--", Paths.binary, *options], cwd=folder,
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=self.stderr_file, env=environment,
                                         start_new_session=True)
            return
        self.device = device
        made_here = device is None
        if made_here:
            self.master, slave = pty.openpty()
            tty.setraw(slave)
            device = self.device = os.ttyname(slave)
            self._slave = slave
        if direct:
            command = [Paths.binary, *(["--port", device] if pass_port else []), *options]
        else:
            command = [Paths.launcher, "--device", device, "--", Paths.binary, *options]
        if user:
            import pwd
            entry = pwd.getpwnam(user)
            if made_here:
                os.chown(device, entry.pw_uid, -1)
            home = tempfile.mkdtemp(prefix="veltrano-user-")
            os.chmod(home, 0o700)
            os.chown(home, entry.pw_uid, entry.pw_gid)
            environment.update(HOME=home, XDG_RUNTIME_DIR=home)
            command = ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                       "--clear-groups", "--"] + command
        self.stderr_file = tempfile.TemporaryFile()
        self.started = time.monotonic()
        # A session of its own, so that the launcher, the namespace helper and
        # the program can be ended together.
        self.proc = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL, env=environment,
                                     stderr=self.stderr_file, start_new_session=True)

    def send(self, data):
        if self.virtual_line:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        else:
            os.write(self.master, data)

    def pid(self):
        """The program's own process: this one's process, or the first of its
        descendants (below the launcher and its namespace helper) that runs
        the binary; never another test's program."""
        binary = os.path.realpath(Paths.binary)
        waiting = [self.proc.pid]
        while waiting:
            pid = waiting.pop(0)
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == binary:
                    return pid
                for task in os.listdir(f"/proc/{pid}/task"):
                    with open(f"/proc/{pid}/task/{task}/children") as children:
                        waiting += [int(child) for child in children.read().split()]
            except OSError:
                pass  # ended meanwhile
        return None

    def hang_up(self):
        for fd in (self._slave, self.master):
            with contextlib.suppress(OSError):
                os.close(fd)
        self.master = None

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode(errors="replace")

    def window(self, timeout=10):
        found = wait_for(lambda: find_windows("^" + re.escape(CAPTION) + "$"), timeout)
        return found[0] if found else None

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        if self.master is not None:
            self.hang_up()
        self.stderr_file.close()
        if self.proc.stdin:
            self.proc.stdin.close()


# --- reading and typing into the window ----------------------------------------

# Places in the window's client area (pixels), from its design.
PICTURE_AREA = (40, 72, 953, 593)
ECHO_BOX = (672, 8, 65, 59)
EXECUTE_LAMP = (856, 8, 65, 25)
LOOP_LAMP = (856, 40, 65, 25)
ENTRY_BOX = (928, 8, 81, 25)
TIME_BOX = (248, 672, 209, 38)
BUTTON = (928, 40, 81, 25)


def picture_corner(wid):
    """The screen point near the picture area's top left corner, where the
    demo pictures show their own colour (their letter is in the middle)."""
    x, y, _, _ = window_geometry(wid)
    return x + PICTURE_AREA[0] + 10, y + PICTURE_AREA[1] + 10


def centre(wid, place):
    x, y, _, _ = window_geometry(wid)
    return x + place[0] + place[2] // 2, y + place[1] + place[3] // 2


class ScreenPixel:
    """Reads one pixel of the X screen quickly: one XGetImage round trip, fast
    enough to follow a blinking lamp."""

    def __init__(self):
        x11 = self.x11 = xlib()
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XFree.argtypes = [ctypes.c_void_p]
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        self.root = x11.XDefaultRootWindow(self.display)

    def at(self, x, y):
        image = self.x11.XGetImage(self.display, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        # An XImage begins with four ints (width, height, xoffset, format),
        # then the pointer to its data: 32 bits a pixel, blue first.
        data = ctypes.c_void_p.from_address(image + 16).value
        blue, green, red = ctypes.string_at(data, 3)
        self.x11.XFree(data)
        self.x11.XFree(image)
        return (red, green, blue)


def lamp_colour(wid, lamp, pixel=None):
    x, y = centre(wid, lamp)
    return (pixel or ScreenPixel()).at(x, y)


def click(wid, place):
    x, y = centre(wid, place)
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)


def box_text(wid, place):
    """The text a box shows, as the operator would copy it: select all of it
    and read the X selection."""
    click(wid, place)
    subprocess.run(["xdotool", "key", "ctrl+a"], check=True)
    time.sleep(0.1)
    return subprocess.run(["xclip", "-o", "-selection", "primary"], capture_output=True,
                          text=True).stdout


def type_into(wid, place, text, then=None):
    click(wid, place)
    keys = ["xdotool", "key", "ctrl+a", "BackSpace"]
    subprocess.run(keys, check=True)
    if text:
        subprocess.run(["xdotool", "type", text], check=True)
    if then:
        subprocess.run(["xdotool", "key", then], check=True)
