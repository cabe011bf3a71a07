"""A Wayland compositor of the tests' own: sway run headless (as a user that
is not root, as sway wants), its windows as its tree reports them, its output
taken away and brought back, and screenshots of it."""
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import threading
import time

from . import media
from .machine import wait_for

USER = "nobody"


class HeadlessSway:
    """sway with one headless output, HEADLESS-1, of the given size."""

    def __init__(self, size=(1920, 1080), log=None):
        """log: a file for sway's debug log (what it was asked and did)."""
        entry = pwd.getpwnam(USER)
        self.ids = (entry.pw_uid, entry.pw_gid)
        self.folder = tempfile.mkdtemp(prefix="veltrano-sway-")
        os.chmod(self.folder, 0o755)
        self.runtime = os.path.join(self.folder, "runtime")
        os.mkdir(self.runtime, 0o700)
        os.chown(self.runtime, *self.ids)
        config = os.path.join(self.folder, "config")
        with open(config, "w") as out:
            out.write(f"output HEADLESS-1 resolution {size[0]}x{size[1]}\n"
                      "default_border none\nxwayland disable\n")
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.folder, "XDG_RUNTIME_DIR": self.runtime,
                    "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman",
                    "WLR_LIBINPUT_NO_DEVICES": "1"}
        self.log = open(log, "w") if log else subprocess.DEVNULL
        self.proc = subprocess.Popen(self.as_user(["sway", *(["-d"] if log else []), "-c", config]),
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=self.log)
        if not wait_for(lambda: os.path.exists(self.display) and self.ipc(), 10):
            self.close()
            raise RuntimeError("sway did not start")

    def as_user(self, command):
        return ["setpriv", f"--reuid={self.ids[0]}", f"--regid={self.ids[1]}", "--clear-groups",
                "--"] + command

    @property
    def display(self):
        """WAYLAND_DISPLAY for a client: the socket's whole path, which a
        client of another user (root) can reach too."""
        return os.path.join(self.runtime, "wayland-1")

    def ipc(self):
        found = [name for name in os.listdir(self.runtime) if name.startswith("sway-ipc")]
        return os.path.join(self.runtime, found[0]) if found else None

    def swaymsg(self, *args):
        return subprocess.run(["swaymsg", "-s", self.ipc(), *args], capture_output=True,
                              text=True, check=True).stdout

    def windows(self):
        """Every client window, as the tree says: name, shell, fullscreen_mode,
        inhibit_idle, visible, rect."""
        found = []

        def walk(node):
            if node.get("pid"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(self.swaymsg("-t", "get_tree")))
        return found

    def window(self, name):
        return next((w for w in self.windows() if w.get("name") == name), None)

    def output(self, enabled):
        self.swaymsg("output", "HEADLESS-1", "enable" if enabled else "disable")

    def screenshot(self, path):
        inside = os.path.join(self.runtime, "shot.png")
        subprocess.run(self.as_user(["grim", inside]), env=dict(self.env, WAYLAND_DISPLAY="wayland-1"),
                       check=True)
        shutil.copy(inside, path)
        return path

    def row(self, x, y, width):
        """A row of the screen from (x, y), as (r, g, b) each: grim's
        picture of that row alone, read as it comes."""
        shot = subprocess.run(self.as_user(["grim", "-g", f"{x},{y} {width}x1", "-t", "ppm", "-"]),
                              env=dict(self.env, WAYLAND_DISPLAY="wayland-1"),
                              capture_output=True, check=True).stdout
        # P6, width, height, the largest value, each after white space.
        _, shot_width, _, _, data = shot.split(maxsplit=4)
        count = int(shot_width)
        return [tuple(data[3 * i:3 * i + 3]) for i in range(count)]

    def rows_for(self, seconds, x, y, width, every=20, readers=6):
        """(time, every `every`th pixel of the row) for `seconds`, from
        several grim processes at once: one takes about 30 ms to start and
        read, so six read faster than a 60 Hz screen changes. The time is
        when the reading came back; readings are in that order."""
        samples = []
        lock = threading.Lock()
        end = time.perf_counter() + seconds

        def read():
            while time.perf_counter() < end:
                row = self.row(x, y, width)[::every]
                with lock:
                    samples.append((time.perf_counter(), row))
        workers = [threading.Thread(target=read) for _ in range(readers)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        return sorted(samples, key=lambda sample: sample[0])

    def pixel(self, x, y):
        path = self.screenshot(os.path.join(self.folder, "pixel.png"))
        return media.file_colour(path, x, y)

    def text(self):
        """What tesseract reads on the screen."""
        path = self.screenshot(os.path.join(self.folder, "text.png"))
        return subprocess.run(["tesseract", path, "-"], capture_output=True, text=True).stdout

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.log is not subprocess.DEVNULL:
            self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)
