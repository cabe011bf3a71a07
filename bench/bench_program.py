"""Measures built programs from outside, side by side in one run, on the X
screen and the sound server of tools/with-test-session: Veltrano, and what it
is compared with (the lean C reference, bench/lean_reference.c, doing the same
job; an older Veltrano). Each program gets its serial line with --port.

- launch to window mapped (MapNotify on the screen);
- byte written on the line to the new picture on the screen, for 1920x1080
  and 4000x3000 JPEGs, photo-like and smooth (--styles): pictures whose bytes
  were never seen before, two pictures alternating, and the same picture
  again (this one timed to the execute lamp turning green, which is drawn
  with the picture). Pictures never seen are also measured with decoding
  ahead off (each Veltrano given without --picture-memory has a twin,
  NAME-off, with --picture-memory 0, unless --no-off), and the ratio of the
  two is printed: decoding ahead must cost a picture never seen nothing;
- idle: CPU and wake-ups (voluntary context switches, all threads) while the
  programs wait;
- resident memory after the pictures (whose memo is then full);
- byte written to the first sample of the sound heard on the sink (Veltrano
  only; the reference plays no sound), recorded from the sink's monitor
  with nothing else asking the output for a latency, as on an exhibit (the
  programs share the sink: bench_sound.py compares sound apart);
- ahead: a show of 14 photo-like pictures never shown before, each program
  started afresh and sent the commands 8 s after its start: byte to picture
  for each first show, then for pictures replaced on disk 2 s before their
  command, and right before it; resident memory once the 14 are shown.

A program may be given with options of its own, as NAME="BINARY OPTION...":
--program "off=build/dev/src/veltrano --picture-memory 0".

While a picture is awaited, the screen is looked at every 0.5 ms
(--poll-pause): looking without a pause would keep this process and the X
server busy for a whole processor, taken from the program measured.

The pictures are made once and kept in --pictures (default
/var/tmp/veltrano-bench-pictures). Measurements alternate between the
programs in blocks of ten, so that a machine that slows down or speeds up
meanwhile weighs on all of them alike.

  tools/with-test-session python3 bench/bench_program.py \\
      --program veltrano=build/dev/src/veltrano \\
      --program lean=build/dev/bench/lean_reference \\
      --demo-media build/dev/tools/veltrano-demo-media
"""
import argparse
import os
import pty
import random
import statistics
import subprocess
import tempfile
import time
import tty

from veltrano_drive import audio, layout, machine, xscreen

SIZES = {"1920x1080": (1920, 1080), "4000x3000": (4000, 3000)}
# The picture area's corner shows a block of one colour per picture, the rest
# is detail; a block of another colour tells the next picture from the last.
BLOCKS = {"a": (255, 0, 0), "b": (0, 0, 255)}


def summary(values):
    values = sorted(values)
    return statistics.median(values), values[int(0.9 * (len(values) - 1))]


def described(values):
    """Median / p90, and how many samples were lost, if any."""
    seen = [v for v in values if v is not None]
    if not seen:
        return "not seen"
    text = "%.1f / %.1f ms" % summary(seen)
    return text + (f" ({len(values) - len(seen)} lost)" if len(seen) < len(values) else "")


# The kinds of picture: photo-like ones, rich in detail (plasma and noise,
# which JPEG compresses as it does photographs: 0.7 MB at 1920x1080, 3.6 MB
# at 4000x3000 at quality 90), and smooth ones, with few details (the same
# plasma blurred by a pixel, as a graphic or a soft photograph: a smaller
# file a pixel, where the fixed costs of a decode weigh more).
STYLES = {"photo": ["-attenuate", "0.15", "+noise", "Gaussian"], "smooth": ["-blur", "0x1"]}


def bench_pictures(folder):
    """Per kind and size, two pictures, each with a block of its own colour
    at the top left: {kind: {(size, block): bytes}}. Made once."""
    os.makedirs(folder, exist_ok=True)
    pictures = {}
    for style, effect in STYLES.items():
        paths = {}
        for label, (width, height) in SIZES.items():
            for name, (r, g, b) in BLOCKS.items():
                prefix = "" if style == "photo" else style + "-"
                path = paths[label, name] = os.path.join(folder, f"{prefix}{label}-{name}.jpg")
                if os.path.exists(path):
                    continue
                seed = "1" if name == "a" else "2"
                subprocess.run(["convert", "-size", f"{width}x{height}", "-seed", seed,
                                "plasma:fractal", *effect,
                                "-fill", f"rgb({r},{g},{b})", "-draw",
                                f"rectangle 0,0 {width // 8},{height // 8}", "-quality", "90",
                                "jpg:" + path + ".part"], check=True)
                os.rename(path + ".part", path)
        pictures[style] = {key: open(path, "rb").read() for key, path in paths.items()}
    return pictures


