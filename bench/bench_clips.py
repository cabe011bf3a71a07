"""Clips at 1920x1080 on a screen of that size (an Xvfb of the benchmark's
own), Veltrano in its kiosk beside mpv, side by side in one run:

- first frame on the screen after the byte: a show's clip (made ready
  ahead) against a held picture of the same show, median and p90;
- a clip never seen before: Veltrano with --clips, a command whose clip
  was copied in after the start, against mpv already running (--idle,
  full screen) told `loadfile` over its IPC socket at the same moment;
- processor per second of clip while a clip loops, 30 and 60 frames a
  second, and the frames dropped meanwhile (Veltrano's metrics, mpv's
  frame-drop-count), each program alone on the screen in turn.

The clips are rich in detail (testsrc2 under moving noise), H.264 at
12 Mbit/s as a technician's export would be.

  tools/with-test-session python3 bench/bench_clips.py \\
      --binary build/dev/src/veltrano --demo-media build/dev/tools/veltrano-demo-media \\
      [--samples 15] [--seconds 20]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

from veltrano_drive import launch, layout, media, prometheus, xscreen
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for
from veltrano_drive.network import free_port, send_datagram

SIZE = (1920, 1080)
# Near the kiosk's picture area's top left corner, where the demo pictures
# show their own colour; inside mpv's picture too.
_AREA = layout.full_screen(layout.PICTURE_AREA, SIZE)
POINT = (_AREA[0] + 10, _AREA[1] + 10)


def own_screen():
    """An Xvfb of 1920x1080 for this run; DISPLAY set to it."""
    return xscreen.private_screen(SIZE)


def write_clip(path, fps, seconds):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=s={SIZE[0]}x{SIZE[1]}:r={fps}:d={seconds},noise=alls=8:allf=t",
                    "-f", "lavfi", "-i", f"sine=frequency=330:duration={seconds}",
                    # At the rate of a technician's 1080p export.
                    "-c:v", "libx264", "-preset", "fast", "-b:v", "12M", "-maxrate", "16M",
                    "-bufsize", "24M", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-shortest", path], check=True)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def row(name, values):
    return (f"| {name} | {statistics.median(values):.1f} | {percentile(values, 0.9):.1f} | "
            f"{len(values)} |")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def changes_from(screen, before, timeout=3):
    """Seconds until the screen's point is no longer `before`."""
    return seconds_until(lambda: not xscreen.colour_near(screen.at(*POINT), before, 24), timeout)


def turns_to(screen, colour, timeout=3):
    """Seconds until the screen's point is `colour` (a clip that moves
    changes it all the time: only the colour awaited tells)."""
    return seconds_until(lambda: xscreen.colour_near(screen.at(*POINT), colour, 20), timeout)


def seconds_until(condition, timeout):
    started = time.perf_counter()
    if not wait_for(condition, timeout, interval=0):
        raise RuntimeError("what was awaited never came on the screen")
    return time.perf_counter() - started


class Veltrano:
    def __init__(self, folder, options):
        self.udp = free_port(kind=socket.SOCK_DGRAM)
        self.metrics = free_port()
        self.program = Program(folder, direct=True, options=[
            "--fullscreen", "--listen", f"udp:{self.udp}", "--metrics", str(self.metrics),
            *options])
        if self.program.window() is None:
            raise RuntimeError(self.program.stderr())
        time.sleep(2)  # the show's clips made ready

    def dropped(self):
        _, _, text = prometheus.scrape(self.metrics)
        return next(float(line.split()[-1]) for line in text.splitlines()
                    if line.startswith('veltrano_clip_frames_total{fate="dropped"}'))

    def pid(self):
        return self.program.pid()

    def close(self):
        self.program.kill()


class Mpv:
    def __init__(self, folder):
        self.socket_path = os.path.join(folder, "mpv.socket")
        if os.path.exists(self.socket_path):
            os.remove(self.socket_path)
        self.process = subprocess.Popen(
            ["mpv", "--idle=yes", "--force-window=yes", "--fs", "--vo=x11", "--osc=no",
             "--input-ipc-server=" + self.socket_path, "--really-quiet"],
            stdin=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(self.socket_path), 10):
            raise RuntimeError("mpv made no IPC socket")
        self.ipc = socket.socket(socket.AF_UNIX)
        self.ipc.connect(self.socket_path)
        self.ipc_file = self.ipc.makefile("r")
        time.sleep(1)

    def ask(self, *command):
        self.ipc.sendall(json.dumps({"command": list(command)}).encode() + b"\n")
        while True:
            answer = json.loads(self.ipc_file.readline())
            if "event" not in answer:
                return answer.get("data")

    def close(self):
        self.ask("quit")
        self.process.wait(10)


