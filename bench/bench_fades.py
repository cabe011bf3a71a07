"""A crossfade on the screen at 1920x1080 in the kiosk (an Xvfb of the run's
own), the screen read faster than it changes: how many steps a 1 s
crossfade shows and how evenly they come (median and worst gap), alone and
with a never-seen 4000x3000 photograph cued 0.2 s into it, whose first
decode then runs beside the fade; each round quiet and, with --busy, beside
two busy processes. Rounds alternate between the two kinds, so that a
machine that slows down weighs on both alike.

  tools/with-test-session python3 bench/bench_fades.py \\
      --binary build/dev/src/veltrano --demo-media build/dev/tools/veltrano-demo-media \\
      [--rounds 10] [--busy]
"""
import argparse
import contextlib
import os
import socket
import statistics
import tempfile
import time

from veltrano_drive import fades, launch, layout, machine, media, xscreen
from veltrano_drive.launch import Program
from veltrano_drive.network import free_port, send_datagram

SIZE = (1920, 1080)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--busy", action="store_true", help="beside two busy processes")
    arguments = parser.parse_args()
    launch.Paths.binary = os.path.abspath(arguments.binary)
    launch.Paths.demo_media = os.path.abspath(arguments.demo_media)
    server = xscreen.private_screen(SIZE)
    try:
        with tempfile.TemporaryDirectory() as folder:
            media.make_demo_media(folder)
            fades.write_detailed_pictures(folder, ["a.jpg", "b.jpg"])
            bigs = [f"big{n}.jpg" for n in range(arguments.rounds)]
            fades.write_detailed_pictures(folder, bigs, size=(4000, 3000), seed=20)
            with open(os.path.join(folder, "show.toml"), "w") as file:
                file.write("fade = 1\n" + "".join(
                    f'[cue.{name[:-4]}]\npicture = "{name}"\n' for name in ["a.jpg", "b.jpg", *bigs]))
            udp = free_port(kind=socket.SOCK_DGRAM)
            program = Program(folder, direct=True, options=[
                "--fullscreen", "--show", "show.toml", "--listen", f"udp:{udp}"])
            if program.window() is None:
                raise RuntimeError(program.stderr())
            left, top, width, _ = layout.full_screen(layout.PICTURE_AREA, SIZE)
            row = xscreen.ScreenPixel().row

            def read():
                return row(left + 4, top + 300, width - 8)[::20]

            def cue(name, wait=0.0):
                send_datagram(udp, name.encode())
                time.sleep(wait)
            cue("a", 1.5)
            cue("b", 1.5)
            cue("a", 1.5)
            figures = {"alone": [], "with a first decode beside": []}
            first_steps = []  # ms from the cue's datagram to the first step seen
            around = machine.BusyMachine if arguments.busy else contextlib.nullcontext
            with around():
                for number in range(arguments.rounds):
                    for kind in figures:
                        sent = time.perf_counter()
                        cue("b")
                        if kind == "alone":
                            samples = fades.read_for(read, 1.3)
                        else:
                            samples = fades.read_for(read, 0.2)
                            cue(f"big{number}")
                            samples += fades.read_for(read, 2.3)
                        times = [t for t, _ in fades.changes(samples)]
                        pairs = list(zip(times, times[1:]))
                        gaps = [1000 * (y - x) for x, y in pairs
                                if fades.reading_kept_up(samples, x, y)]
                        figures[kind].append((len(times), gaps, len(pairs) - len(gaps)))
                        if kind == "alone" and times:
                            first_steps.append(1000 * (times[0] - sent))
                        cue("a", 1.5)
            program.kill()
            print(f"1920x1080 crossfades of 1 s, {arguments.rounds} rounds"
                  f"{' beside two busy processes' if arguments.busy else ''}:")
            for kind, rounds in figures.items():
                steps = [n for n, _, _ in rounds]
                gaps = [g for _, round_gaps, _ in rounds for g in round_gaps]
                stalled = sum(n for _, _, n in rounds)
                print(f"  {kind}: steps seen {min(steps)}-{max(steps)} (median "
                      f"{statistics.median(steps)}), spaced {statistics.median(gaps):.1f} ms "
                      f"(median), {max(gaps):.1f} ms at most; {stalled} gaps of "
                      f"{stalled + len(gaps)} left out, where the reading itself stalled "
                      f"over 5 ms")
            ordered = sorted(first_steps)
            print(f"  the first step on the screen after the cue (a held picture): "
                  f"{statistics.median(ordered):.1f} ms (median), "
                  f"{ordered[int(0.9 * (len(ordered) - 1))]:.1f} ms (p90), {ordered[-1]:.1f} ms at most")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
