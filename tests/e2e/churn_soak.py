"""Churn soak: a show being updated while it runs. The program shows 14
photo-like 1920x1080 pictures and takes about 10 commands a second by serial
and by UDP (pictures, sounds, some of them missing, and texts that are no
command), while one picture after another is replaced on disk every 2
seconds with new bytes, so that decoding ahead keeps working. Every 30 s its
resident memory and open descriptors are printed; after the warm-up, the
resident memory must stay at or below the picture budget plus the program's
own allowance, and the descriptors must not grow.

  churn_soak.py --binary B --demo-media D --launcher L [--minutes 3]
                [--picture-memory 80] [--allowance-mib 60] [--warm-up 60]

Run under tools/with-test-session. Prints its figures; exits 1 on a failure."""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

from veltrano_drive import launch, media, network, prometheus
from veltrano_drive.machine import open_descriptors, resident_by_kind, status_kib, verdict

SHOW = "0123456789ABCD"


def photo(path, seed):
    """A photo-like 1920x1080 JPEG (plasma and noise, 0.7 MB)."""
    subprocess.run(["convert", "-size", "1920x1080", "-seed", str(seed), "plasma:fractal",
                    "-attenuate", "0.15", "+noise", "Gaussian", "-quality", "90",
                    "jpg:" + path], check=True)
    with open(path, "rb") as f:
        return f.read()


def with_serial(jpeg, serial):
    """The same picture in bytes never seen before: a comment after the start
    marker. It decodes exactly as the original."""
    text = f"churn {serial:08d}".encode()
    return jpeg[:2] + b"\xff\xfe" + (len(text) + 2).to_bytes(2, "big") + text + jpeg[2:]


def replace(folder, name, data):
    """As a show is updated: written beside it, then renamed over it."""
    path = os.path.join(folder, name)
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.rename(path + ".part", path)


def main():
    parser = argparse.ArgumentParser()
    launch.take_paths(parser)
    parser.add_argument("--minutes", type=float, default=3)
    parser.add_argument("--rate", type=float, default=10, help="commands a second")
    parser.add_argument("--picture-memory", type=int, default=80, help="MiB, as the option")
    parser.add_argument("--allowance-mib", type=int, default=60,
                        help="what the program may take beside its pictures")
    parser.add_argument("--warm-up", type=float, default=60, help="seconds before it is judged")
    parser.add_argument("--clips", type=int, default=0,
                        help="pictures that are clips standing for them")
    parser.add_argument("--clip-allowance-mib", type=int, default=40,
                        help="what each clip may take, made ready and played")
    args = parser.parse_args()
    launch.parse_paths(args)
    with tempfile.TemporaryDirectory() as folder:
        failures = churn(folder, args)
    return verdict("churn soak", failures)