def first_frames(folder, samples):
    """Held picture and ready clip; never-seen clip against mpv's loadfile."""
    screen = xscreen.ScreenPixel()
    still = media.file_colour(os.path.join(folder, "9.jpg"))
    held, ready = [], []
    veltrano = Veltrano(folder, ["--show", "show.toml"])
    for _ in range(samples):
        send_datagram(veltrano.udp, b"film")
        time.sleep(0.5)
        send_datagram(veltrano.udp, b"still")
        held.append(1000 * turns_to(screen, still))
        time.sleep(0.5)
        send_datagram(veltrano.udp, b"film")
        ready.append(1000 * changes_from(screen, still))
    veltrano.close()

    unseen, loaded = [], []
    veltrano = Veltrano(folder, ["--clips"])
    mpv = None
    for n in range(min(samples, 9)):
        # Copied in after the start: nothing of it made ready.
        shutil.copy(os.path.join(folder, "clip30.mp4"), os.path.join(folder, f"{n}.mp4"))
        veltrano.program.send(b"A")
        time.sleep(0.5)
        before = screen.at(*POINT)
        veltrano.program.send(str(n).encode())
        unseen.append(1000 * changes_from(screen, before))
        time.sleep(0.5)
    veltrano.close()
    mpv = Mpv(folder)
    for n in range(min(samples, 9)):
        mpv.ask("stop")
        time.sleep(0.5)
        before = screen.at(*POINT)
        mpv.ask("loadfile", os.path.join(folder, f"{n}.mp4"))
        loaded.append(1000 * changes_from(screen, before))
        time.sleep(0.5)
    mpv.close()
    return held, ready, unseen, loaded


def looping(folder, clip, seconds):
    """(CPU seconds a second, frames dropped) of each, looping the clip."""
    figures = {}
    with open(os.path.join(folder, "loop.toml"), "w") as file:
        file.write(f'[cue.film]\nclip = "{clip}"\nloop = true\n')
    veltrano = Veltrano(folder, ["--show", "loop.toml"])
    send_datagram(veltrano.udp, b"film")
    time.sleep(2)
    dropped, cpu = veltrano.dropped(), cpu_seconds(veltrano.pid())
    time.sleep(seconds)
    figures["veltrano"] = ((cpu_seconds(veltrano.pid()) - cpu) / seconds,
                           veltrano.dropped() - dropped)
    veltrano.close()
    mpv = Mpv(folder)
    mpv.ask("set_property", "loop-file", "inf")
    mpv.ask("loadfile", os.path.join(folder, clip))
    time.sleep(2)
    dropped = (mpv.ask("get_property", "frame-drop-count") or 0) + \
        (mpv.ask("get_property", "decoder-frame-drop-count") or 0)
    cpu = cpu_seconds(mpv.process.pid)
    time.sleep(seconds)
    now = (mpv.ask("get_property", "frame-drop-count") or 0) + \
        (mpv.ask("get_property", "decoder-frame-drop-count") or 0)
    figures["mpv"] = ((cpu_seconds(mpv.process.pid) - cpu) / seconds, now - dropped)
    mpv.close()
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--samples", type=int, default=15)
    parser.add_argument("--seconds", type=float, default=20)
    arguments = parser.parse_args()
    launch.Paths.binary = os.path.abspath(arguments.binary)
    launch.Paths.demo_media = os.path.abspath(arguments.demo_media)
    screen = own_screen()
    try:
        with tempfile.TemporaryDirectory() as folder:
            media.make_demo_media(folder)
            # The digits' pictures make way for clips, all but the still's.
            for n in range(9):
                os.remove(os.path.join(folder, f"{n}.jpg"))
            write_clip(os.path.join(folder, "clip30.mp4"), 30, 10)
            write_clip(os.path.join(folder, "clip60.mp4"), 60, 10)
            with open(os.path.join(folder, "show.toml"), "w") as file:
                file.write('[cue.film]\nclip = "clip30.mp4"\nloop = true\n'
                           '[cue.still]\npicture = "9.jpg"\n')
            held, ready, unseen, loaded = first_frames(folder, arguments.samples)
            print("| First frame on the screen after the byte, 1920x1080, ms | median | p90 | n |")
            print("|---|---|---|---|")
            print(row("Veltrano, a held picture", held))
            print(row("Veltrano, a show's clip (made ready)", ready))
            print(row("Veltrano, a clip never seen (--clips)", unseen))
            print(row("mpv, already running, `loadfile` over IPC", loaded))
            print()
            print("| Looping a 1920x1080 clip | CPU s per s | frames dropped |")
            print("|---|---|---|")
            for clip in ("clip30.mp4", "clip60.mp4"):
                for name, (cpu, dropped) in looping(folder, clip, arguments.seconds).items():
                    print(f"| {name}, {clip[4:6]} frames a second, {arguments.seconds:.0f} s | "
                          f"{cpu:.2f} | {dropped:.0f} |")
    finally:
        screen.terminate()


if __name__ == "__main__":
    main()
