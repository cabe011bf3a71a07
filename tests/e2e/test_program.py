"""End-to-end tests of the built program as started without options:
test_program.py --binary B --demo-media D --launcher L --sound-probe P
[unittest arguments]. Run under tools/with-test-session."""
import contextlib
import os
import shutil
import subprocess
import sys
import threading
import tempfile
import time

from veltrano_drive import audio, launch, layout, machine, media, osc, xscreen
from veltrano_drive.audio import Recorder
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for

OPENING_HZ = (660, 880)
OPENING_SECONDS = 0.8


class ProgramCase(ProgramsCase):
    """The program through the launcher, with a folder of its own."""

    def start(self, device=None, with_media=True, virtual_line=False):
        if with_media:
            media.make_demo_media(self.folder)
        return self.run_program(self.folder, device=device, virtual_line=virtual_line)

    def run_program(self, folder, **options):
        """The program in a folder, ended with the case."""
        return self.ended_with_case(Program(folder, **options))

    def close_and_expect_exit_0(self, program, wid):
        asked = time.monotonic()
        xscreen.close_window(wid)
        status = program.wait(5)
        took = time.monotonic() - asked
        self.assertEqual(status, 0, program.stderr())
        self.assertLess(took, 1.0, "the program took %.2f s to end" % took)

    def picture_corner(self, wid):
        """What the picture area shows near its top left corner, where the demo
        pictures show their own colour (their letter is in the middle)."""
        x, y = layout.picture_corner(wid)
        return lambda: xscreen.pixel(x, y)

    def hang_up_and_expect_the_fatal_report(self, program):
        lost = time.monotonic()
        program.hang_up()
        self.assertTrue(wait_for(lambda: "port lost" in program.stderr(), 1), program.stderr())
        self.assertLess(time.monotonic() - lost, 1.0)
        self.assertRegex(program.stderr(), r"veltrano: reading serial port 1 \(/dev/ttyS0\): port lost: \S"
                         r".*: plug it in again, or check its cable; with --reconnect")
        self.assertTrue(wait_for(lambda: xscreen.find_windows("^Veltrano stops$"), 3))
        # The report waits for nobody, and nothing spins meanwhile.
        pid = program.pid()
        self.assertIsNotNone(pid)
        before = machine.cpu_seconds(pid)
        time.sleep(2)
        self.assertLess(machine.cpu_seconds(pid) - before, 0.2)
        status = program.wait(15)
        # 1, not a signal: no crash, no core dump.
        self.assertEqual(status, 1, program.stderr())
        self.assertGreater(time.monotonic() - lost, 9)


