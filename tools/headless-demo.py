"""Shows the program working on a machine without a screen: runs it on a
private X screen with a virtual serial line (under tools/with-test-session),
sends a few commands and saves a screenshot after each.

  headless-demo.py --binary B --demo-media FOLDER --launcher L --out FOLDER"""
import argparse
import os
import sys
import time

# The same driver the end-to-end tests use (on PYTHONPATH in the test session).
from veltrano_drive import launch, xscreen

STEPS = [(b"", "start: the design picture"), (b"7", "7 shows 7.jpg"), (b"e", "e shows C.jpg"),
         (b"F", "F shows D.jpg"), (b"g", "g plays G.wav"), (b"AB", "AB is only echoed"),
         (b"0", "0 shows 0.jpg")]


def main():
    parser = argparse.ArgumentParser()
    for name in ("--binary", "--demo-media", "--launcher", "--out"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    launch.Paths.binary = os.path.abspath(args.binary)
    launch.Paths.launcher = os.path.abspath(args.launcher)
    os.makedirs(args.out, exist_ok=True)

    program = launch.Program(os.path.abspath(args.demo_media))
    try:
        wid = program.window()
        if wid is None:
            print("the window did not appear:", program.stderr())
            return 1
        time.sleep(1)
        for number, (sent, what) in enumerate(STEPS):
            if sent:
                program.send(sent)
            time.sleep(0.8)
            path = os.path.join(args.out, f"{number:02d}-{what.split(':')[0].split()[0]}.png")
            xscreen.screenshot(path)
            print(f"  {what:28} -> {path}")
        xscreen.close_window(wid)
        program.wait(5)
    finally:
        program.kill()
    print(f"screenshots are in {os.path.abspath(args.out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
