"""A sound server that takes the connection and never answers, against none
at all: for each program given, rounds of a sound command over UDP and, 50
ms later, a picture's; the time from the picture's datagram to its paint on
the screen, each round, side by side in one run.

  tools/with-test-session python3 bench/bench_silent_server.py \\
      --program new=build/dev/src/veltrano --program old=OLD/src/veltrano \\
      --demo-media build/dev/tools/veltrano-demo-media [--rounds 5]
"""
import argparse
import os
import socket
import statistics
import tempfile
import time

from veltrano_drive import launch, layout, media, xscreen
from veltrano_drive.launch import Program
from veltrano_drive.network import free_port, send_datagram

HERE = os.path.dirname(os.path.abspath(__file__))


def pictures_after_sounds(work, name, server, rounds):
    folder = os.path.join(work, name)
    os.mkdir(folder)
    media.make_demo_media(folder)
    udp = free_port(kind=socket.SOCK_DGRAM)
    program = Program(folder, env={"PULSE_SERVER": f"unix:{server}"},
                      options=["--listen", f"udp:{udp}"])
    try:
        wid = program.window()
        if wid is None:
            raise RuntimeError(program.stderr())
        # Past the opening sound, and its time to be taken.
        time.sleep(3)
        x, y = layout.picture_corner(wid)
        reader = xscreen.ScreenPixel()
        took = []
        for key in "7890123456"[:rounds]:
            colour = media.file_colour(os.path.join(folder, f"{key}.jpg"))
            send_datagram(udp, b"G")
            time.sleep(0.05)
            sent = time.monotonic()
            send_datagram(udp, key.encode())
            while not xscreen.colour_near(reader.at(x, y), colour, 20):
                if time.monotonic() - sent > 10:
                    break
            took.append((time.monotonic() - sent) * 1000)
            time.sleep(2.5)
        return took
    finally:
        program.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append", required=True, metavar="NAME=BINARY")
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    launch.Paths.demo_media = os.path.abspath(args.demo_media)
    launch.Paths.launcher = os.path.join(HERE, "..", "tools", "veltrano-port1")
    with tempfile.TemporaryDirectory() as work:
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.bind(os.path.join(work, "native"))
        silent.listen(64)
        print("| program | sound server | picture after a sound, each round (ms) | median |")
        print("|---|---|---|---|")
        for given in args.program:
            name, binary = given.split("=", 1)
            launch.Paths.binary = os.path.abspath(binary)
            for server, called in ((os.path.join(work, "none"), "none"),
                                   (os.path.join(work, "native"), "silent")):
                took = pictures_after_sounds(work, f"{name}-{called}", server, args.rounds)
                print(f"| {name} | {called} | {', '.join(f'{t:.1f}' for t in took)} | "
                      f"{statistics.median(took):.1f} |", flush=True)


if __name__ == "__main__":
    main()