class ProgramTest(ProgramCase):

    def test_starts_plays_the_opening_sound_and_closes(self):
        recorder = Recorder().start()
        program = self.start()
        wid = program.window()
        self.assertIsNotNone(wid, "no window appeared: " + program.stderr())
        self.assertEqual(xscreen.window_title(wid), layout.CAPTION)
        self.assertEqual(xscreen.window_geometry(wid)[2:], layout.DESIGN_SIZE)
        time.sleep(1.5)
        recording = recorder.stop()

        sounds = recording.sounds()
        self.assertEqual(len(sounds), 1, sounds)
        start, length, _ = sounds[0]
        self.assertAlmostEqual(length, OPENING_SECONDS, delta=0.03)
        self.assertAlmostEqual(recording.hz_between(start + 0.05, start + 0.35), OPENING_HZ[0], delta=15)
        self.assertAlmostEqual(recording.hz_between(start + 0.45, start + 0.75), OPENING_HZ[1], delta=15)
        self.assertEqual(program.stderr().strip(), "")
        self.close_and_expect_exit_0(program, wid)

    def test_an_unopenable_port_ends_the_program_before_the_window(self):
        program = self.start(device="/dev/null")
        said = wait_for(lambda: "opening serial port 1" in program.stderr(), 5)
        self.assertTrue(said, program.stderr())
        self.assertRegex(program.stderr(), r"^veltrano: opening serial port 1 \(/dev/ttyS0\): \S")
        report = wait_for(lambda: xscreen.find_windows("^Veltrano stops$"), 5)
        self.assertTrue(report, "no failure report appeared")
        self.assertEqual(xscreen.find_windows("^" + layout.CAPTION), [])
        # Nobody presses OK: the report closes by itself, and the program ends with 1.
        status = program.wait(15)
        self.assertEqual(status, 1)
        took = time.monotonic() - program.started
        self.assertGreater(took, 9)
        self.assertEqual(xscreen.find_windows("^" + layout.CAPTION), [])

    def test_a_missing_opening_sound_is_reported_and_the_window_opens(self):
        program = self.start(with_media=False)
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        self.assertIn(f'veltrano: playing sound "open-vidureri.wav" from {self.folder}: file not found in {self.folder}: ', program.stderr())
        self.assertTrue(wait_for(lambda: xscreen.find_windows("^Veltrano: the opening sound could not be played$"), 5))
        self.close_and_expect_exit_0(program, wid)

    def test_a_command_on_the_line_shows_its_picture(self):
        program = self.start()
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        corner = self.picture_corner(wid)
        seven = media.file_colour(os.path.join(self.folder, "7.jpg"))
        self.assertFalse(xscreen.colour_near(corner(), seven, 20))
        time.sleep(0.5)
        program.send(b"7")
        self.assertTrue(wait_for(lambda: xscreen.colour_near(corner(), seven, 20), 3), corner())
        self.close_and_expect_exit_0(program, wid)

    def test_a_println_device_needs_line_end(self):
        """An Arduino's Serial.println('3') sends "3\\r\\n": without --line-end
        that text is no command (echoed, nothing shown); with it, each line
        is one command, also two in one write."""
        media.make_demo_media(self.folder)
        colour = {name: media.file_colour(os.path.join(self.folder, f"{name}.jpg"))
                  for name in "348"}
        for options, sent, shown in [([], b"3\r\n", None), (["--line-end"], b"3\r\n", "3"),
                                     (["--line-end"], b"4\r\n8\r\n", "8")]:
            with self.subTest(options=options, sent=sent):
                program = self.run_program(self.folder, options=options)
                wid = program.window()
                self.assertIsNotNone(wid, program.stderr())
                corner = self.picture_corner(wid)
                time.sleep(0.5)
                program.send(sent)
                if shown is None:
                    time.sleep(1.5)
                    self.assertFalse(any(xscreen.colour_near(corner(), c, 20)
                                         for c in colour.values()), corner())
                else:
                    self.assertTrue(wait_for(lambda: xscreen.colour_near(corner(), colour[shown],
                                                                         20), 4), corner())
                self.close_and_expect_exit_0(program, wid)

    def test_the_launchers_virtual_line_carries_typed_keys(self):
        program = self.start(virtual_line=True)
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        corner = self.picture_corner(wid)
        c_colour = media.file_colour(os.path.join(self.folder, "C.jpg"))
        time.sleep(0.5)
        program.send(b"e")
        self.assertTrue(wait_for(lambda: xscreen.colour_near(corner(), c_colour, 20), 3), corner())
        self.close_and_expect_exit_0(program, wid)

