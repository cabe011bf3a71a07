"""The first cue after 10 s of silence, with and without --keep-sound-awake,
against a private sound server that puts its output to sleep after 1 s:
the sink's state before each cue, and the byte written to the first sample
on the sink's monitor. Run under tools/with-test-session:

  tools/with-test-session python3 bench/bench_cue.py \\
      --binary build/dev/src/veltrano --demo-media build/dev/tools/veltrano-demo-media [--cues 5]

A null sink wakes at once: the figures show the sink kept awake, not what an
HDMI or USB device loses when it wakes. The recorder, started just before
each cue, wakes the sink too.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

from veltrano_drive import audio, launch
from veltrano_drive.launch import Program


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--demo-media", required=True)
    parser.add_argument("--cues", type=int, default=5)
    args = parser.parse_args()
    launch.Paths.binary = os.path.abspath(args.binary)
    server = audio.PrivateSoundServer(suspend_after=1)
    server.start()
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([args.demo_media, folder], check=True, capture_output=True)
        try:
            for options in ([], ["--keep-sound-awake"]):
                program = Program(folder, direct=True, env={"PULSE_SERVER": server.address},
                                  options=options)
                time.sleep(3)
                figures, states = [], []
                for i in range(args.cues):
                    time.sleep(10)
                    states.append(server.sink_state())
                    recorder = audio.Recorder(server=server, latency_msec=1).start()
                    sent_at = recorder.position()
                    sent = time.perf_counter()
                    program.send(b"GHIJKLMNOP"[i % 10:i % 10 + 1])
                    time.sleep(0.8)
                    recording = recorder.stop()
                    first = next(n for n in range(sent_at, len(recording))
                                 if abs(recording.samples[n]) >= 300)
                    figures.append((recorder.arrival_of(first) - sent) * 1000)
                print(" ".join(options) or "(default)", "- sink before each cue:", states,
                      "- byte to first sample: median %.1f ms, max %.1f ms"
                      % (statistics.median(figures), max(figures)))
                program.kill()
        finally:
            server.close()


if __name__ == "__main__":
    main()
