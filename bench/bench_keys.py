"""A command key pressed in the window (--keys) against the same command as a
serial byte, side by side in one run: from the key sent (through the X
server) or the byte written to the pseudo-terminal, to the picture's colour
on the screen. Photo-like pictures, alternating the two ways. Run under
tools/with-test-session:

  tools/with-test-session python3 bench/bench_keys.py \\
      --binary build/dev/src/veltrano --demo-media build/dev/tools/veltrano-demo-media [--presses 20]

The keys go through XTEST on a connection kept open (as xdotool sends
them, without its start, some 20 ms, in the figure).
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import tempfile
import time

from veltrano_drive import launch, layout, media, xscreen
from veltrano_drive.launch import Program


class Keyboard:
    """Keys sent through the X server's XTEST extension on a connection kept
    open, so that no process start is timed."""

    def __init__(self):
        self.x11 = xscreen.xlib()
        self.xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.display = xscreen.open_display(self.x11)

    def press(self, name):
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XFlush(self.display)


def until_colour(pixel, point, colour, timeout=3):
    ends = time.perf_counter() + timeout
    while time.perf_counter() < ends:
        if xscreen.colour_near(pixel.at(*point), colour, 20):
            return time.perf_counter()
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--presses", type=int, default=20)
    args = parser.parse_args()
    launch.Paths.binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([args.demo_media, folder], check=True, capture_output=True)
        program = Program(folder, direct=True, options=["--keys", "--gpio-hold", "0"])
        try:
            wid = program.window()
            layout.click(wid, layout.PICTURE_AREA)
            point = layout.picture_corner(wid)
            colours = {k: media.file_colour(os.path.join(folder, f"{k}.jpg")) for k in "0123"}
            figures = {"key": [], "serial": []}
            pixel = xscreen.ScreenPixel()
            keyboard = Keyboard()
            for i in range(args.presses * 2):
                way = "key" if i % 2 == 0 else "serial"
                # Four pictures in turn, so that each press changes the colour.
                name = "0123"[i % 4]
                time.sleep(0.4)
                sent = time.perf_counter()
                if way == "key":
                    keyboard.press(name)
                else:
                    program.send(name.encode())
                shown = until_colour(pixel, point, colours[name])
                if shown:
                    figures[way].append((shown - sent) * 1000)
            for way, values in figures.items():
                print(f"{way:6s} to picture: n={len(values)} median {statistics.median(values):.1f} "
                      f"ms, p90 {sorted(values)[int(len(values) * 0.9) - 1]:.1f} ms")
        finally:
            program.kill()


if __name__ == "__main__":
    main()