def churn(folder, args):
    """Runs the soak in the folder; the failures seen."""
    media.make_demo_media(folder)
    # Some sounds missing: their commands fail and are reported.
    for letter in "XYZ":
        os.remove(os.path.join(folder, f"{letter}.wav"))
    bases = [photo(os.path.join(folder, f"base{n}.jpg"), n + 1) for n in range(2)]
    serial = 0
    for i, key in enumerate(SHOW):
        serial += 1
        replace(folder, f"{key}.jpg", with_serial(bases[i % 2], serial))
    clip = media.BlockClip(fps=30, seconds=2, size=(1920, 1080), sound=True)
    for key in SHOW[:args.clips]:
        os.remove(os.path.join(folder, f"{key}.jpg"))
        clip.write(os.path.join(folder, f"{key}.mp4"))
    port = network.free_port(kind=network.socket.SOCK_DGRAM)
    metrics = network.free_port()
    program = launch.Program(folder, options=[
        "--listen", f"udp:127.0.0.1:{port}", "--picture-memory", str(args.picture_memory),
        "--metrics", f"127.0.0.1:{metrics}",
        *(["--clips"] if args.clips else [])])
    failures = []
    # Without decoding ahead the last few pictures shown are kept: 12 MiB.
    budget_mib = args.picture_memory if args.picture_memory > 0 else 12
    limit_kib = (budget_mib + args.allowance_mib + args.clips * args.clip_allowance_mib) * 1024
    try:
        if program.window() is None:
            return [f"no window: {program.stderr()}"]
        pid = program.pid()
        rng = random.Random(42)
        sounds = "GHIJKLMNOPQRSTUVWXYZ"
        garbage = [b"12", b"hello", b" "]
        started = time.monotonic()
        ends = started + args.minutes * 60
        next_sample = started
        next_replace = started + 2
        sent = 0
        peak_after_warm_up = 0
        fds_warm = None
        fds_high = 0
        print(f"limit: {budget_mib} MiB of pictures + {args.allowance_mib} MiB + "
              f"{args.clips} clips of {args.clip_allowance_mib} MiB = "
              f"{limit_kib // 1024} MiB resident", flush=True)
        while time.monotonic() < ends:
            now = time.monotonic()
            if now >= next_sample:
                rss, fds = status_kib(pid, "VmRSS"), open_descriptors(pid)
                print(f"  {now - started:5.0f} s: {rss // 1024} MiB resident "
                      f"(peak {status_kib(pid, 'VmHWM') // 1024} MiB), {fds} fds, "
                      f"{sent} commands", flush=True)
                next_sample += 30
            if now >= next_replace:
                serial += 1
                key = rng.choice(SHOW[args.clips:])
                replace(folder, f"{key}.jpg", with_serial(bases[serial % 2], serial))
                next_replace += 2
            kind = rng.choices(["picture", "sound", "garbage"], [60, 30, 10])[0]
            text = (rng.choice(SHOW) if kind == "picture" else
                    rng.choice(sounds) if kind == "sound" else rng.choice(garbage))
            data = text.encode() if isinstance(text, str) else text
            if rng.random() < 0.5:
                program.send(data)
            else:
                network.send_datagram(port, data)
            sent += 1
            if now - started >= args.warm_up:
                rss = status_kib(pid, "VmRSS")
                peak_after_warm_up = max(peak_after_warm_up, rss)
                fds = open_descriptors(pid)
                if fds_warm is None:
                    fds_warm = fds
                fds_high = max(fds_high, fds)
            if program.proc.poll() is not None:
                failures.append(f"the program ended after {sent} commands: {program.stderr()}")
                break
            time.sleep(max(0.0, started + sent / args.rate - time.monotonic()))
        if not failures:
            rss = status_kib(pid, "VmRSS")
            print(f"commands: {sent} in {time.monotonic() - started:.0f} s; pictures replaced: "
                  f"{serial - len(SHOW)}")
            print(f"highest resident memory after the warm-up ({args.warm_up:.0f} s): "
                  f"{peak_after_warm_up // 1024} MiB (limit {limit_kib // 1024} MiB); "
                  f"at the end {rss // 1024} MiB")
            print(f"open descriptors after the warm-up: {fds_warm}; highest: {fds_high}; "
                  f"at the end: {open_descriptors(pid)}")
            print(f"the window thread's longest stall: {prometheus.window_stall_ms(metrics):.1f} ms")
            print("where it lives at the end (/proc/PID/smaps, resident MiB): " + ", ".join(
                f"{kind} {kib / 1024:.1f}" for kind, kib in
                sorted(resident_by_kind(pid).items(), key=lambda item: -item[1])))
            if peak_after_warm_up > limit_kib:
                failures.append(f"resident memory reached {peak_after_warm_up // 1024} MiB")
            if fds_high > (fds_warm or 0) + 2:
                failures.append(f"descriptors grew from {fds_warm} to {fds_high}")
            unexpected = [line for line in program.stderr().splitlines()
                          if "playing sound" not in line]
            if unexpected:
                failures.append("unexpected reports: " + "\n".join(unexpected[:10]))
    finally:
        program.kill()
    return failures


if __name__ == "__main__":
    sys.exit(main())