class ReliabilityTest(ProgramCase):
    def test_a_flood_on_the_line_still_lets_the_window_close_at_once(self):
        program = self.start()
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        stop = threading.Event()
        sent = [0]

        def flood():
            os.set_blocking(program.master, False)
            chunk = bytes(range(256)) * 16
            while not stop.is_set():
                try:
                    sent[0] += os.write(program.master, chunk)
                except BlockingIOError:
                    time.sleep(0.001)

        writer = threading.Thread(target=flood)
        writer.start()
        try:
            time.sleep(3)
            self.close_and_expect_exit_0(program, wid)
        finally:
            stop.set()
            writer.join()
        self.assertGreater(sent[0], 10000)

    def test_a_hang_up_while_waiting(self):
        program = self.start()
        self.assertIsNotNone(program.window(), program.stderr())
        time.sleep(0.5)
        self.hang_up_and_expect_the_fatal_report(program)

    def test_a_hang_up_while_a_command_is_carried_out(self):
        program = self.start()
        self.assertIsNotNone(program.window(), program.stderr())
        time.sleep(0.3)
        program.send(b"g7")
        program.send(b"7")
        self.hang_up_and_expect_the_fatal_report(program)

    def test_a_hang_up_right_at_start(self):
        program = self.start()
        # As soon as the program holds the line open.
        self.assertTrue(wait_for(lambda: machine.holds_open(program.pid(), ("/dev/ttyS0", program.device)), 10))
        self.hang_up_and_expect_the_fatal_report(program)

    def test_a_missing_picture_is_reported_and_the_next_command_works(self):
        program = self.start()
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        corner = self.picture_corner(wid)
        one = media.file_colour(os.path.join(self.folder, "1.jpg"))
        nine = media.file_colour(os.path.join(self.folder, "9.jpg"))
        os.remove(os.path.join(self.folder, "3.jpg"))
        time.sleep(0.3)
        program.send(b"1")
        self.assertTrue(wait_for(lambda: xscreen.colour_near(corner(), one, 20), 3))
        program.send(b"3")
        self.assertTrue(wait_for(lambda: xscreen.find_windows("^Veltrano: a command could not be carried out$"), 3))
        self.assertIn(f'veltrano: showing picture "3.jpg" from {self.folder}: file not found in {self.folder}: ',
                      program.stderr())
        self.assertTrue(xscreen.colour_near(corner(), one, 20))
        program.send(b"9")
        self.assertTrue(wait_for(lambda: xscreen.colour_near(corner(), nine, 20), 3))
        # A command that worked takes the old report off the exhibit's screen.
        self.assertTrue(wait_for(lambda: not xscreen.find_windows("^Veltrano: a command could not be carried out$"), 3))
        self.close_and_expect_exit_0(program, wid)


