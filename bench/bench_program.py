"""Measures the built program from outside, on the X screen and the sound
server of tools/with-test-session:

- launch to window mapped;
- byte written on the line to the new picture's pixels on the screen, for
  1920x1080 and 4000x3000 JPEGs, against the floor: decoding the same file at
  the picture area's size alone (bench_decode);
- CPU while waiting, resident memory after 1,000 commands;
- byte written to the first sample of the sound on the sink's monitor.

  tools/with-test-session python3 bench/bench_program.py \\
      --binary build/dev/src/veltrano --demo-media build/dev/tools/veltrano-demo-media \\
      --launcher tools/veltrano-port1 --bench-decode build/dev/bench/bench_decode
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402


def summary(values):
    values = sorted(values)
    return statistics.median(values), values[int(0.9 * (len(values) - 1))]


def launch_to_map(folder, runs=5):
    times = []
    for _ in range(runs):
        program = harness.Program(folder)
        wid = harness.wait_for(lambda: harness.find_windows("^" + harness.CAPTION + "$"), 10, 0.002)
        times.append((time.monotonic() - program.started) * 1000)
        harness.close_window(wid[0])
        program.wait(5)
        program.kill()
    return times


def picture_latency(program, wid, folder, samples):
    pixel = harness.ScreenPixel()
    px, py = harness.picture_corner(wid)
    colours = {key: harness.file_colour(os.path.join(folder, f"{key}.jpg")) for key in "12"}
    latencies = []
    for i in range(samples):
        key = "12"[i % 2]
        start = time.perf_counter()
        program.send(key.encode())
        while not harness.colour_near(pixel.at(px, py), colours[key], 20):
            if time.perf_counter() - start > 3:
                raise RuntimeError(f"{key}.jpg never appeared")
        latencies.append((time.perf_counter() - start) * 1000)
        time.sleep(random.uniform(0.15, 0.3))
    return latencies


def decode_floor(bench_decode, folder):
    out = subprocess.run([bench_decode, os.path.join(folder, "1.jpg"), "40"], capture_output=True,
                         text=True, check=True).stdout.split()
    return float(out[0]), float(out[1])


def process_seconds(pid):
    return harness.process_cpu_seconds(pid)


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


class TimedRecorder(harness.Recorder):
    """A recorder that notes when each piece of the recording arrived."""

    def _read(self):
        self.arrivals = []
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            self.data += chunk
            self.arrivals.append((time.perf_counter(), len(self.data) // 2))


def sound_latency(program, runs):
    latencies = []
    for i in range(runs):
        recorder = TimedRecorder()
        recorder.proc = subprocess.Popen(
            ["parec", "-d", "testsink.monitor", "--format=s16le", "--rate=44100", "--channels=1",
             "--latency-msec=1", "--raw"], stdout=subprocess.PIPE)
        recorder.data = bytearray()
        recorder._reader = threading.Thread(target=recorder._read, daemon=True)
        recorder._reader.start()
        harness.wait_for(lambda: len(recorder.data) > 0, 10)
        recorder.wait_for_silence()
        sent_at = len(recorder.data) // 2
        sent = time.perf_counter()
        program.send(b"GHIJKLMNOP"[i % 10:i % 10 + 1])
        time.sleep(0.8)
        recorder.offset = 0
        samples = recorder.stop()
        first = next(n for n, s in enumerate(samples) if n >= sent_at and abs(s) >= 300)
        # When that sample reached the recorder: the arrival of its piece,
        # less the samples after it in that piece.
        arrived, count = next((t, c) for t, c in recorder.arrivals if c > first)
        heard = arrived - (count - 1 - first) / 44100
        latencies.append((heard - sent) * 1000)
        time.sleep(0.3)
    return latencies


def main():
    parser = argparse.ArgumentParser()
    for name in ("--binary", "--demo-media", "--launcher", "--bench-decode"):
        parser.add_argument(name, required=True)
    parser.add_argument("--samples", type=int, default=40)
    parser.add_argument("--parts", default="launch,pictures,idle,sound,memory",
                        help="which measurements, comma-separated")
    args = parser.parse_args()
    harness.Paths.binary = os.path.abspath(args.binary)
    harness.Paths.demo_media = os.path.abspath(args.demo_media)
    harness.Paths.launcher = os.path.abspath(args.launcher)
    random.seed(5)
    print(f"cores: {os.cpu_count()}")

    with tempfile.TemporaryDirectory() as hd, tempfile.TemporaryDirectory() as big:
        subprocess.run([args.demo_media, hd], check=True, capture_output=True)
        subprocess.run([args.demo_media, big, "4000x3000"], check=True, capture_output=True)

        parts = args.parts.split(",")
        if "launch" in parts:
            median, p90 = summary(launch_to_map(hd))
            print(f"launch to window mapped: median {median:.0f} ms, p90 {p90:.0f} ms (5 starts)")

        for label, folder in (("1920x1080", hd), ("4000x3000", big)):
            if label == "4000x3000" and "pictures" not in parts:
                continue
            program = harness.Program(folder)
            wid = program.window()
            time.sleep(1.5)
            if "pictures" in parts:
                latencies = picture_latency(program, wid, folder, args.samples)
                floor = decode_floor(args.bench_decode, folder)
                median, p90 = summary(latencies)
                print(f"{label}: byte -> picture on screen median {median:.1f} ms, p90 {p90:.1f} ms; "
                      f"decode floor median {floor[0]:.1f} ms, p90 {floor[1]:.1f} ms; "
                      f"median latency / floor {median / floor[0]:.2f}, "
                      f"latency - floor {median - floor[0]:.1f} ms")
            if label == "1920x1080":
                pid = program.pid()
            if label == "1920x1080" and "idle" in parts:
                time.sleep(1)
                before = process_seconds(pid)
                time.sleep(30)
                print(f"idle for 30 s: {100 * (process_seconds(pid) - before) / 30:.2f} % of one core")
            if label == "1920x1080" and "sound" in parts:
                latencies = sound_latency(program, 20)
                median, p90 = summary(latencies)
                print(f"byte -> first sound sample on the monitor: median {median:.1f} ms, p90 {p90:.1f} ms")
            if label == "1920x1080" and "memory" in parts:
                keys = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                for i in range(1000):
                    program.send(bytes([keys[i % len(keys)]]))
                    time.sleep(0.025)
                time.sleep(2)
                print(f"resident memory after 1,000 commands: {resident_kib(pid) / 1024:.1f} MiB")
            harness.close_window(wid)
            program.wait(5)
            program.kill()


if __name__ == "__main__":
    main()
