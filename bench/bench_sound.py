"""A sound command's timing, programs side by side in one run, each on a
private sound server of its own (a null sink, as tools/with-test-session's)
so that what one asks of the output does not speed up the other's:

- byte written on the line to the event STARTED, and to ENDED of a 1.0 s
  tone (--notify), which a show controller waits for to go on;
- byte to the first sample heard: recorded from the sink's monitor and
  placed by the server's word on how far ahead the output mixes
  (veltrano_drive.audio.output_latency).

Each figure twice: with nothing else on the output asking for a latency, as
on an exhibit, and beside a recorder that asks for 1 ms, which makes the
output quick for every stream on it (the way the figure used to be taken);
--busy also beside two busy processes. The programs take turns, a command
each, so that a machine that slows down meanwhile weighs on all alike.

  tools/with-test-session python3 bench/bench_sound.py \\
      --program new=build/dev/src/veltrano --program old=OLD_BUILD/src/veltrano \\
      --demo-media build/dev/tools/veltrano-demo-media [--commands 10] [--busy]
"""
import argparse
import contextlib
import os
import statistics
import subprocess
import tempfile
import time

from veltrano_drive import audio, launch, machine, media, osc
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for


class Subject:
    def __init__(self, name, binary, folder):
        self.name = name
        self.server = audio.PrivateSoundServer()
        self.server.start()
        self.events = osc.Listener()
        launch.Paths.binary = os.path.abspath(binary)
        self.program = Program(folder, direct=True, env={"PULSE_SERVER": self.server.address},
                               options=["--notify", f"udp:127.0.0.1:{self.events.port}"])
        if not wait_for(lambda: self.told(0, "ENDED open-vidureri.wav"), 15):
            raise RuntimeError(f"{name} did not play its opening sound: {self.program.stderr()}")

    def told(self, since, line):
        return next((t for t, d in self.events.heard[since:] if d == (line + "\n").encode()), None)

    def command(self, recorder_latency):
        """(STARTED, first sample heard, ENDED) after the byte, in ms."""
        recorder = audio.Recorder(server=self.server, latency_msec=recorder_latency).start()
        before = len(self.events.heard)
        sent = time.perf_counter()
        self.program.send(b"H")
        time.sleep(0.5)
        lead = audio.output_latency(self.server)
        if not wait_for(lambda: self.told(before, "ENDED H.wav"), 5):
            raise RuntimeError(f"{self.name}: no ENDED: {self.program.stderr()}")
        recording = recorder.stop()
        first = next(n for n in range(len(recording)) if abs(recording.samples[n]) >= 300)
        heard = recorder.arrival_of(first) + (0 if recorder_latency else lead)
        return tuple(1000 * (t - sent) for t in (self.told(before, "STARTED H.wav"), heard,
                                                  self.told(before, "ENDED H.wav")))

    def close(self):
        self.program.kill()
        self.events.close()
        self.server.close()


def summary(values):
    values = sorted(values)
    return "%.1f / %.1f" % (statistics.median(values), values[int(0.9 * (len(values) - 1))])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append", required=True, metavar="NAME=BINARY")
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--commands", type=int, default=10)
    parser.add_argument("--busy", action="store_true", help="also beside two busy processes")
    args = parser.parse_args()
    launch.Paths.launcher = os.path.join(os.path.dirname(__file__), "..", "tools", "veltrano-port1")
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([args.demo_media, folder], check=True, capture_output=True)
        media.write_tone(os.path.join(folder, "H.wav"), 440, 1.0)
        names = [p.split("=", 1)[0] for p in args.program]
        subjects = [Subject(*p.split("=", 1), folder) for p in args.program]
        try:
            rows = []
            settings = [("quiet", contextlib.nullcontext)]
            if args.busy:
                settings.append(("beside two busy processes", machine.BusyMachine))
            for setting, around in settings:
                for recorder_latency, how in [(None, "nothing else asks for a latency"),
                                              (1, "a recorder asks for 1 ms")]:
                    figures = {n: [] for n in names}
                    with around():
                        for _ in range(args.commands):
                            for subject in subjects:
                                figures[subject.name].append(subject.command(recorder_latency))
                                time.sleep(0.3)
                    for i, what in enumerate(["STARTED", "first sample heard", "ENDED of 1.0 s"]):
                        rows.append((f"{setting}, {how}: byte to {what}",
                                     {n: summary([f[i] for f in figures[n]]) for n in names}))
        finally:
            for subject in subjects:
                subject.close()
    print(f"\nmedian / p90 ms, n={args.commands} each, side by side in one run")
    print("| figure | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for label, values in rows:
        print(f"| {label} | " + " | ".join(values[n] for n in names) + " |")


if __name__ == "__main__":
    main()