class ScreenTest(ProgramCase):
    """What a visitor or operator sees and hears, read from the X screen and
    the sound server only."""

    def started(self):
        program = self.start()
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        # Past the opening sound (0.8 s from the start).
        time.sleep(1.0)
        return program, wid

    def picture_colour(self, key):
        return media.file_colour(os.path.join(self.folder, f"{key}.jpg"))

    def shows(self, wid, key):
        corner = self.picture_corner(wid)
        return wait_for(lambda: xscreen.colour_near(corner(), self.picture_colour(key), 20), 3)

    def test_the_design_picture_fills_the_area_before_any_command(self):
        program, wid = self.started()
        left, top, width, height = layout.on_screen(wid, layout.PICTURE_AREA)
        shown = xscreen.grab(left, top, width, height)
        design = os.path.join(os.path.dirname(__file__), "..", "..", "src", "app", "resources",
                              "design-picture.jpg")
        raw = subprocess.run(["convert", design, "-resize", f"{width}x{height}!", "-depth", "8", "rgb:-"],
                             capture_output=True, check=True).stdout
        expected = lambda px, py: tuple(raw[(py * width + px) * 3:(py * width + px) * 3 + 3])
        # Corners and inner points, the edges included: stretched, no margin.
        for px, py in [(0, 0), (width - 1, 0), (0, height - 1), (width - 1, height - 1),
                       (width // 2, height // 2), (100, 400), (800, 150)]:
            self.assertTrue(xscreen.colour_near(shown[py][px], expected(px, py), 40),
                            f"at {px},{py}: {shown[py][px]} against {expected(px, py)}")
        self.close_and_expect_exit_0(program, wid)

    def test_commands_on_the_line_show_pictures_and_echo(self):
        program, wid = self.started()
        for sent, key, echo in [(b"7", "7", "7"), (b"e", "C", "e"), (b"F", "D", "F"),
                                (b"AB", "D", "AB"), (b"7\n", "D", "7\n")]:
            program.send(sent)
            self.assertTrue(self.shows(wid, key), f"{sent!r} does not show {key}.jpg")
            time.sleep(0.3)
            self.assertTrue(self.shows(wid, key))
            self.assertEqual(layout.box_text(wid, layout.ECHO_BOX), echo)
            # The execute lamp is white again once the next cycle has begun.
            self.assertEqual(layout.lamp_colour(wid, layout.EXECUTE_LAMP), (255, 255, 255))
        self.close_and_expect_exit_0(program, wid)

    def test_the_loop_lamp_blinks_while_waiting_and_the_program_sleeps(self):
        program, wid = self.started()
        pixel = xscreen.ScreenPixel()
        pid = program.pid()
        wakeups_before = machine.voluntary_switches(pid)
        started = time.monotonic()
        changes = 0
        last = None
        while time.monotonic() - started < 6:
            colour = layout.lamp_colour(wid, layout.LOOP_LAMP, pixel)
            self.assertIn(colour, {(0, 255, 255), (255, 255, 255)})
            changes += last is not None and colour != last
            last = colour
            time.sleep(0.025)
        wakeups = (machine.voluntary_switches(pid) - wakeups_before) / (time.monotonic() - started)
        # A change a second, with the clock's seconds.
        self.assertGreaterEqual(changes, 5)
        self.assertLessEqual(changes, 7)
        # A wait that polled, or passes woken by ignored ticks, would wake it
        # tens of times a second; it takes about three.
        self.assertLess(wakeups, 10, f"{wakeups:.1f} wake-ups a second")
        self.close_and_expect_exit_0(program, wid)

    def test_a_sound_command_plays_its_tone(self):
        program, wid = self.started()
        recorder = Recorder().start()
        program.send(b"g")
        time.sleep(1.2)
        sounds = recorder.stop().sounds()
        self.assertEqual(len(sounds), 1, sounds)
        self.assertAlmostEqual(sounds[0][1], 0.6, delta=0.03)
        self.assertAlmostEqual(sounds[0][2], 300, delta=6)
        self.close_and_expect_exit_0(program, wid)

    def test_a_manual_command_and_enter_in_the_entry_box(self):
        program, wid = self.started()
        layout.type_into(wid, layout.ENTRY_BOX, "B")
        layout.click(wid, layout.BUTTON)
        self.assertTrue(self.shows(wid, "B"))
        # Carried out inside the wait: the lamp stays green until the line speaks.
        time.sleep(0.5)
        self.assertEqual(layout.lamp_colour(wid, layout.EXECUTE_LAMP), (0, 255, 0))
        # Enter in the box carries out nothing.
        layout.type_into(wid, layout.ENTRY_BOX, "C", then="Return")
        time.sleep(0.5)
        self.assertTrue(self.shows(wid, "B"))
        # The next text on the line ends the wait; the next cycle turns the lamp white.
        program.send(b"x")
        self.assertTrue(wait_for(lambda: layout.lamp_colour(wid, layout.EXECUTE_LAMP) == (255, 255, 255), 2))
        self.close_and_expect_exit_0(program, wid)


class ShowGoesOnTest(ProgramCase):
    """The sound never breaks, whatever the window does and however busy the
    machine is; a bad file never blocks; the sound server and the media
    folder may go away and come back."""

    @classmethod
    def setUpClass(cls):
        cls._pictures = tempfile.TemporaryDirectory()
        media.write_photo_like_pictures(cls._pictures.name)

    @classmethod
    def tearDownClass(cls):
        cls._pictures.cleanup()

    def program_in(self, name, env=None):
        folder = self.media_folder(name)
        return self.run_program(folder, env=env), folder

    def assert_one_tone(self, recording, seconds, hz):
        """The recording holds one sound, the tone, whole; its start and length."""
        sounds = recording.sounds()
        self.assertEqual(len(sounds), 1, sounds)
        start, length, heard_hz = sounds[0]
        self.assertAlmostEqual(length, seconds, delta=0.03)
        self.assertAlmostEqual(heard_hz, hz, delta=hz * 0.02)
        return start, length

    def shows(self, wid, folder, key):
        corner = self.picture_corner(wid)
        colour = media.file_colour(os.path.join(folder, f"{key}.jpg"))
        return wait_for(lambda: xscreen.colour_near(corner(), colour, 20), 3)

    def test_pictures_during_a_sound_leave_no_hole_on_a_busy_machine(self):
        # (case, the tone is the opening sound)
        for case, opening in [("a tone started from the line", False),
                              ("the opening sound while the window appears", True)]:
            with self.subTest(case):
                folder = self.media_folder("opening" if opening else "line")
                for name in os.listdir(self._pictures.name):
                    shutil.copy(os.path.join(self._pictures.name, name), folder)
                media.write_tone(os.path.join(folder, "open-vidureri.wav" if opening else "G.wav"),
                                   440, 3.0)
                with machine.BusyMachine():
                    # Asking no latency of its own, the recorder leaves the
                    # output at the program's.
                    recorder = Recorder(latency_msec=None)
                    if opening:
                        recorder.start()
                    program = self.run_program(folder)
                    wid = program.window()
                    self.assertIsNotNone(wid, program.stderr())
                    if not opening:
                        time.sleep(1.0)  # past the demo's opening sound
                        recorder.start()
                        program.send(b"g")
                    for key in b"012345":
                        time.sleep(0.35)
                        program.send(bytes([key]))
                    time.sleep(3.5)
                    recording = recorder.stop()
                start, length = self.assert_one_tone(recording, 3.0, 440)
                hole = recording.longest_quiet_run(start + 0.02, start + length - 0.02)
                self.assertLess(hole, 0.003, f"a hole of {hole * 1000:.1f} ms in the sound")
                # All six pictures were shown, none refused.
                self.assertEqual(program.stderr().strip(), "")
                self.close_and_expect_exit_0(program, wid)

    def test_a_sound_is_heard_at_once_and_its_end_told_when_heard(self):
        # Nothing else on the output asks for a latency, as on an exhibit:
        # what the program asks for is all that makes the output quick.
        events = osc.Listener()
        self.addCleanup(events.close)
        folder = self.media_folder("timing")
        media.write_tone(os.path.join(folder, "H.wav"), 440, 1.0)
        program = self.run_program(folder, options=["--notify", f"udp:127.0.0.1:{events.port}"])
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())

        def ended(since, name):
            return next((t for t, d in events.heard[since:] if d == f"ENDED {name}\n".encode()),
                        None)
        self.assertTrue(wait_for(lambda: ended(0, "open-vidureri.wav"), 10), program.stderr())
        for case, around in [("quiet", contextlib.nullcontext),
                             ("beside two busy processes", machine.BusyMachine)]:
            with self.subTest(case), around():
                for _ in range(3):
                    recorder = Recorder(latency_msec=None).start()
                    before = len(events.heard)
                    sent = time.perf_counter()
                    program.send(b"H")
                    time.sleep(0.5)
                    lead = audio.output_latency()
                    self.assertTrue(wait_for(lambda: ended(before, "H.wav"), 3), events.heard)
                    told = ended(before, "H.wav") - sent
                    recording = recorder.stop()
                    start, _ = self.assert_one_tone(recording, 1.0, 440)
                    heard = recorder.arrival_of(int(start * audio.RATE)) + lead - sent
                    print(f"{case}: first sample heard {1000 * heard:.1f} ms after the byte "
                          f"at the most (the output mixes {1000 * lead:.1f} ms ahead), ENDED after "
                          f"{1000 * told:.1f} ms")
                    self.assertLess(heard, 0.030)
                    self.assertGreaterEqual(told, 1.0)
                    self.assertLess(told, 1.1)
        self.close_and_expect_exit_0(program, wid)

    def test_a_sound_server_that_comes_late_or_restarts_is_used(self):
        server = audio.PrivateSoundServer()
        self.addCleanup(server.close)
        program, folder = self.program_in("late", env={"PULSE_SERVER": server.address})
        media.write_tone(os.path.join(folder, "H.wav"), 500, 3.0)
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        # No server yet: the opening sound is reported and the show goes on.
        self.assertTrue(wait_for(lambda: f'veltrano: playing sound "open-vidureri.wav" from {folder}: no sound server'
                                 in program.stderr(), 5), program.stderr())
        time.sleep(max(0.0, 3.0 - (time.monotonic() - program.started)))
        server.start()

        def g_is_heard():
            recorder = Recorder(server).start()
            program.send(b"g")
            time.sleep(1.0)
            self.assert_one_tone(recorder.stop(), 0.6, 300)

        g_is_heard()

        # Killed while a sound plays, and started again.
        program.send(b"h")
        time.sleep(0.5)
        server.kill()
        self.assertTrue(wait_for(lambda: "went away" in program.stderr(), 3), program.stderr())
        server.start()
        g_is_heard()
        self.close_and_expect_exit_0(program, wid)

    def test_what_is_no_regular_readable_file_is_refused_at_once(self):
        def fifo(path):
            os.mkfifo(path)

        def folder(path):
            os.mkdir(path)

        def unreadable(path):
            with open(path, "wb") as out:
                out.write(b"\xff\xd8\xff")
            os.chmod(path, 0)

        # (kind, how it is made, the cause reported, the user the program runs as)
        cases = [("a FIFO", fifo, "is not a regular file", None),
                 ("a folder", folder, "is a folder", None),
                 ("an unreadable file", unreadable, "permission denied", "nobody")]
        for kind, make, cause, user in cases:
            with self.subTest(kind):
                base = self.media_folder(kind.replace(" ", "-"))
                targets = ["7.jpg", "G.wav"] + (["open-vidureri.wav"] if make is fifo else [])
                for target in targets:
                    os.remove(os.path.join(base, target))
                    make(os.path.join(base, target))
                program = self.run_program(base, user=user)
                wid = program.window()
                self.assertIsNotNone(wid, program.stderr())
                if make is fifo:
                    self.assertIn(f'playing sound "open-vidureri.wav" from {base}: {cause}', program.stderr())
                for sent, said in [(b"7", f'showing picture "7.jpg" from {base}: {cause}'),
                                   (b"g", f'playing sound "G.wav" from {base}: {cause}')]:
                    asked = time.monotonic()
                    program.send(sent)
                    self.assertTrue(wait_for(lambda: said in program.stderr(), 1.0),
                                    f"{sent!r}: {program.stderr()}")
                    self.assertLess(time.monotonic() - asked, 1.0)
                    self.assertTrue(xscreen.find_windows("^Veltrano: a command could not be carried out$"))
                # The next command works.
                program.send(b"8")
                self.assertTrue(self.shows(wid, base, "8"), program.stderr())
                self.close_and_expect_exit_0(program, wid)

    def test_a_media_folder_deleted_and_put_back_is_used(self):
        program, folder = self.program_in("show")
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        time.sleep(0.3)
        program.send(b"7")
        self.assertTrue(self.shows(wid, folder, "7"))
        # The show is updated: the folder goes, a new one comes under its name,
        # with another picture as 7.jpg.
        shutil.rmtree(folder)
        os.mkdir(folder)
        media.make_demo_media(folder)
        shutil.copy(os.path.join(folder, "9.jpg"), os.path.join(folder, "7.jpg"))
        program.send(b"1")
        self.assertTrue(self.shows(wid, folder, "1"), program.stderr())
        program.send(b"7")
        self.assertTrue(self.shows(wid, folder, "9"), program.stderr())
        self.assertEqual(program.stderr().strip(), "")
        self.close_and_expect_exit_0(program, wid)

    def test_a_float_wav_is_heard_at_its_level(self):
        program, folder = self.program_in("float")
        media.write_tone(os.path.join(folder, "G.wav"), 440, 0.5, float_samples=True, level=0.5)
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        time.sleep(1.0)
        recorder = Recorder().start()
        program.send(b"g")
        time.sleep(1.0)
        recording = recorder.stop()
        start, length = self.assert_one_tone(recording, 0.5, 440)
        # Half of full scale in the file, half of full scale heard.
        self.assertAlmostEqual(recording.peak_between(start, start + length), 16384, delta=1640)
        self.close_and_expect_exit_0(program, wid)


class PictureTest(ProgramCase):
    """Pictures as show content comes: phone photos stored turned, big camera
    files, and files that would cost more to decode than the program allows."""

    @staticmethod
    def quadrants_with_orientation(path, orientation):
        """Red, green / blue, yellow quadrants, stored as they are and tagged
        with an EXIF orientation, as phones and cameras write them."""
        subprocess.run(["convert", "(", "-size", "200x100", "xc:red", "xc:lime", "+append", ")",
                        "(", "-size", "200x100", "xc:blue", "xc:yellow", "+append", ")",
                        "-append", "-quality", "95", path], check=True)
        with open(path, "rb") as f:
            jpeg = f.read()
        exif = bytearray(b"\xff\xe1\x00\x22Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08\x00\x01"
                         b"\x01\x12\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00")
        exif[29] = orientation
        after_app0 = 4 + (jpeg[4] << 8 | jpeg[5]) if jpeg[2:4] == b"\xff\xe0" else 2
        with open(path, "wb") as f:
            f.write(jpeg[:after_app0] + bytes(exif) + jpeg[after_app0:])

    @staticmethod
    def peak_memory_mib(pid):
        return machine.status_kib(pid, "VmHWM") / 1024

    def corners(self, wid):
        left, top, width, height = layout.on_screen(wid, layout.PICTURE_AREA)
        return [xscreen.pixel(left + px, top + py)
                for px, py in [(20, 20), (width - 20, 20), (20, height - 20), (width - 20, height - 20)]]

    @staticmethod
    def same_length_jpegs(colours):
        """Solid pictures of one size whose files are also of one length: a
        comment segment after the start marker pads the shorter ones."""
        encoded = [subprocess.run(["convert", "-size", "320x200", f"xc:rgb{colour}", "-quality", "95",
                                   "jpg:-"], capture_output=True, check=True).stdout
                   for colour in colours]
        longest = max(len(jpeg) for jpeg in encoded)
        padded = []
        for jpeg in encoded:
            payload = longest - len(jpeg) + 8
            padded.append(jpeg[:2] + b"\xff\xfe" + (payload + 2).to_bytes(2, "big") + b"x" * payload
                          + jpeg[2:])
        return padded

    def test_a_picture_replaced_in_place_is_shown_new(self):
        """Pictures shown before are kept decoded; a file overwritten with
        another picture of the same length and time must still show anew."""
        red, blue, green = (255, 0, 0), (0, 0, 255), (0, 255, 0)
        first, second, other = self.same_length_jpegs([red, blue, green])
        media.make_demo_media(self.folder)
        seven, eight = os.path.join(self.folder, "7.jpg"), os.path.join(self.folder, "8.jpg")
        for path, data in ((seven, first), (eight, other)):
            with open(path, "wb") as f:
                f.write(data)
        program = self.run_program(self.folder)
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        corner = self.picture_corner(wid)
        time.sleep(0.5)
        for key, colour in ((b"7", red), (b"8", green), (b"7", red), (b"8", green)):
            program.send(key)
            self.assertTrue(wait_for(lambda: xscreen.colour_near(corner(), colour, 20), 3), (key, corner()))
        written = os.stat(seven)
        with open(seven, "wb") as f:
            f.write(second)
        os.utime(seven, ns=(written.st_atime_ns, written.st_mtime_ns))
        self.assertEqual(os.stat(seven).st_mtime_ns, written.st_mtime_ns)
        self.assertEqual(os.stat(seven).st_size, written.st_size)
        program.send(b"7")
        self.assertTrue(wait_for(lambda: xscreen.colour_near(corner(), blue, 20), 3), corner())
        self.close_and_expect_exit_0(program, wid)

    def test_photos_upright_big_pictures_shown_and_costly_ones_refused(self):
        program = self.start()
        folder = self.folder
        red, green, blue, yellow = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)
        self.quadrants_with_orientation(os.path.join(folder, "1.jpg"), 6)
        self.quadrants_with_orientation(os.path.join(folder, "2.jpg"), 3)
        # A 108-megapixel baseline camera file, and pictures decoded whole.
        subprocess.run(["convert", "-size", "12000x9000", "gradient:red-blue", "-quality", "80",
                        os.path.join(folder, "0.jpg")], check=True)
        # ImageMagick's own limits here stop it at 8192 x 8192: a progressive
        # 1024 x 1024 whose frame header says 8192 x 8192 stands in (it is
        # judged by its header before anything is decoded).
        progressive = os.path.join(folder, "progressive.jpg")
        subprocess.run(["convert", "-size", "1024x1024", "gradient:", "-interlace", "Plane",
                        progressive], check=True)
        with open(progressive, "rb") as f:
            data = bytearray(f.read())
        frame = data.index(b"\xff\xc2")
        data[frame + 5:frame + 9] = b"\x20\x00\x20\x00"
        with open(os.path.join(folder, "3.jpg"), "wb") as f:
            f.write(data)
        subprocess.run(["convert", "-size", "6000x4000", "gradient:lime-blue", "-interlace", "Plane",
                        os.path.join(folder, "5.jpg")], check=True)
        # A small progressive file with its last scan repeated 3000 times.
        small = os.path.join(folder, "small.jpg")
        subprocess.run(["convert", "-size", "300x200", "plasma:", "-interlace", "Plane", small], check=True)
        with open(small, "rb") as f:
            data = f.read()
        last = data.rindex(b"\xff\xda")
        with open(os.path.join(folder, "4.jpg"), "wb") as f:
            f.write(data[:last] + data[last:-2] * 3000 + b"\xff\xd9")

        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        time.sleep(1.0)
        pid = program.pid()
        for key, corners in [(b"1", [blue, red, yellow, green]), (b"2", [yellow, blue, green, red])]:
            program.send(key)
            self.assertTrue(wait_for(lambda: all(xscreen.colour_near(seen, want, 40) for seen, want
                                                 in zip(self.corners(wid), corners)), 3),
                            f"{key!r}: {self.corners(wid)}")

        program.send(b"0")
        self.assertTrue(wait_for(lambda: xscreen.colour_near(self.corners(wid)[0], red, 60), 5),
                        self.corners(wid))
        peak = self.peak_memory_mib(pid)
        print(f"\npeak resident memory after the 12000x9000 JPEG: {peak:.0f} MiB", file=sys.stderr)
        if not launch.sanitized():
            self.assertLess(peak, 150)

        for key, said in [(b"3", 'showing picture "3.jpg" from %s: too large to show: 8192 x 8192'),
                          (b"4", 'showing picture "4.jpg" from %s: a progressive JPEG of 30')]:
            asked = time.monotonic()
            program.send(key)
            self.assertTrue(wait_for(lambda: said % folder in program.stderr(), 3), program.stderr())
            # Refused from its markers, before any decoding (a sanitizer build
            # reads them several times slower).
            self.assertLess(time.monotonic() - asked, 2.0 if launch.sanitized() else 1.0)
            self.assertTrue(xscreen.colour_near(self.corners(wid)[0], red, 60))

        program.send(b"5")
        self.assertTrue(wait_for(lambda: xscreen.colour_near(self.corners(wid)[0], green, 60), 10),
                        self.corners(wid))
        peak = self.peak_memory_mib(pid)
        print(f"peak resident memory after the progressive 6000x4000 JPEG: {peak:.0f} MiB",
              file=sys.stderr)
        if not launch.sanitized():
            self.assertLess(peak, 300)
        program.send(b"7")
        self.assertTrue(wait_for(lambda: xscreen.colour_near(
            self.corners(wid)[0], media.file_colour(os.path.join(folder, "7.jpg")), 20), 3))
        self.close_and_expect_exit_0(program, wid)


