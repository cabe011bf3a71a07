"""End-to-end tests of the exhibit's day: opening hours with the program's
wall clock moved by libfaketime (on X11 and in sway), the sound output chosen
among two of a private sound server's sinks, and the volume of the program's
own streams, recorded: test_exhibitday.py --binary B --demo-media D
--launcher L --sound-probe P [unittest arguments]. Run under
tools/with-test-session."""
import datetime
import json
import os
import re
import subprocess
import sys
import time
import zoneinfo

from veltrano_drive import audio, launch, layout, media, pages, prometheus, wayland, xscreen
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.faketime import FakeClock, library
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for
from veltrano_drive.network import LineClient, free_port

BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
HOURS = "Mon-Fri 09:00-18:00"
# A Tuesday at noon, five seconds before closing, and the Wednesday two
# seconds before opening.
TUESDAY_NOON = datetime.datetime(2026, 12, 15, 12, 0, 0)
BEFORE_CLOSING = datetime.datetime(2026, 12, 15, 17, 59, 55)
BEFORE_OPENING = datetime.datetime(2026, 12, 16, 8, 59, 58)


class HoursCase(ProgramsCase):

    def setUp(self):
        super().setUp()
        if not library():
            self.skipTest("libfaketime is not installed (Debian's faketime)")
        self.clock = FakeClock(BERLIN)
        self.addCleanup(self.clock.close)
        # Open while the program starts, however long that takes.
        self.clock.set(TUESDAY_NOON)

    def near_closing(self):
        """The program's clock set to five seconds before closing."""
        self.clock.set(BEFORE_CLOSING)
        self.closing_at = time.monotonic() + 5

    def cue(self, text):
        """The answer to a line over TCP."""
        client = LineClient(self.tcp)
        try:
            return client.ask(text.encode())
        finally:
            client.close()

    def status(self):
        return json.loads(self.cue("STATUS"))


class XHoursTest(HoursCase):
    """Xvfb has no DPMS (nor has Xorg's dummy driver): the screen saver forced
    on is the sleep seen here; what DPMS is asked is tst_screensleep's."""

    def test_asleep_at_closing_awake_at_opening(self):
        folder = self.media_folder("show")
        self.tcp = free_port()
        metrics_port = free_port()
        program = self.ended_with_case(Program(
            folder, direct=True, env=self.clock.env(),
            options=["--hours", HOURS, "--listen", f"tcp:{self.tcp}", "--metrics",
                     str(metrics_port)]))
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        saver = xscreen.CursorAndSaver()
        self.addCleanup(saver.close)
        x, y = layout.picture_corner(wid)

        def shows(name):
            colour = media.file_colour(os.path.join(folder, name))
            return wait_for(lambda: xscreen.colour_near(xscreen.pixel(x, y), colour, 20), 3)

        # Open: a cue is carried out as always.
        self.assertTrue(wait_for(lambda: self.status()["open"], 3), program.stderr())
        self.near_closing()
        program.send(b"7")
        self.assertTrue(shows("7.jpg"), program.stderr())
        self.assertNotEqual(saver.saver_state(), xscreen.SCREEN_SAVER_ON)

        # 18:00: closed within a second of it (and the time to ask), the
        # screen asleep and black.
        self.assertTrue(wait_for(lambda: not self.status()["open"], 8, 0.05), program.stderr())
        late = time.monotonic() - self.closing_at
        print(f"\nclosed {late:.2f} s after 18:00", file=sys.stderr)
        self.assertLess(late, 1.5)
        self.assertEqual(self.status()["opens_at"], "2026-12-16T08:00:00Z")
        self.assertIsNone(self.status()["closes_at"])
        self.assertTrue(wait_for(lambda: saver.saver_state() == xscreen.SCREEN_SAVER_ON, 2))
        self.assertTrue(wait_for(lambda: xscreen.pixel(x, y) == (0, 0, 0), 2),
                        xscreen.pixel(x, y))

        # Cues while closed: answered, echoed, counted, and nothing shown.
        self.assertEqual(self.cue("8"), "ERR closed until Wed 09:00")
        program.send(b"9")
        _, _, text = prometheus.scrape(metrics_port)
        self.assertTrue(wait_for(lambda: re.search(
            r'^veltrano_commands_total\{source="serial",kind="closed"\} 1$',
            prometheus.scrape(metrics_port)[2], re.M), 3), text)
        text = prometheus.scrape(metrics_port)[2]
        self.assertRegex(text, r'(?m)^veltrano_commands_total\{source="tcp",kind="closed"\} 1$')
        self.assertRegex(text, r"(?m)^veltrano_open 0$")
        self.assertEqual(self.status()["last_command"]["text"], "7")

        # The clock set forward to a minute before opening by hand: it wakes
        # at 09:00, showing what it showed before, and the next cue works.
        self.clock.set(BEFORE_OPENING)
        opening_at = time.monotonic() + 2
        self.assertTrue(wait_for(lambda: self.status()["open"], 6, 0.05), program.stderr())
        late = time.monotonic() - opening_at
        print(f"open {late:.2f} s after 09:00", file=sys.stderr)
        self.assertLess(late, 1.5)
        self.assertEqual(self.status()["closes_at"], "2026-12-16T17:00:00Z")
        self.assertTrue(wait_for(lambda: saver.saver_state() != xscreen.SCREEN_SAVER_ON, 2))
        self.assertTrue(shows("7.jpg"), xscreen.pixel(x, y))
        self.assertRegex(prometheus.scrape(metrics_port)[2], r"(?m)^veltrano_open 1$")
        self.assertEqual(self.cue("8"), "OK 8")
        self.assertTrue(shows("8.jpg"), program.stderr())

        xscreen.close_window(wid)
        self.assertEqual(program.wait(10), 0, program.stderr())
        # Qt's serial port warns of its lock file, made at the real time,
        # as of one from the future: as it does after a clock set back by hand.
        self.assertEqual([line for line in program.stderr().splitlines()
                          if "has a modification time in the future" not in line], [])


