"""Idle CPU of two programs side by side: one waiting for a serial device that
is not there (--reconnect), one with its device present. Run under
tools/with-test-session:

  tools/with-test-session python3 bench/bench_waiting.py \\
      --binary build/dev/src/veltrano --demo-media build/dev/tools/veltrano-demo-media [--seconds 30]
"""
import argparse
import os
import subprocess
import tempfile
import time

from veltrano_drive import launch, machine
from veltrano_drive.launch import Program


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    launch.Paths.binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([args.demo_media, folder], check=True, capture_output=True)
        waiting = Program(folder, device=os.path.join(folder, "no-adapter"), direct=True,
                          options=["--reconnect"])
        present = Program(folder, direct=True)
        try:
            time.sleep(4)
            pids = {"waiting for its device": waiting.pid(), "device present": present.pid()}
            before = {name: machine.cpu_ns(pid) for name, pid in pids.items()}
            started = time.monotonic()
            time.sleep(args.seconds)
            elapsed = time.monotonic() - started
            # Both over the same seconds, side by side.
            for name, pid in pids.items():
                share = (machine.cpu_ns(pid) - before[name]) / 1e9 / elapsed
                print(f"{name}: {100 * share:.3f} % of one core over {elapsed:.0f} s")
        finally:
            waiting.kill()
            present.kill()


if __name__ == "__main__":
    main()