def never_seen(jpeg, serial):
    """The same picture in bytes never seen before: a comment segment with a
    serial number after the start marker. It decodes exactly as the original."""
    text = f"bench {serial:08d}".encode()
    return jpeg[:2] + b"\xff\xfe" + (len(text) + 2).to_bytes(2, "big") + text + jpeg[2:]


class Subject:
    """One program under measurement, started directly with its own line."""

    def __init__(self, name, command, folder):
        self.name, self.folder = name, folder
        self.binary, *self.options = command.split()
        self.binary = os.path.abspath(self.binary)
        self.title = "Lean reference" if "lean" in os.path.basename(self.binary) else layout.CAPTION

    def start(self, watch):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self._slave = slave
        started = time.monotonic()
        self.proc = subprocess.Popen([self.binary, "--port", os.ttyname(slave), *self.options],
                                     cwd=self.folder,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        mapped, self.wid = watch.wait(self.title)
        return (mapped - started) * 1000

    def send(self, data):
        os.write(self.master, data)

    def raise_window(self):
        subprocess.run(["xdotool", "windowraise", str(self.wid)], check=True)
        time.sleep(0.3)

    def stop(self):
        xscreen.close_window(self.wid)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.master, self._slave):
            os.close(fd)


def launch_times(subjects, watch, runs):
    times = {s.name: [] for s in subjects}
    for _ in range(runs):
        for subject in subjects:
            times[subject.name].append(subject.start(watch))
            time.sleep(0.5)
            subject.stop()
    return times


# Seconds between two looks at the screen while a picture is awaited. Each
# look is a round trip to the X server: looking without a pause keeps this
# process and the server busy between them, a processor's worth of work
# taken from the program measured (0 looks without a pause).
POLL_PAUSE = 0.0005


def until_colour(pixel, point, colour, start, timeout):
    """Milliseconds from `start` until the screen shows `colour` at `point`,
    or None after `timeout` seconds."""
    while not xscreen.colour_near(pixel.at(*point), colour, 40):
        if time.perf_counter() - start > timeout:
            return None
        if POLL_PAUSE:
            time.sleep(POLL_PAUSE)
    return (time.perf_counter() - start) * 1000


def picture_latencies(subject, folder, pictures, label, kind, count, serials):
    """Byte to picture (or, for the same picture again, to the execute lamp)
    on the screen, in ms, for `count` commands."""
    pixel = xscreen.ScreenPixel()
    corner = layout.picture_corner(subject.wid)
    lamp = layout.centre(subject.wid, layout.EXECUTE_LAMP)
    green, white = (0, 255, 0), (255, 255, 255)

    def write(key, data):
        with open(os.path.join(folder, f"{key}.jpg"), "wb") as f:
            f.write(data)

    def until(point, colour, start, timeout):
        return until_colour(pixel, point, colour, start, timeout)

    if kind in ("alternating", "same"):
        write("1", pictures[label, "a"])
        write("2", pictures[label, "b"])
        # Each seen once, so that from here on they have been seen before;
        # the last one primed is not the first one measured, except where
        # the same picture is shown again.
        for key in (b"21" if kind == "same" else b"12"):
            subject.send(bytes([key]))
            time.sleep(0.4)
    latencies = []
    for i in range(count):
        name = "ab"[i % 2]
        key = "12"[i % 2] if kind != "same" else "1"
        if kind == "first":
            serials[0] += 1
            write(key, never_seen(pictures[label, name], serials[0]))
        machine.wait_for(lambda: xscreen.colour_near(pixel.at(*lamp), white, 40), 2, 0.01)
        start = time.perf_counter()
        subject.send(key.encode())
        if kind == "same":
            # The lamp is green only until the next cycle begins; a cycle that
            # begins before the window is painted leaves it unseen (a sample
            # lost, counted).
            latencies.append(until(lamp, green, start, 1))
        else:
            latencies.append(until(corner, BLOCKS[name], start, 5))
            if latencies[-1] is None:
                raise RuntimeError(f"{subject.name}: {kind} {label}: nothing shown")
        time.sleep(random.uniform(0.15, 0.3))
    return latencies


SHOW_KEYS = "0123456789ABCD"


