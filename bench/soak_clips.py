"""A looping clip watched on the screen for a long time: every loop point
and every frame between, at 1920x1080 in the kiosk (an Xvfb of the run's
own), the screen read faster than the clip's frames come.

The clip's frames carry their number in large blocks over a picture rich
in detail (media.BlockClip). Each change of the number read on the screen
should be to the next frame, the last followed by the first; the run counts
what is not: a frame never seen (skipped), a frame seen again after a later
one (out of turn), a read that is no frame of the clip (black, another
picture, a half-drawn screen), and the longest a frame stayed at a loop
point and elsewhere. Veltrano's own count of frames shown and dropped (its
metrics) is set beside it, and its resident memory at the start of the
watch, its end, and its peak (VmHWM).

  tools/with-test-session python3 bench/soak_clips.py \\
      --binary build/dev/src/veltrano --demo-media build/dev/tools/veltrano-demo-media \\
      [--fps 30] [--loops 1000] [--clip-seconds 1] [--busy]
"""
import argparse
import contextlib
import os
import socket
import statistics
import tempfile
import time

from veltrano_drive import launch, layout, machine, media, prometheus, xscreen
from veltrano_drive.launch import Program
from veltrano_drive.network import free_port, send_datagram

from bench_clips import SIZE, own_screen


def frames_counted(port):
    _, _, text = prometheus.scrape(port)
    counts = {}
    for line in text.splitlines():
        if line.startswith("veltrano_clip_frames_total{"):
            counts[line.split('"')[1]] = float(line.split()[-1])
    return counts


class Watch:
    """What the screen showed, change by change."""

    def __init__(self, frames):
        self.frames = frames
        self.last = None
        self.since = None
        self.changes = 0
        self.loops = 0
        self.skipped = 0
        self.out_of_turn = 0
        self.not_clip = 0
        self.reads = 0
        self.held_at_loop = []
        self.held_elsewhere = []

    def saw(self, reading, now):
        self.reads += 1
        if reading is None:
            self.not_clip += 1
            return
        _, number = reading
        if number == self.last:
            return
        if self.last is not None:
            step = (number - self.last) % self.frames
            if step == 0 or step > self.frames // 2:
                self.out_of_turn += 1
            else:
                self.skipped += step - 1
            held = now - self.since
            if number < self.last:
                self.loops += 1
                self.held_at_loop.append(held)
            else:
                self.held_elsewhere.append(held)
            self.changes += 1
        self.last, self.since = number, now


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--clip-seconds", type=float, default=1)
    parser.add_argument("--loops", type=int, default=1000)
    parser.add_argument("--busy", action="store_true", help="beside two busy processes")
    arguments = parser.parse_args()
    launch.Paths.binary = os.path.abspath(arguments.binary)
    launch.Paths.demo_media = os.path.abspath(arguments.demo_media)
    server = own_screen()
    try:
        with tempfile.TemporaryDirectory() as folder:
            media.make_demo_media(folder)
            clip = media.BlockClip(fps=arguments.fps, seconds=arguments.clip_seconds, size=SIZE)
            clip.write(os.path.join(folder, "loop.mp4"))
            with open(os.path.join(folder, "show.toml"), "w") as file:
                file.write('[cue.film]\nclip = "loop.mp4"\nloop = true\n')
            udp, metrics = free_port(kind=socket.SOCK_DGRAM), free_port()
            program = Program(folder, direct=True, options=[
                "--fullscreen", "--show", "show.toml", "--listen", f"udp:{udp}",
                "--metrics", str(metrics)])
            if program.window() is None:
                raise RuntimeError(program.stderr())
            time.sleep(2)
            area = layout.full_screen(layout.PICTURE_AREA, SIZE)
            y, xs = media.BlockClip.reading_row(area)
            left = xs[0]
            offsets = [x - left for x in xs]
            screen = xscreen.ScreenPixel()
            watch = Watch(clip.frames)
            around = machine.BusyMachine if arguments.busy else contextlib.nullcontext
            with around():
                send_datagram(udp, b"film")
                time.sleep(0.5)
                before = frames_counted(metrics)
                memory_before = machine.status_kib(program.pid(), "VmRSS")
                started = time.perf_counter()
                while watch.loops < arguments.loops:
                    pixels = screen.row(left, y, offsets[-1] + 1)
                    now = time.perf_counter()
                    watch.saw(media.BlockClip.read([pixels[o] for o in offsets]), now)
                    if now - started > 2 * arguments.loops * arguments.clip_seconds + 30:
                        break
                seconds = time.perf_counter() - started
                after = frames_counted(metrics)
                memory_after = machine.status_kib(program.pid(), "VmRSS")
                memory_peak = machine.status_kib(program.pid(), "VmHWM")
                stall = prometheus.window_stall_ms(metrics)
            program.kill()
            interval = 1000 / arguments.fps
            print(f"| {arguments.fps} fps, {arguments.clip_seconds:g} s clip, "
                  f"{'beside two busy processes' if arguments.busy else 'quiet'} | "
                  f"{seconds:.0f} s | {watch.loops} | {watch.changes} | {watch.skipped} | "
                  f"{watch.out_of_turn} | {watch.not_clip} of {watch.reads} | "
                  f"{1000 * statistics.median(watch.held_at_loop):.1f} / "
                  f"{1000 * max(watch.held_at_loop):.1f} | "
                  f"{1000 * statistics.median(watch.held_elsewhere):.1f} / "
                  f"{1000 * max(watch.held_elsewhere):.1f} | "
                  f"{after.get('shown', 0) - before.get('shown', 0):.0f} / "
                  f"{after.get('dropped', 0) - before.get('dropped', 0):.0f} |")
            print(f"(a frame lasts {interval:.1f} ms; {watch.reads / seconds:.0f} reads a second; "
                  f"resident memory {memory_before / 1024:.0f} MiB at the start, "
                  f"{memory_after / 1024:.0f} MiB at the end, peak {memory_peak / 1024:.0f} MiB; "
                  f"the window thread's longest stall {stall:.1f} ms)")
    finally:
        server.terminate()


if __name__ == "__main__":
    main()
