"""End-to-end tests of a show file: cues by the serial line, a key, UDP and OSC,
their pictures on the screen and sounds on the null sink's monitor, a
sequence's times, the idle return and an interrupt: test_show.py --binary B
--demo-media D --launcher L [unittest arguments]. Run under
tools/with-test-session."""
import contextlib
import os
import re
import shutil
import socket
import subprocess
import time

from veltrano_drive import audio, launch, layout, machine, media, osc, pages, xscreen
from veltrano_drive.audio import Recorder
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for
from veltrano_drive.network import free_port, send_datagram

SHOW = """# the whale room, as a technician writes it
idle = {idle}

[attract]
picture = "A.jpg"

[cue.1]                   # a button on the serial line
picture = "4.jpg"
sound = "H.wav"
then = "attract"          # when the narration ends

[cue.tour]                # a word over UDP
then = "stay"
steps = [
  {{ picture = "5.jpg", seconds = 0.4 }},
  {{ picture = "6.jpg", seconds = 0.4 }},
  {{ picture = "7.jpg" }},
]

[cue.long]
picture = "8.jpg"
sound = "L.wav"
idle = 0                  # stays until the next cue

[cue.still]
picture = "9.jpg"
"""


def check_env():
    """The check's environment: no display, as it needs none. A clip's
    check starts GStreamer, whose libraries leave a block of GLib's
    constructor to the end: under a sanitizer, only a full stack of each
    allocation names the constructor the suppression (tests/lsan.supp)
    knows it by."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    if launch.sanitized():
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0"
    return env


class ShowTest(ProgramsCase):

    def started(self, idle=0):
        folder = self.media_folder("show")
        media.write_tone(os.path.join(folder, "H.wav"), 440, 1.0)
        media.write_tone(os.path.join(folder, "L.wav"), 660, 4.0)
        with open(os.path.join(folder, "show.toml"), "w") as file:
            file.write(SHOW.format(idle=idle))
        self.events = osc.Listener()
        self.addCleanup(self.events.close)
        self.udp = free_port(kind=socket.SOCK_DGRAM)
        self.osc = free_port(kind=socket.SOCK_DGRAM)
        program = self.ended_with_case(Program(folder, options=[
            "--show", "show.toml", "--listen", f"udp:{self.udp}", "--listen", f"osc-udp:{self.osc}",
            "--notify", f"udp:127.0.0.1:{self.events.port}", "--keys"]))
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        self.corner = layout.picture_corner(wid)
        # The window active, as after a visitor's first touch of it.
        layout.click(wid, layout.PICTURE_AREA)
        # Looks at the screen as fast as the X server answers; the pictures'
        # colours read before, as reading one takes a process.
        self.screen = xscreen.ScreenPixel()
        self.colours = {key: media.file_colour(os.path.join(folder, f"{key}.jpg"))
                        for key in "A456789"}
        # Each picture this show cues is told from the others by its colour.
        self.assertEqual(len(set(self.colours.values())), len(self.colours), self.colours)
        self.screen = xscreen.ScreenPixel()
        self.assertTrue(self.shows("A", 5), program.stderr())
        return program, wid

    def on_screen(self, key):
        return xscreen.colour_near(self.screen.at(*self.corner), self.colours[key], 20)

    def shows(self, key, timeout=3):
        return wait_for(lambda: self.on_screen(key), timeout, interval=0.002)

    def told(self, since, line):
        return next((t for t, d in self.events.heard[since:] if d == f"{line}\n".encode()), None)

    def test_a_cue_shows_its_picture_and_plays_its_sound_at_once(self):
        program, wid = self.started()
        self.assertTrue(wait_for(lambda: self.told(0, "ENDED open-vidureri.wav"), 10))
        for case, around in [("quiet", contextlib.nullcontext),
                             ("beside two busy processes", machine.BusyMachine)]:
            with self.subTest(case), around():
                recorder = Recorder(latency_msec=None).start()
                before = len(self.events.heard)
                sent = time.perf_counter()
                program.send(b"1")
                self.assertTrue(self.shows("4"), program.stderr())
                seen = time.perf_counter() - sent
                time.sleep(0.5)
                lead = audio.output_latency()
                # When the narration ends the show goes back to its attract.
                self.assertTrue(wait_for(lambda: self.told(before, "ENDED H.wav"), 3))
                self.assertTrue(self.shows("A"), program.stderr())
                recording = recorder.stop()
                sounds = recording.sounds()
                self.assertEqual(len(sounds), 1, sounds)
                start, length, hz = sounds[0]
                self.assertAlmostEqual(length, 1.0, delta=0.03)
                self.assertAlmostEqual(hz, 440, delta=9)
                heard = recorder.arrival_of(int(start * audio.RATE)) + lead - sent
                states = [d for _, d in self.events.heard[before:] if d.startswith(b"STATE")]
                painted = self.told(before, "SHOWN 4.jpg") - sent
                print(f"{case}: picture painted {1000 * painted:.1f} ms, "
                      f"on the screen {1000 * seen:.1f} ms after the byte, "
                      f"first sample heard {1000 * heard:.1f} ms after it")
                self.assertLess(seen, 0.030)
                self.assertLess(heard, 0.030)
                self.assertEqual(states, [b"STATE cue 1\n", b"STATE attract\n"])
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())

    def test_a_sequence_keeps_its_times_and_a_cue_interrupts_it(self):
        program, wid = self.started()
        for case, around in [("quiet", contextlib.nullcontext),
                             ("beside two busy processes", machine.BusyMachine)]:
            with self.subTest(case), around():
                before = len(self.events.heard)
                send_datagram(self.udp, b"tour")
                # The screen sampled as fast as it can be: when each
                # picture of the sequence is first seen.
                seen = {}
                deadline = time.perf_counter() + 3
                while len(seen) < 3 and time.perf_counter() < deadline:
                    for key in "567":
                        if key not in seen and self.on_screen(key):
                            seen[key] = time.perf_counter()
                self.assertEqual(sorted(seen), ["5", "6", "7"], program.stderr())
                # The last event may be on its way still when its picture is
                # seen: the listener's thread takes it beside the sampling.
                def told_each():
                    return [self.told(before, f"SHOWN {k}.jpg") for k in "567"]
                wait_for(lambda: None not in told_each(), 2)
                shown = told_each()
                self.assertNotIn(None, shown, self.events.heard[before:])
                # Told as each is painted; the screen's samples lag by as
                # long as a look at the screen takes.
                gaps = [shown[1] - shown[0], shown[2] - shown[1]]
                looks = [seen["6"] - seen["5"], seen["7"] - seen["6"]]
                print(f"{case}: the sequence's pictures painted "
                      f"{', '.join(f'{1000 * g:.1f}' for g in gaps)} ms apart, seen "
                      f"{', '.join(f'{1000 * g:.1f}' for g in looks)} ms apart (0.4 s each)")
                for gap in gaps:
                    self.assertAlmostEqual(gap, 0.4, delta=0.020)
                # "stay": the last picture stays.
                time.sleep(0.6)
                self.assertTrue(self.on_screen("7"))

                # A cue by OSC interrupts a piece with its sound: the sound
                # is cut off, the new picture shows at once.
                before = len(self.events.heard)
                send_datagram(self.udp, b"long")
                self.assertTrue(self.shows("8"), program.stderr())
                self.assertTrue(wait_for(lambda: self.told(before, "STARTED L.wav"), 3))
                send_datagram(self.osc, osc.message("/veltrano/cue/still"))
                self.assertTrue(self.shows("9"), program.stderr())
                self.assertTrue(wait_for(lambda: self.told(before, "STOPPED L.wav"), 3),
                                self.events.heard[before:])
                # A key of a keypad is a cue as the line's character is.
                subprocess.run(["xdotool", "key", "1"], check=True)
                self.assertTrue(self.shows("4"), program.stderr())
                self.assertTrue(wait_for(lambda: self.told(before, "STATE cue 1"), 3))
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())

    def test_the_show_goes_back_to_its_attract_when_nobody_comes(self):
        program, wid = self.started(idle=1.5)
        for case, around in [("quiet", contextlib.nullcontext),
                             ("beside two busy processes", machine.BusyMachine)]:
            with self.subTest(case), around():
                send_datagram(self.udp, b"still")
                self.assertTrue(self.shows("9"), program.stderr())
                cued = time.perf_counter()
                # A cue again keeps it there: the idle time counts anew.
                time.sleep(1.0)
                send_datagram(self.udp, b"still")
                again = time.perf_counter()
                before = len(self.events.heard)
                self.assertTrue(self.shows("A", 4), program.stderr())
                self.assertTrue(wait_for(lambda: self.told(before, "SHOWN A.jpg"), 1))
                back = self.told(before, "SHOWN A.jpg") - again
                print(f"{case}: back at the attract {1000 * back:.0f} ms after the last cue "
                      f"(idle 1.5 s; the first cue {1000 * (time.perf_counter() - cued):.0f} "
                      "ms before)")
                self.assertAlmostEqual(back, 1.5, delta=0.1)
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())

    def test_a_show_that_cannot_be_read_ends_with_its_place(self):
        folder = self.media_folder("wrong")
        with open(os.path.join(folder, "show.toml"), "w") as file:
            file.write('[cue.1]\npicture = "3.jpg"\nseconds = -1\n')
        program = self.ended_with_case(Program(folder, options=["--show", "show.toml"]))
        self.assertEqual(program.wait(10), 2)
        self.assertIn("show.toml:3:11: seconds must be seconds above 0", program.stderr())
        self.assertIn("; e.g. seconds = 5", program.stderr())

    def test_check_says_what_a_visitor_would_meet_before_the_doors_open(self):
        folder = self.media_folder("check")
        with open(os.path.join(folder, "A.jpg"), "rb") as file:
            photo = file.read()
        frame = photo.index(b"\xff\xc0")
        # EXIF's orientation 6, after the JFIF segment: stored on its side.
        exif = (b"\xff\xe1\x00\x22Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08\x00\x01"
                b"\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00")
        after_jfif = 4 + int.from_bytes(photo[4:6], "big")
        files = {
            "broken.jpg": b"a letter, not a picture",
            # Its frame header says 60000 x 60000 pixels.
            "huge.jpg": photo[:frame + 5] + b"\xea\x60\xea\x60" + photo[frame + 9:],
            "turned.jpg": photo[:after_jfif] + exif + photo[after_jfif:],
            "talk.wav": bytes.fromhex("4f67675300020000000000000000b4d4d90200000000840d3827011e01"
                                      "766f726269730000000001401f00000000000070620000000000009901"),
        }
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as file:
                file.write(data)
        media.CountClip().write(os.path.join(folder, "film.mp4"))
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=s=640x360:r=25:d=1", "-c:v", "libx265", "-x265-params",
                        "log-level=error", os.path.join(folder, "hevc.mkv")], check=True)
        shows = {
            "wrong.toml": "built-in-cues = false\n[attract]\npicture = \"A.jpg\"\n"
                          "[cue.b]\npicture = \"broken.jpg\"\n[cue.h]\npicture = \"huge.jpg\"\n"
                          "[cue.m]\npicture = \"missing.jpg\"\n[cue.t]\npicture = \"turned.jpg\"\n"
                          "[cue.o]\nsound = \"talk.wav\"\nthen = \"finale\"\n"
                          "[cue.f]\nclip = \"film.mp4\"\n[cue.e]\nclip = \"hevc.mkv\"\n",
            "good.toml": "[attract]\npicture = \"A.jpg\"\n[cue.t]\npicture = \"turned.jpg\"\n",
        }
        for name, text in shows.items():
            with open(os.path.join(folder, name), "w") as file:
                file.write(text)
        # This machine's HEVC decoders out of GStreamer's choosing, as on a
        # machine without them.
        env = check_env()
        env["GST_PLUGIN_FEATURE_RANK"] = "avdec_h265:NONE,libde265dec:NONE"

        def check(show):
            return subprocess.run([launch.Paths.binary, "--check", "--show", show], cwd=folder,
                                  env=env, capture_output=True, text=True, timeout=60)

        wrong = check("wrong.toml")
        self.assertEqual(wrong.returncode, 1, wrong.stderr)
        rows = {tuple(line.split()[:3]): line for line in wrong.stdout.splitlines()
                if len(line.split()) > 3}
        for row, says in [(("b", "broken.jpg", "WRONG"), "not a picture Veltrano can read"),
                          (("h", "huge.jpg", "WRONG"), "too large to show: 60000 x 60000"),
                          (("m", "missing.jpg", "WRONG"), "file not found"),
                          (("t", "turned.jpg", "note"), "shown upright"),
                          (("o", "talk.wav", "WRONG"), "an Ogg file"),
                          (("o", "line", "14"), "names no cue of the show"),
                          (("f", "film.mp4", "note"), "a clip: Quicktime, H.264"),
                          (("f", "film.mp4", "note"), "640x360 at 30 frames a second, 1.0 s"),
                          (("f", "film.mp4", "note"), "a Raspberry Pi 4 decodes it in hardware"),
                          (("e", "hevc.mkv", "WRONG"), "this machine cannot decode it: "
                                                       "GStreamer has no H.265")]:
            with self.subTest(row=row):
                self.assertIn(row, rows, wrong.stdout)
                self.assertIn(says, rows[row])
        self.assertIn("6 WRONG: a visitor would meet them", wrong.stdout)

        good = check("good.toml")
        self.assertEqual(good.returncode, 0, good.stdout + good.stderr)
        self.assertIn("All is well: nothing a visitor would meet is wrong", good.stdout)

    def test_a_clip_shows_at_once_and_loops_with_every_frame_in_turn(self):
        folder = self.media_folder("clips")
        counting = media.CountClip()
        counting.write(os.path.join(folder, "count.mp4"))
        with open(os.path.join(folder, "show.toml"), "w") as file:
            file.write('[cue.film]\nclip = "count.mp4"\nloop = true\n'
                       '[cue.still]\npicture = "9.jpg"\n')
        udp = free_port(kind=socket.SOCK_DGRAM)
        env = None
        if launch.sanitized():
            # GStreamer's libraries leave a block of GLib's constructor to
            # the end: only a full stack of each allocation names the
            # constructor that the suppression (tests/lsan.supp) knows it by.
            env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0"}
        program = self.ended_with_case(Program(folder, env=env, options=[
            "--show", "show.toml", "--listen", f"udp:{udp}"]))
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        corner = layout.picture_corner(wid)
        screen = xscreen.ScreenPixel()
        still = media.file_colour(os.path.join(folder, "9.jpg"))

        def frame_number():
            return counting.number(screen.at(*corner))

        for case, around in [("quiet", contextlib.nullcontext),
                             ("beside two busy processes", machine.BusyMachine)]:
            with self.subTest(case), around():
                time.sleep(1)  # the clip made ready meanwhile
                sent = time.perf_counter()
                send_datagram(udp, b"still")
                self.assertTrue(wait_for(lambda: xscreen.colour_near(screen.at(*corner), still, 20),
                                         3, interval=0), program.stderr())
                held = time.perf_counter() - sent
                time.sleep(0.3)
                sent = time.perf_counter()
                send_datagram(udp, b"film")
                self.assertTrue(wait_for(lambda: frame_number() == 0, 3, interval=0),
                                program.stderr())
                first = time.perf_counter() - sent
                # The screen looked at far faster than 30 frames a second,
                # over three loops: each frame seen follows the one before.
                seen = []
                deadline = time.perf_counter() + 3.2
                while time.perf_counter() < deadline:
                    number = frame_number()
                    if number is not None and (not seen or seen[-1] != number):
                        seen.append(number)
                steps = [(b - a) % 30 for a, b in zip(seen, seen[1:])]
                print(f"{case}: a held picture {1000 * held:.1f} ms after its cue, the clip's "
                      f"first frame {1000 * first:.1f} ms after its; {len(seen)} frames seen "
                      f"in 3.2 s, steps {sorted(set(steps))}")
                if launch.sanitized():
                    # A sanitizer's build decodes and paints several times
                    # slower: a turn that falls behind is cut short at the
                    # next one's first frame, and a loaded machine shows
                    # the frames late. What holds there too: within a turn
                    # the frames only go on, and the clip goes back only to
                    # its start, where it loops.
                    backs = [b for a, b in zip(seen, seen[1:]) if b < a]
                    self.assertTrue(backs and all(b <= 2 for b in backs), seen)
                    self.assertGreaterEqual(len(seen), 45)
                else:
                    self.assertEqual(set(steps), {1}, seen)
                    self.assertGreaterEqual(len(seen), 90)
                    self.assertLess(first, 0.030)
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())

    def test_the_handbooks_example_runs_as_it_stands(self):
        section = pages.part("handbook.md", "## Your own show")
        blocks = re.findall(r"```toml\n(.*?)```", section[:section.index("\n## ")], re.S)
        self.assertEqual(len(blocks), 4, "the whale room, its tour, its clips and its fades")
        demo = self.media_folder("demo")
        folder = os.path.join(self.folder, "whale room")
        os.mkdir(folder)
        os.chmod(folder, 0o755)
        # The files the examples name, made of the demo's, each picture of
        # its own colour.
        pictures = iter("A0123456789")
        sounds = iter("GHIJKLMN")
        for name in sorted(set(re.findall(r'"([\w-]+\.(?:jpg|wav))"', "".join(blocks)))):
            source = f"{next(pictures)}.jpg" if name.endswith(".jpg") else f"{next(sounds)}.wav"
            shutil.copy(os.path.join(demo, source), os.path.join(folder, name))
        for name in set(re.findall(r'"([\w-]+\.mp4)"', "".join(blocks))):
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=640x360:rate=30:duration=1", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p", os.path.join(folder, name)], check=True)
        shutil.copy(os.path.join(demo, "open-vidureri.wav"), folder)
        env = check_env()
        for case, text in [("the whale room", blocks[0]), ("with its tour", blocks[0] + blocks[1]),
                           ("clips", blocks[2]), ("fades", blocks[3])]:
            with self.subTest(case):
                with open(os.path.join(folder, "show.toml"), "w") as file:
                    file.write(text)
                check = subprocess.run([launch.Paths.binary, "--check", "--show", "show.toml"],
                                       cwd=folder, env=env, capture_output=True, text=True,
                                       timeout=60)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        # And it runs: the attract, then button 1's picture.
        with open(os.path.join(folder, "show.toml"), "w") as file:
            file.write(blocks[0])
        events = osc.Listener()
        self.addCleanup(events.close)
        program = self.ended_with_case(Program(folder, options=[
            "--show", "show.toml", "--notify", f"udp:127.0.0.1:{events.port}"]))
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        corner = layout.picture_corner(wid)
        screen = xscreen.ScreenPixel()

        def shows(name):
            colour = media.file_colour(os.path.join(folder, name))
            return wait_for(lambda: xscreen.colour_near(screen.at(*corner), colour, 20), 5)

        self.assertTrue(shows("attract.jpg"), program.stderr())
        program.send(b"1")
        self.assertTrue(shows("whale.jpg"), program.stderr())
        self.assertTrue(wait_for(lambda: (b"STATE cue 1\n" in [d for _, d in events.heard]), 3))
        self.assertEqual(program.stderr().strip(), "", "nothing to report")
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())


if __name__ == "__main__":
    launch.run_tests()
