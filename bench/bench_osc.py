"""A cue to the picture on the screen, over OSC and over plain-text UDP, side
by side in one run of one program: the same two photo-like 1920x1080
pictures (seen before, so held decoded) alternate, each sample sent over one
way or the other in turn. Run under tools/with-test-session:

  tools/with-test-session python3 bench/bench_osc.py \\
      --binary build/dev/src/veltrano --demo-media build/dev/tools/veltrano-demo-media [--samples 100]

Both datagrams are sent from this process, ready-made: the figures differ
only by what the program does with each.
"""
import argparse
import os
import random
import socket
import statistics
import subprocess
import tempfile
import time

import bench_program  # beside this script: the same pictures, program and screen looks

from veltrano_drive import layout, machine, osc, xscreen
from veltrano_drive.network import free_port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--pictures", default="/var/tmp/veltrano-bench-pictures")
    parser.add_argument("--samples", type=int, default=100, help="per way, in all")
    args = parser.parse_args()
    pictures = bench_program.bench_pictures(args.pictures)["photo"]
    random.seed(7)
    text_port = free_port(kind=socket.SOCK_DGRAM)
    osc_port = free_port(kind=socket.SOCK_DGRAM)
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([args.demo_media, folder], check=True, capture_output=True)
        for key, name in (("1", "a"), ("2", "b")):
            with open(os.path.join(folder, f"{key}.jpg"), "wb") as f:
                f.write(pictures["1920x1080", name])
        subject = bench_program.Subject(
            "veltrano", f"{args.binary} --listen udp:{text_port} --listen osc-udp:{osc_port}",
            folder)
        subject.start(xscreen.MapWatch())
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ways = {"text": (text_port, {k: k.encode() for k in "12"}),
                "osc": (osc_port, {k: osc.message("/veltrano/cue", ("s", k)) for k in "12"})}
        try:
            time.sleep(3)
            pixel = xscreen.ScreenPixel()
            corner = layout.picture_corner(subject.wid)
            lamp = layout.centre(subject.wid, layout.EXECUTE_LAMP)
            for key in "12":
                subject.send(key.encode())
                time.sleep(0.5)
            figures = {way: [] for way in ways}
            for i in range(2 * args.samples):
                # Two of one way (each picture once), then two of the other.
                way = ("text", "osc")[(i // 2) % 2]
                key, name = ("1", "a") if i % 2 == 0 else ("2", "b")
                port, datagrams = ways[way]
                machine.wait_for(lambda: xscreen.colour_near(pixel.at(*lamp), (255, 255, 255), 40),
                                 2, 0.01)
                start = time.perf_counter()
                sender.sendto(datagrams[key], ("127.0.0.1", port))
                shown = bench_program.until_colour(pixel, corner, bench_program.BLOCKS[name],
                                                   start, 5)
                if shown is None:
                    raise RuntimeError(f"{way}: nothing shown")
                figures[way].append(shown)
                time.sleep(random.uniform(0.15, 0.3))
        finally:
            sender.close()
            subject.stop()
    print("| cue to picture, 1920x1080 photo, seen before | median ms | p90 ms | n |")
    print("|---|---|---|---|")
    for way, values in figures.items():
        p90 = statistics.quantiles(values, n=10)[-1]
        print(f"| {way} | {statistics.median(values):.2f} | {p90:.2f} | {len(values)} |")
    difference = statistics.median(figures["osc"]) - statistics.median(figures["text"])
    print(f"OSC - text, medians: {difference:+.2f} ms")


if __name__ == "__main__":
    main()