class ClockTest(ProgramCase):
    """The time box, read from the screen, in the locales exhibits run in."""

    def test_the_time_shows_hours_minutes_and_seconds_without_the_zone(self):
        import datetime
        import re
        import zoneinfo
        zone = "Asia/Tokyo"
        for locale in ["en_US", "de_DE", "ko_KR", "ar_EG"]:
            with self.subTest(locale):
                program = self.run_program(self.media_folder(locale),
                                           env={"LC_ALL": f"{locale}.UTF-8",
                                                "LANG": f"{locale}.UTF-8", "TZ": zone})
                wid = program.window()
                self.assertIsNotNone(wid, program.stderr())
                time.sleep(1.0)
                text = layout.box_text(wid, layout.TIME_BOX)
                now = datetime.datetime.now(zoneinfo.ZoneInfo(zone))
                # Numbers in the locale's own digits (int() reads them all).
                numbers = [int(n) for n in re.findall(r"\d+", text)]
                self.assertEqual(len(numbers), 3, text)
                print(f"\n{locale}: {text!r}", file=sys.stderr)
                # In the locale's 12- or 24-hour style, wherever it puts the hour.
                self.assertTrue({now.hour, now.hour % 12 or 12} & set(numbers), text)
                self.assertTrue({now.minute, (now.minute - 1) % 60} & set(numbers[1:]), text)
                self.assertNotIn("JST", text)
                self.assertNotIn("+09", text)
                self.close_and_expect_exit_0(program, wid)


if __name__ == "__main__":
    launch.run_tests()
