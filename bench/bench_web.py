"""What the technician's page costs the exhibit: the program's processor
while nothing happens, with the page open in Debian's chromium against
closed, in turns in one run (on the X screen and sound server of
tools/with-test-session); and, with --shows, the first shows of pictures
(bench_program.py) of a program whose page is open beside one without the
page, side by side.

  tools/with-test-session python3 bench/bench_web.py \\
      --binary build/dev/src/veltrano --demo-media build/dev/tools/veltrano-demo-media \\
      [--seconds 30] [--turns 2] [--shows]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

from veltrano_drive import launch, machine, media
from veltrano_drive.launch import Program
from veltrano_drive.network import free_port

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = os.path.join(HERE, "..", "build", "browser", "node_modules")


def open_page(port):
    """chromium with the page open, once it shows its state."""
    opener = subprocess.Popen(["node", os.path.join(HERE, "open_page.js"),
                               os.path.abspath(MODULES), f"http://localhost:{port}/"],
                              stdout=subprocess.PIPE, text=True)
    if opener.stdout.readline().strip() != "open":
        raise RuntimeError("the page did not open")
    return opener


def idle(arguments):
    with tempfile.TemporaryDirectory() as folder:
        media.make_demo_media(folder)
        port = free_port()
        program = Program(folder, direct=True, options=["--web", str(port)])
        if program.window() is None:
            raise RuntimeError(program.stderr())
        time.sleep(3)
        shares = {"closed": [], "open": []}
        for _ in range(arguments.turns):
            shares["closed"].append(machine.cpu_share(program.pid(), arguments.seconds))
            opener = open_page(port)
            time.sleep(2)  # its first requests answered
            shares["open"].append(machine.cpu_share(program.pid(), arguments.seconds))
            opener.terminate()
            opener.wait(10)
            time.sleep(2)
        program.kill()
    print(f"idle, {arguments.seconds} s a turn, {arguments.turns} turns, share of one core:")
    for state, figures in shares.items():
        print(f"  page {state}: " + ", ".join(f"{100 * share:.3f} %" for share in figures))


def shows(arguments):
    port = free_port()
    bench = subprocess.Popen([sys.executable, os.path.join(HERE, "bench_program.py"),
                              "--program", f"page={arguments.binary} --web {port}",
                              "--program", f"plain={arguments.binary}",
                              "--demo-media", arguments.demo_media, "--parts", "pictures",
                              "--kinds", "first,same", "--styles", "photo", "--samples", "20",
                              "--no-off"])
    # The page is opened as soon as its program serves it, and stays open.
    opener = open_page(port)
    bench.wait()
    opener.terminate()
    opener.wait(10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--turns", type=int, default=2)
    parser.add_argument("--shows", action="store_true")
    arguments = parser.parse_args()
    launch.Paths.binary = os.path.abspath(arguments.binary)
    launch.Paths.demo_media = os.path.abspath(arguments.demo_media)
    idle(arguments)
    if arguments.shows:
        shows(arguments)


if __name__ == "__main__":
    main()