def show_latencies(subject, folder, pictures, label, watch, serials):
    """A show of 14 pictures never seen before: the program started afresh,
    the commands sent 8 s later. Byte to picture for each first show, then
    for 4 pictures replaced 2 s before their command and 4 right before it."""
    def write(key, serial):
        name = "ab"[SHOW_KEYS.index(key) % 2]
        with open(os.path.join(folder, f"{key}.jpg"), "wb") as f:
            f.write(never_seen(pictures[label, name], serial))
        return name

    blocks = {}
    for key in SHOW_KEYS:
        serials[0] += 1
        blocks[key] = write(key, serials[0])
    subject.start(watch)
    subject.raise_window()
    time.sleep(8)
    pixel = xscreen.ScreenPixel()
    corner = layout.picture_corner(subject.wid)

    def shown(key):
        start = time.perf_counter()
        subject.send(key.encode())
        seen = until_colour(pixel, corner, BLOCKS[blocks[key]], start, 5)
        if seen is None:
            raise RuntimeError(f"{subject.name}: {label}: {key} not shown")
        return seen

    first = []
    for key in SHOW_KEYS:
        first.append(shown(key))
        time.sleep(random.uniform(0.15, 0.3))
    # All 14 in memory at the size they are shown at, and nothing else yet.
    resident = machine.status_kib(subject.proc.pid, "VmRSS") / 1024
    replaced = {"2 s": [], "just": []}
    # Pictures with the second block, each after one with the first (2), so
    # that the new one is told from the last.
    for i, key in enumerate("13579BD1"):
        subject.send(b"2")
        time.sleep(0.4)
        serials[0] += 1
        blocks[key] = write(key, serials[0])
        time.sleep(2 if i < 4 else 0)
        replaced["2 s" if i < 4 else "just"].append(shown(key))
    subject.stop()
    return first, replaced, resident


def sound_latency(subject, runs):
    """Byte to the first sample heard, ms, with nothing else asking the
    output for a latency, as on an exhibit: a recorder that asks for one
    makes the output mix that little ahead for every stream on it. The
    sample is heard the output's latency after the recorder has it."""
    latencies = []
    for i in range(runs):
        recorder = audio.Recorder(latency_msec=None).start()
        sent_at = recorder.position()
        sent = time.perf_counter()
        subject.send(b"GHIJKLMNOP"[i % 10:i % 10 + 1])
        time.sleep(0.3)
        lead = audio.output_latency()
        time.sleep(0.5)
        recording = recorder.stop()
        first = next(n for n in range(sent_at, len(recording)) if abs(recording.samples[n]) >= 300)
        latencies.append((recorder.arrival_of(first) + lead - sent) * 1000)
        time.sleep(0.3)
    return latencies