class WaylandHoursTest(HoursCase):
    """In sway (headless): the output power protocol asked to switch the
    output off at closing and on at opening. sway 1.7's headless backend
    cannot switch an output off (its own `output HEADLESS-1 dpms off` fails
    its commit the same way), so get_outputs keeps saying it is on: sway's
    log says what it was asked, and the window shows black meanwhile."""

    def test_the_output_is_switched_off_at_closing_and_on_at_opening(self):
        log = os.path.join(self.folder, "sway.log")
        sway = wayland.HeadlessSway(log=log)
        self.addCleanup(sway.close)
        folder = self.media_folder("show")
        self.tcp = free_port()
        env = dict(self.clock.env(), WAYLAND_DISPLAY=sway.display, DISPLAY=None,
                   QT_QPA_PLATFORM=None, XDG_SESSION_TYPE=None)
        if launch.sanitized():
            env["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0"
        program = self.ended_with_case(Program(
            folder, direct=True, env=env,
            options=["--fullscreen", "--hours", HOURS, "--listen", f"tcp:{self.tcp}"]))
        self.assertTrue(wait_for(lambda: sway.window(layout.CAPTION), 10), program.stderr())
        self.assertTrue(wait_for(lambda: self.status()["open"], 3), program.stderr())

        def asked(state):
            with open(log) as text:
                return text.read().count(f"Turning {state} output HEADLESS-1")

        # sway's own start, and the program's making sure at its start.
        self.assertTrue(wait_for(lambda: asked("on") >= 2, 5), program.stderr())
        on_at_start = asked("on")
        self.near_closing()
        program.send(b"7")
        expected = media.file_colour(os.path.join(folder, "7.jpg"))
        self.assertTrue(wait_for(lambda: xscreen.colour_near(sway.pixel(300, 130), expected), 5))

        self.assertTrue(wait_for(lambda: asked("off") == 1, 8), program.stderr())
        self.assertFalse(self.status()["open"])
        self.assertIn("did not switch HEADLESS-1 off: the window shows black", program.stderr())
        self.assertEqual(sway.pixel(300, 130), (0, 0, 0))
        self.assertEqual(self.cue("8"), "ERR closed until Wed 09:00")

        self.clock.set(BEFORE_OPENING)
        self.assertTrue(wait_for(lambda: asked("on") > on_at_start, 6), program.stderr())
        self.assertTrue(self.status()["open"])
        self.assertTrue(wait_for(lambda: xscreen.colour_near(sway.pixel(300, 130), expected), 5))
        self.assertEqual(self.cue("9"), "OK 9")
        sway.swaymsg(f"[pid={program.pid()}]", "kill")
        self.assertEqual(program.wait(5), 0, program.stderr())


def pactl(*args):
    return subprocess.run(["pactl", *args], capture_output=True, text=True, check=True).stdout


class NightTest(ProgramsCase):
    """The first day's script that switches an exhibit off after closing and
    has its clock wake it 10 minutes before the next opening: run against
    the program, with rtcwake (which needs a real-time clock, none here)
    standing in as a script that writes down what it was asked; and the
    timer's calendar lines as systemd reads them."""

    def guide_part(self):
        return pages.indented_blocks(
            pages.part("first-day.md", "## 8. The opening hours, and the night"))[:2]

    def night(self, options):
        script, _ = self.guide_part()
        tcp = free_port()
        path = os.path.join(self.folder, "veltrano-night")
        with open(path, "w") as out:
            out.write(script.replace("7001", str(tcp)))
        os.chmod(path, 0o755)
        bin_folder = os.path.join(self.folder, "bin")
        os.mkdir(bin_folder)
        asked = os.path.join(self.folder, "rtcwake-asked")
        with open(os.path.join(bin_folder, "rtcwake"), "w") as out:
            out.write(f'#!/bin/sh\necho "$@" > {asked}\n')
        os.chmod(os.path.join(bin_folder, "rtcwake"), 0o755)
        program = self.ended_with_case(Program(self.media_folder(f"night{tcp}"), options=[
            "--listen", f"tcp:{tcp}", *options]))
        self.assertIsNotNone(program.window(), program.stderr())
        client = LineClient(tcp)
        try:
            status = json.loads(client.ask(b"STATUS"))
        finally:
            client.close()
        done = subprocess.run([path], capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, PATH=bin_folder + ":" + os.environ["PATH"]))
        if not os.path.exists(asked):
            return status, done, None
        with open(asked) as written:
            return status, done, written.read().split()

    def test_after_closing_it_is_woken_ten_minutes_before_the_next_opening(self):
        # Closed now: open only for a minute, in two days' time.
        day = (datetime.datetime.now() + datetime.timedelta(days=2)).strftime("%a")
        status, done, said = self.night(["--hours", f"{day} 03:00-03:01"])
        self.assertFalse(status["open"])
        self.assertEqual(done.returncode, 0, done.stderr)
        opens = datetime.datetime.fromisoformat(status["opens_at"].replace("Z", "+00:00"))
        self.assertEqual(said, ["-m", "off", "-t", str(int(opens.timestamp()) - 600)])

    def test_while_open_or_without_hours_it_stays_on(self):
        status, done, said = self.night([])
        self.assertTrue(status["open"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIsNone(said)

    def test_the_timers_calendar_is_systemds(self):
        _, timer = self.guide_part()
        for line in timer.splitlines():
            if line.startswith("OnCalendar="):
                done = subprocess.run(["systemd-analyze", "calendar", line.split("=", 1)[1]],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("Next elapse:", done.stdout)


class SoundCase(ProgramsCase):

    def play_g(self, *options, sinks=("testsink",)):
        """The program started with the options; G.wav played once it is
        quiet; what each sink's monitor heard."""
        folder = self.media_folder(f"show{len(self.programs)}")
        program = self.ended_with_case(Program(folder, direct=True, options=list(options)))
        self.assertIsNotNone(program.window(), program.stderr())
        recorders = {sink: audio.Recorder(sink=sink) for sink in sinks}
        # The opening sound first, wherever it plays.
        time.sleep(1.5)
        for recorder in recorders.values():
            recorder.start()
        program.send(b"G")
        time.sleep(2.5)
        return program, {sink: recorder.stop() for sink, recorder in recorders.items()}

    def loudest(self, recording):
        return recording.peak_between(0, len(recording) / audio.RATE)


class SoundOutputTest(SoundCase):

    def setUp(self):
        super().setUp()
        self.module = pactl("load-module", "module-null-sink", "sink_name=second",
                            "sink_properties=device.description=Second").strip()
        self.addCleanup(lambda: subprocess.run(["pactl", "unload-module", self.module]))

    def test_listed_without_a_display(self):
        done = subprocess.run([launch.Paths.binary, "--list-sound-outputs"], capture_output=True,
                              text=True, env=dict(os.environ, DISPLAY="", WAYLAND_DISPLAY=""))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"(?m)^testsink +Null Output +\(the default\)$")
        self.assertRegex(done.stdout, r"(?m)^second +Second$")

    def test_the_chosen_output_is_the_one_kept_awake(self):
        program = self.ended_with_case(Program(
            self.media_folder("show"), direct=True,
            options=["--sound-output", "second", "--keep-sound-awake"]))
        self.assertIsNotNone(program.window(), program.stderr())
        second = next(line.split()[0] for line in pactl("list", "short", "sinks").splitlines()
                      if line.split()[1] == "second")

        def streams_on_sinks():
            return [line.split()[1] for line in
                    pactl("list", "short", "sink-inputs").splitlines()]
        # Once the opening sound is over, the one stream left is the silence,
        # on the chosen output.
        self.assertTrue(wait_for(lambda: streams_on_sinks() == [second], 5),
                        streams_on_sinks())
        self.assertEqual(program.stderr(), "")

    def test_the_chosen_output_and_the_default_while_it_is_gone(self):
        program, heard = self.play_g("--sound-output", "second", sinks=("testsink", "second"))
        self.assertGreater(self.loudest(heard["second"]), audio.LOUD)
        self.assertLess(self.loudest(heard["testsink"]), audio.LOUD)
        self.assertEqual(program.stderr(), "")

        # Unplugged: the next sound on the default, said once with the
        # outputs there are.
        pactl("unload-module", self.module)
        recorder = audio.Recorder().start()
        program.send(b"G")
        time.sleep(2.5)
        self.assertGreater(self.loudest(recorder.stop()), audio.LOUD)
        self.assertIn('there is no sound output "second"; sounds play on the default output '
                      "until it is there. The outputs are: testsink (the default)",
                      program.stderr())

        # Back: played on it again.
        self.module = pactl("load-module", "module-null-sink", "sink_name=second",
                            "sink_properties=device.description=Second").strip()
        recorders = [audio.Recorder(sink=sink).start() for sink in ("testsink", "second")]
        program.send(b"G")
        time.sleep(2.5)
        default, second = (recorder.stop() for recorder in recorders)
        self.assertGreater(self.loudest(second), audio.LOUD)
        self.assertLess(self.loudest(default), audio.LOUD)
        self.assertIn('the sound output "second" is back', program.stderr())


class VolumeTest(SoundCase):

    def test_half_the_amplitude_and_silence_on_the_streams_alone(self):
        sink_volume = pactl("get-sink-volume", "testsink")
        peaks = {}
        for volume in (100, 50, 0):
            program, heard = self.play_g("--volume", str(volume))
            peaks[volume] = self.loudest(heard["testsink"])
            program.kill()
        print(f"\npeaks at 100/50/0 %: {peaks}", file=sys.stderr)
        self.assertGreater(peaks[100], audio.LOUD)
        self.assertAlmostEqual(peaks[50] / peaks[100], 0.5, delta=0.01)
        self.assertLess(peaks[0], audio.LOUD / 10)
        self.assertEqual(pactl("get-sink-volume", "testsink"), sink_volume)


if __name__ == "__main__":
    launch.run_tests()
