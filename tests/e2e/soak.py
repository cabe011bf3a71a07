"""Soak: the built program takes many mixed commands (pictures, sounds, text
that is no command, manual entries clicked on screen) at a steady rate; its
resident memory must not grow after warm-up and no file descriptor may leak.

  soak.py --binary B --demo-media D --launcher L [--commands 10000] [--rate 20]
          [--max-growth-kib 5120] [--warm-up 1000]

Run under tools/with-test-session. Prints its figures; exits 1 on a failure."""
import argparse
import random
import sys
import tempfile
import time

from veltrano_drive import launch, layout, media, prometheus, xscreen
from veltrano_drive.machine import open_descriptors, status_kib, verdict
from veltrano_drive.network import free_port


def resident_kib(pid):
    return status_kib(pid, "VmRSS")


def main():
    parser = argparse.ArgumentParser()
    launch.take_paths(parser)
    parser.add_argument("--commands", type=int, default=10000)
    parser.add_argument("--rate", type=float, default=20)
    parser.add_argument("--max-growth-kib", type=int, default=5 * 1024)
    parser.add_argument("--warm-up", type=int, default=1000,
                        help="commands before the memory and descriptors are first counted")
    args = parser.parse_args()
    launch.parse_paths(args)

    folder = tempfile.TemporaryDirectory()
    media.make_demo_media(folder.name)
    # The metrics for the window thread's longest stall, said at the end.
    metrics = free_port()
    program = launch.Program(folder.name, options=["--metrics", f"127.0.0.1:{metrics}"])
    failures = []
    try:
        wid = program.window()
        if wid is None:
            print("no window:", program.stderr())
            return 1
        pid = program.pid()
        rng = random.Random(10000)
        pictures = b"0123456789ABCDEFabcdef"
        sounds = b"GHIJKLMNOPQRSTUVWXYZghijklmnopqrstuvwxyz"
        garbage = [b"12", b"7\r\n", b"hello", bytes([0]), bytes([0xE9, 0xFF]), b" "]
        warm_up = min(args.warm_up, args.commands // 2)
        counts = {"picture": 0, "sound": 0, "garbage": 0, "manual": 0}
        period = 1.0 / args.rate
        started = time.monotonic()
        # Resident memory rises and falls by several MiB as picture buffers
        # are freed and given back, so one sample says little: the highest
        # one of the first quarter after the warm-up is compared with the
        # highest of the last quarter, which a leak raises and a fall does not.
        samples = []
        for i in range(args.commands):
            if i == warm_up:
                fds_warm = open_descriptors(pid)
            if i >= warm_up and (i - warm_up) % 25 == 0:
                samples.append(resident_kib(pid))
            if i % max(1, args.commands // 10) == 0:
                print(f"  after {i} commands: {resident_kib(pid)} KiB resident, {open_descriptors(pid)} fds", flush=True)
            kind = rng.choices(["picture", "sound", "garbage", "manual"], [50, 30, 15, 5])[0]
            if kind == "picture":
                program.send(bytes([rng.choice(pictures)]))
            elif kind == "sound":
                program.send(bytes([rng.choice(sounds)]))
            elif kind == "garbage":
                program.send(rng.choice(garbage))
            else:
                layout.enter_command(wid, chr(rng.choice(pictures + sounds)))
            counts[kind] += 1
            time.sleep(max(0.0, started + (i + 1) * period - time.monotonic()))
            if program.proc.poll() is not None:
                failures.append(f"the program ended after {i + 1} commands: {program.stderr()}")
                break
        # Long enough for the last sound to end and its output to be released.
        time.sleep(2)
        if not failures:
            samples.append(resident_kib(pid))
            fds_end = open_descriptors(pid)
            quarter = max(1, len(samples) // 4)
            rss_warm, rss_end = max(samples[:quarter]), max(samples[-quarter:])
            growth = rss_end - rss_warm
            print(f"commands: {sum(counts.values())} {counts} in {time.monotonic() - started:.0f} s")
            print(f"highest resident memory in the first quarter after warm-up ({warm_up} "
                  f"commands): {rss_warm} KiB; in the last quarter: {rss_end} KiB; "
                  f"growth {growth} KiB")
            print(f"open file descriptors after warm-up: {fds_warm}; at the end: {fds_end}")
            print(f"the window thread's longest stall: {prometheus.window_stall_ms(metrics):.1f} ms")
            if growth >= args.max_growth_kib:
                failures.append(f"memory grew by {growth} KiB")
            if fds_end > fds_warm:
                failures.append(f"{fds_end - fds_warm} file descriptors more")
            if program.stderr().strip():
                failures.append("unexpected reports: " + program.stderr()[:2000])
            xscreen.close_window(wid)
            status = program.wait(5)
            if status != 0:
                failures.append(f"exit status {status} after the close")
    finally:
        program.kill()
        folder.cleanup()
    return verdict("soak", failures)


if __name__ == "__main__":
    sys.exit(main())