def table(title, rows, names):
    print(f"\n{title}")
    print("| figure | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for label, values in rows:
        print(f"| {label} | " + " | ".join(values.get(n, "") for n in names) + " |")


def main():
    global POLL_PAUSE
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append", required=True, metavar="NAME=BINARY",
                        help="a program to measure; the first is the one the ratios are of")
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--pictures", default="/var/tmp/veltrano-bench-pictures",
                        help="where the photo-like pictures are kept between runs")
    parser.add_argument("--samples", type=int, default=40, help="per picture figure, a multiple of 10")
    parser.add_argument("--launches", type=int, default=10)
    parser.add_argument("--kinds", default="first,alternating,same",
                        help="which picture measurements, comma-separated")
    parser.add_argument("--show-runs", type=int, default=3,
                        help="how many fresh starts the ahead part makes per size")
    parser.add_argument("--parts", default="launch,pictures,idle,memory,sound,ahead",
                        help="which measurements, comma-separated")
    parser.add_argument("--styles", default=",".join(STYLES),
                        help="which kinds of picture the pictures part shows, comma-separated")
    parser.add_argument("--no-off", action="store_true",
                        help="no twin with decoding ahead off for pictures never seen")
    parser.add_argument("--poll-pause", type=float, default=0.5, metavar="MS",
                        help="pause between two looks at the screen while a picture is awaited, "
                             "in ms (0: none, which keeps a processor busy)")
    args = parser.parse_args()
    POLL_PAUSE = args.poll_pause / 1000
    parts = args.parts.split(",")
    random.seed(5)
    styles = args.styles.split(",")
    every_style = bench_pictures(args.pictures)
    pictures = every_style["photo"]
    print(f"cores: {os.cpu_count()}; pictures: " + ", ".join(
        f"{style} {label} {len(every_style[style][label, 'a']) / 1e6:.2f} MB"
        for style in STYLES for label in SIZES))

    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([args.demo_media, folder], check=True, capture_output=True)
        subjects = []
        for spec in args.program:
            name, command = spec.split("=", 1)
            subjects.append(Subject(name, command, folder))
        names = [s.name for s in subjects]
        # Decoding ahead off beside each Veltrano that has it on, for the
        # pictures never seen.
        twins = {}
        if "pictures" in parts and "first" in args.kinds.split(",") and not args.no_off:
            for s in subjects:
                if s.title == layout.CAPTION and "--picture-memory" not in s.options:
                    twins[s.name] = Subject(f"{s.name}-off", " ".join(
                        [s.binary, *s.options, "--picture-memory", "0"]), folder)
        watch = xscreen.MapWatch()
        rows = []

        if "launch" in parts:
            times = launch_times(subjects, watch, args.launches)
            rows.append((f"launch to window mapped, median / p90 (n={args.launches})",
                         {n: "%.0f / %.0f ms" % summary(t) for n, t in times.items()}))

        for subject in subjects + list(twins.values()):
            subject.start(watch)
            time.sleep(1)
        serials = [0]
        if "pictures" in parts:
            for kind, what in (("first", "never seen before"), ("alternating", "two alternating"),
                               ("same", "the same again")):
                if kind not in args.kinds.split(","):
                    continue
                measured = subjects + (list(twins.values()) if kind == "first" else [])
                for style in styles:
                    for label in SIZES:
                        results = {s.name: [] for s in measured}
                        for _ in range(args.samples // 10):
                            for subject in measured:
                                subject.raise_window()
                                results[subject.name] += picture_latencies(
                                    subject, folder, every_style[style], label, kind, 10,
                                    serials)
                        rows.append((f"{style} {label} {what}, median / p90 (n={args.samples})",
                                     {n: described(v) for n, v in results.items()}))
                        medians = {n: statistics.median([x for x in v if x is not None])
                                   for n, v in results.items()
                                   if any(x is not None for x in v)}
                        if names[0] in medians and len(medians) > 1:
                            rows.append((f"{style} {label} {what}: {names[0]} / other, medians",
                                         {n: f"{medians[names[0]] / m:.2f}"
                                          for n, m in medians.items() if n != names[0]}))
                        for on, off in twins.items():
                            if kind == "first" and on in medians and off.name in medians:
                                rows.append((f"{style} {label} {what}: decoding ahead on / off",
                                             {on: f"{medians[on] / medians[off.name]:.2f}"}))
        if "idle" in parts:
            # Each on top of the others in turn: a window that is covered is
            # not painted, and its idle would cost less than a shown one's.
            cpu, wakeups = {}, {}
            for s in subjects:
                s.raise_window()
                time.sleep(2)
                ns, switches, at = machine.cpu_ns(s.proc.pid), machine.voluntary_switches(s.proc.pid), \
                    time.monotonic()
                time.sleep(20)
                seconds = time.monotonic() - at
                cpu[s.name] = f"{100 * (machine.cpu_ns(s.proc.pid) - ns) / 1e9 / seconds:.3f} %"
                wakeups[s.name] = f"{(machine.voluntary_switches(s.proc.pid) - switches) / seconds:.1f}"
            rows.append(("idle CPU, 20 s on top, share of one core", cpu))
            rows.append(("idle wake-ups a second (all threads)", wakeups))
        if "memory" in parts:
            rows.append(("resident memory now / peak",
                         {s.name: f"{machine.status_kib(s.proc.pid, 'VmRSS') / 1024:.0f} / "
                                  f"{machine.status_kib(s.proc.pid, 'VmHWM') / 1024:.0f} MiB"
                          for s in subjects}))
        if "sound" in parts:
            # The programs share the session's sink, and what one asks of it
            # holds for all: bench_sound.py gives each a server of its own.
            sounds = {}
            for subject in subjects:
                if subject.title == layout.CAPTION:
                    subject.raise_window()
                    sounds[subject.name] = "%.1f / %.1f ms" % summary(sound_latency(subject, 20))
            rows.append(("byte to first sound sample heard, median / p90 (n=20)", sounds))
        for subject in subjects + list(twins.values()):
            subject.stop()
        if "ahead" in parts:
            for label in SIZES:
                first = {n: [] for n in names}
                soon = {n: [] for n in names}
                just = {n: [] for n in names}
                resident = {n: [] for n in names}
                for _ in range(args.show_runs):
                    for subject in subjects:
                        shows, replaced, rss = show_latencies(subject, folder, pictures, label,
                                                              watch, serials)
                        resident[subject.name].append(rss)
                        first[subject.name] += shows
                        soon[subject.name] += replaced["2 s"]
                        just[subject.name] += replaced["just"]
                n = 14 * args.show_runs
                rows.append((f"{label} show of 14, first show 8 s after start, median / p90 "
                             f"(n={n})", {k: described(v) for k, v in first.items()}))
                rows.append((f"{label} replaced 2 s before its command (n={4 * args.show_runs})",
                             {k: described(v) for k, v in soon.items()}))
                rows.append((f"{label} replaced right before its command "
                             f"(n={4 * args.show_runs})",
                             {k: described(v) for k, v in just.items()}))
                rows.append((f"{label} resident memory after the 14 first shows, largest",
                             {k: f"{max(v):.0f} MiB" for k, v in resident.items()}))
        watch.close()
        table("Side by side, one run:", rows, names + [t.name for t in twins.values()])


if __name__ == "__main__":
    main()
