"""End-to-end tests of clips: a clip standing for a command's absent picture
(--clips), its frames on the screen in turn to its last, which stays, its
end told to a show controller and its name in STATUS; a show's clip in the
kiosk's picture area, edge to edge and at once. test_clips.py --binary B
--demo-media D --launcher L [unittest arguments]. Run under
tools/with-test-session."""
import contextlib
import json
import os
import socket
import subprocess
import time

from veltrano_drive import audio, launch, layout, machine, media, osc, xscreen
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for
from veltrano_drive.network import LineClient, free_port, send_datagram

COUNTING = media.CountClip()


def sanitized_env():
    """GStreamer's libraries leave a block of GLib's constructor to the end:
    only a full stack of each allocation names the constructor that the
    suppression (tests/lsan.supp) knows it by."""
    if not launch.sanitized():
        return None
    return {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0"}


class ClipsTest(ProgramsCase):

    def started(self, folder, options):
        self.events = osc.Listener()
        self.addCleanup(self.events.close)
        self.tcp = free_port()
        program = self.ended_with_case(Program(folder, env=sanitized_env(), options=[
            "--notify", f"udp:127.0.0.1:{self.events.port}", "--listen", f"tcp:{self.tcp}",
            *options]))
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        return program, wid

    def status(self):
        client = LineClient(self.tcp)
        try:
            return json.loads(client.ask(b"STATUS\r\n"))
        finally:
            client.close()

    def told(self, line):
        return next((t for t, d in self.events.heard if d == f"{line}\n".encode()), None)

    def test_a_clip_stands_for_an_absent_picture_only_with_clips(self):
        folder = self.media_folder("stand-in")
        os.remove(os.path.join(folder, "7.jpg"))
        COUNTING.write(os.path.join(folder, "7.mp4"))
        eight = media.file_colour(os.path.join(folder, "8.jpg"))

        # Without --clips the command is what it always was: its picture
        # is missing, and the clip beside it is not looked at.
        program, wid = self.started(folder, [])
        corner = layout.picture_corner(wid)
        # The picture area as it stands once the window has settled (a
        # sanitizer's build paints it well after the window is mapped).
        before = None
        for _ in range(20):
            time.sleep(0.5)
            now, before = before, xscreen.pixel(*corner)
            if now == before:
                break
        program.send(b"7")
        self.assertTrue(wait_for(lambda: "7.jpg" in program.stderr(), 5), program.stderr())
        time.sleep(0.5)
        self.assertTrue(xscreen.colour_near(xscreen.pixel(*corner), before, 3))
        self.assertIsNone(self.told("SHOWN 7.mp4"))
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())

        program, wid = self.started(folder, ["--clips"])
        corner = layout.picture_corner(wid)
        screen = xscreen.ScreenPixel()
        time.sleep(1)  # the clip made ready meanwhile
        # The window's own grey before the clip reads as a frame too: the
        # frames counted from the clip's first.
        sent = time.perf_counter()
        program.send(b"7")
        self.assertTrue(wait_for(lambda: COUNTING.number(screen.at(*corner)) == 0, 3,
                                 interval=0), program.stderr())
        first = time.perf_counter() - sent
        seen = [0]
        playing = None
        deadline = time.perf_counter() + 1.5
        while time.perf_counter() < deadline:
            number = COUNTING.number(screen.at(*corner))
            if number is not None and (not seen or seen[-1] != number):
                seen.append(number)
            if len(seen) == 5 and playing is None:
                playing = self.status().get("clip", "")
        # Every frame in turn to the last, which stays; then the clip has
        # ended, and says so.
        print(f"the stand-in clip's first frame {1000 * first:.1f} ms after its command; "
              f"{len(seen)} frames seen")
        self.assertEqual(seen[-1], COUNTING.frames - 1, seen)
        if not launch.sanitized():
            self.assertEqual(seen, list(range(COUNTING.frames)))
            self.assertLess(first, 0.030)
        self.assertEqual(playing, "7.mp4")
        self.assertTrue(wait_for(lambda: self.told("CLIP-ENDED 7.mp4"), 3), self.events.heard)
        self.assertIsNotNone(self.told("SHOWN 7.mp4"))
        self.assertNotIn("clip", self.status())
        self.assertEqual(COUNTING.number(screen.at(*corner)), COUNTING.frames - 1)
        # A picture that is there is shown as ever.
        program.send(b"8")
        self.assertTrue(wait_for(lambda: xscreen.colour_near(screen.at(*corner), eight, 20), 3),
                        program.stderr())
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())

    def test_a_shows_clip_fills_the_kiosks_picture_area_at_once(self):
        """The kiosk lays its picture area out after the show's clips were
        made ready: they are made again at its size, so that the first
        frame is there as fast as a held picture and fills it."""
        folder = self.media_folder("kiosk")
        COUNTING.write(os.path.join(folder, "count.mp4"))
        with open(os.path.join(folder, "show.toml"), "w") as file:
            file.write('[cue.film]\nclip = "count.mp4"\nloop = true\n'
                       '[cue.still]\npicture = "9.jpg"\n')
        udp = free_port(kind=socket.SOCK_DGRAM)
        program, wid = self.started(folder, ["--show", "show.toml", "--listen", f"udp:{udp}",
                                             "--fullscreen"])
        left, top, width, height = layout.full_screen(layout.PICTURE_AREA, xscreen.screen_size())
        inside = [(left + 3, top + 3), (left + width - 4, top + height - 4),
                  (left + width // 2, top + height // 2)]
        screen = xscreen.ScreenPixel()
        still = media.file_colour(os.path.join(folder, "9.jpg"))
        for case, around in [("quiet", contextlib.nullcontext),
                             ("beside two busy processes", machine.BusyMachine)]:
            with self.subTest(case), around():
                time.sleep(1)  # the clip made ready again meanwhile
                send_datagram(udp, b"still")
                self.assertTrue(wait_for(lambda: xscreen.colour_near(
                    screen.at(*inside[0]), still, 20), 3, interval=0), program.stderr())
                time.sleep(0.3)
                sent = time.perf_counter()
                send_datagram(udp, b"film")
                self.assertTrue(wait_for(lambda: COUNTING.number(screen.at(*inside[0])) == 0, 3,
                                         interval=0), program.stderr())
                first = time.perf_counter() - sent
                numbers = [COUNTING.number(screen.at(x, y)) for x, y in inside]
                # Then it moves on without a stall: its second frame within
                # two frame intervals of its first.
                self.assertTrue(wait_for(lambda: (COUNTING.number(screen.at(*inside[0])) or 0)
                                         >= 1, 3, interval=0))
                second = time.perf_counter() - sent - first
                print(f"{case}: the clip's first frame {1000 * first:.1f} ms after its cue, "
                      f"across the kiosk's picture area {numbers}; its second "
                      f"{1000 * second:.1f} ms after its first")
                # Read at once, the corners may be of the next frame already.
                self.assertTrue(all(n is not None and n <= 2 for n in numbers), numbers)
                if not launch.sanitized():
                    self.assertLess(first, 0.030)
                    self.assertLess(second, 2 / 30)
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())

    def test_the_old_picture_stays_until_the_new_ones_first_frame(self):
        """Still to clip, clip to clip, clip to still and back: the screen,
        read across the picture area faster than the frames come, shows
        the old picture until the new one's first frame, and nothing else
        between (no black, no grey, no frame of the clip before)."""
        folder = self.media_folder("changes")
        first, second = media.BlockClip(size=(640, 360), mark=0), \
            media.BlockClip(size=(640, 360), mark=1)
        first.write(os.path.join(folder, "first.mp4"))
        second.write(os.path.join(folder, "second.mp4"))
        with open(os.path.join(folder, "show.toml"), "w") as file:
            file.write('[cue.first]\nclip = "first.mp4"\nloop = true\n'
                       '[cue.second]\nclip = "second.mp4"\nloop = true\n'
                       '[cue.still]\npicture = "9.jpg"\n')
        udp = free_port(kind=socket.SOCK_DGRAM)
        program, wid = self.started(folder, ["--show", "show.toml", "--listen", f"udp:{udp}"])
        y, xs = media.BlockClip.reading_row(layout.on_screen(wid, layout.PICTURE_AREA))
        screen = xscreen.ScreenPixel()

        def points():
            row = screen.row(xs[0], y, xs[-1] - xs[0] + 1)
            return [row[x - xs[0]] for x in xs]

        time.sleep(1)  # the clips made ready meanwhile
        send_datagram(udp, b"still")
        time.sleep(0.5)
        still = points()

        def seen(now):
            if all(xscreen.colour_near(p, q, 20) for p, q in zip(now, still)):
                return "still"
            reading = media.BlockClip.read(now)
            return None if reading is None else ("first", "second")[reading[0]]

        def change(cue, old, new):
            """What the screen showed from the cue until 0.4 s after it:
            each kind seen in turn, and the new clip's first number."""
            send_datagram(udp, cue)
            kinds, numbers = [], []
            deadline = time.perf_counter() + (1.5 if launch.sanitized() else 0.4)
            while time.perf_counter() < deadline:
                now = points()
                kind = seen(now)
                if not kinds or kinds[-1] != kind:
                    kinds.append(kind)
                if kind == new and kind != "still":
                    numbers.append(media.BlockClip.read(now)[1])
            return kinds, numbers[:1]

        for case, around in [("quiet", contextlib.nullcontext),
                             ("beside two busy processes", machine.BusyMachine)]:
            for cue, old, new in [(b"first", "still", "first"), (b"second", "first", "second"),
                                  (b"still", "second", "still"), (b"second", "still", "second"),
                                  (b"first", "second", "first"), (b"still", "first", "still")]:
                with self.subTest(case=case, change=f"{old} to {new}"), around():
                    time.sleep(0.3)
                    self.assertEqual(seen(points()), old)
                    kinds, numbers = change(cue, old, new)
                    print(f"{case}, {old} to {new}: {kinds}, first frame {numbers}")
                    # The old one was there just before the cue; the new one
                    # may be there by the first read after it.
                    self.assertIn(kinds, ([old, new], [new]))
                    if new != "still":
                        self.assertEqual(numbers, [0])
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())

    def test_a_clips_sound_plays_on_the_chosen_output_at_the_chosen_volume(self):
        """A clip whose sound is a steady tone at half the full scale: on
        the output chosen and nowhere else, at the volume chosen, as the
        program's own sounds are."""
        module = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=second",
                                 "sink_properties=device.description=Second"],
                                capture_output=True, text=True, check=True).stdout.strip()
        self.addCleanup(lambda: subprocess.run(["pactl", "unload-module", module]))
        folder = self.media_folder("output")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y",
                        "-f", "lavfi", "-i", "color=c=gray:s=320x180:r=30:d=2",
                        "-f", "lavfi", "-i", "aevalsrc='0.5*sin(2*PI*440*t)':s=48000:d=2",
                        "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
                        os.path.join(folder, "tone.mp4")], check=True)
        with open(os.path.join(folder, "show.toml"), "w") as file:
            file.write('[cue.film]\nclip = "tone.mp4"\nloop = true\n')
        udp = free_port(kind=socket.SOCK_DGRAM)
        full_scale = 32767 * 0.5
        for volume in (100, 50):
            with self.subTest(volume=volume):
                program, wid = self.started(folder, [
                    "--show", "show.toml", "--listen", f"udp:{udp}", "--sound-output", "second",
                    "--volume", str(volume)])
                self.assertTrue(wait_for(lambda: self.told("ENDED open-vidureri.wav"),
                                         30 if launch.sanitized() else 10))
                time.sleep(1)
                recorders = {sink: audio.Recorder(sink=sink).start()
                             for sink in ("testsink", "second")}
                send_datagram(udp, b"film")
                time.sleep(2)
                heard = {sink: recorder.stop() for sink, recorder in recorders.items()}
                # The last second: the clip's sound well under way.
                end = len(heard["second"]) / audio.RATE
                peak = heard["second"].peak_between(end - 1, end)
                print(f"volume {volume}: the tone's peak {peak / full_scale:.3f} of the file's "
                      f"on the chosen output, "
                      f"{heard['testsink'].peak_between(0, end) / full_scale:.3f} on the other")
                if not launch.sanitized():
                    # A sanitizer's build is slow enough for the sound to break
                    # up, and its pieces to peak higher.
                    self.assertAlmostEqual(peak / full_scale, volume / 100, delta=0.08)
                self.assertGreater(peak, audio.LOUD)
                self.assertLess(heard["testsink"].peak_between(0, end), audio.LOUD)
                xscreen.close_window(wid)
                self.assertEqual(program.wait(10), 0, program.stderr())

    def test_a_broken_or_hostile_clip_is_said_and_the_show_goes_on(self):
        """Each a cue of the show: said in the operator's words (at the
        start, where the show makes its clips ready, and at its cue), and
        the next cue's picture shows as ever."""
        folder = self.media_folder("hostile")
        good = os.path.join(folder, "good.mp4")
        COUNTING.write(good)
        with open(good, "rb") as file:
            whole = file.read()
        with open(os.path.join(folder, "9.jpg"), "rb") as file:
            jpeg = file.read()
        findings = os.path.join(os.path.dirname(__file__), "..", "fuzz", "findings", "clip")
        with open(os.path.join(findings, "headers-that-never-end"), "rb") as file:
            never_settles = file.read()[1:]  # its first byte is the fuzz input's choices
        files = {"cut.mp4": whole[:len(whole) // 2], "empty.mp4": b"",
                 "words.mp4": b"only words\n", "picture.mp4": jpeg,
                 "never.mkv": never_settles}
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as file:
                file.write(data)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=duration=1", "-c:a", "aac", os.path.join(folder, "voice.mp4")],
                       check=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=s=10000x2000:r=1:d=1", "-c:v", "libx264", "-preset",
                        "ultrafast", os.path.join(folder, "wide.mp4")], check=True)
        said = {"missing.mp4": "file not found", "cut.mp4": "not a clip Veltrano can play",
                "empty.mp4": "not a clip Veltrano can play",
                "words.mp4": "not a clip Veltrano can play",
                "picture.mp4": "it is a JPEG picture, not a clip",
                "voice.mp4": "it has no pictures, only sound",
                "wide.mp4": "its pictures are 10000x2000, larger than Veltrano plays",
                "never.mkv": "GStreamer did not find a first frame in it within 5 s"}
        with open(os.path.join(folder, "show.toml"), "w") as file:
            for n, name in enumerate(said):
                file.write(f'[cue.h{n}]\nclip = "{name}"\n')
            file.write('[cue.still]\npicture = "9.jpg"\n[cue.other]\npicture = "8.jpg"\n')
        udp = free_port(kind=socket.SOCK_DGRAM)
        program, wid = self.started(folder, ["--show", "show.toml", "--listen", f"udp:{udp}"])
        corner = layout.picture_corner(wid)
        screen = xscreen.ScreenPixel()
        pictures = [media.file_colour(os.path.join(folder, f"{n}.jpg")) for n in (9, 8)]
        # Made ready at the start: each said by then (the one that never
        # settles after 5 s).
        self.assertTrue(wait_for(lambda: all(f'"{name}"' in program.stderr() for name in said),
                                 20), program.stderr())
        for n, (name, cause) in enumerate(said.items()):
            with self.subTest(name):
                reports = program.stderr().count(cause)
                send_datagram(udp, f"h{n}".encode())
                self.assertTrue(wait_for(lambda: program.stderr().count(cause) > reports, 10),
                                program.stderr())
                line = program.stderr().splitlines()[-1]
                self.assertIn(f'showing clip "{name}"', program.stderr())
                # The show goes on: the next cue's picture, as ever.
                send_datagram(udp, (b"still", b"other")[n % 2])
                self.assertTrue(wait_for(lambda: xscreen.colour_near(
                    screen.at(*corner), pictures[n % 2], 20), 5), line)
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())

    def test_a_clips_sound_is_in_step_with_its_pictures(self):
        """A clip that flashes white on each beep: the flash on the screen
        against the beep on the sink's monitor."""
        folder = self.media_folder("in-step")
        flashes = [0.5, 1.5, 2.5]
        def lit(time):  # geq calls its time T, aevalsrc t
            return "+".join(f"between({time},{t},{t + 0.099})" for t in flashes)
        video, sound = lit("T"), lit("t")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y",
                        "-f", "lavfi", "-i", f"color=c=black:s=640x360:r=30:d=3,"
                                             f"geq=lum='if({video},235,16)':cb=128:cr=128",
                        "-f", "lavfi", "-i", f"aevalsrc='if({sound},0.5*sin(2*PI*1000*t),0)':"
                                             f"s=48000:d=3",
                        "-c:v", "libx264", "-crf", "10", "-pix_fmt", "yuv420p", "-c:a", "aac",
                        os.path.join(folder, "flash.mp4")], check=True)
        with open(os.path.join(folder, "show.toml"), "w") as file:
            file.write('[cue.film]\nclip = "flash.mp4"\n')
        udp = free_port(kind=socket.SOCK_DGRAM)
        program, wid = self.started(folder, ["--show", "show.toml", "--listen", f"udp:{udp}"])
        corner = layout.picture_corner(wid)
        screen = xscreen.ScreenPixel()
        self.assertTrue(wait_for(lambda: self.told("ENDED open-vidureri.wav"), 10))
        for case, around in [("quiet", contextlib.nullcontext),
                             ("beside two busy processes", machine.BusyMachine)]:
            with self.subTest(case), around():
                # A sanitizer's build may still be warming the clip's sound up
                # a second after the start, and then begins it late: the
                # flashes are watched for longer there.
                slow = launch.sanitized()
                time.sleep(3 if slow else 1)
                recorder = audio.Recorder().start()
                send_datagram(udp, b"film")
                lit_at = []
                deadline = time.perf_counter() + (6 if slow else 3.5)
                was_lit = False
                while time.perf_counter() < deadline:
                    now_lit = min(screen.at(*corner)) > 200
                    if now_lit and not was_lit:
                        lit_at.append(time.perf_counter())
                    was_lit = now_lit
                recording = recorder.stop()
                beeps = [start for start, _, _ in recording.sounds()]
                heard = [recorder.arrival_of(int(start * audio.RATE)) for start in beeps]
                offsets = [h - s for h, s in zip(heard, lit_at)]
                print(f"{case}: flashes seen at {[round(t - lit_at[0], 3) for t in lit_at]}, "
                      f"beeps heard {', '.join(f'{1000 * o:+.1f}' for o in offsets)} ms after "
                      f"their flashes")
                if launch.sanitized():
                    # There the clip's sound begins about a second late
                    # (1.05-1.18 s in one CI run), and on a loaded machine
                    # its first beep may fall into the output's warm-up:
                    # the pictures must all come, and the sound with them.
                    self.assertEqual(len(lit_at), 3, (lit_at, beeps))
                    self.assertGreaterEqual(len(beeps), 2, (lit_at, beeps))
                else:
                    self.assertEqual((len(lit_at), len(beeps)), (3, 3), (lit_at, beeps))
                if not launch.sanitized():
                    # A sanitizer's build is too slow for a figure in ms.
                    for offset in offsets:
                        self.assertLess(abs(offset), 0.020)
        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())


if __name__ == "__main__":
    launch.run_tests()
