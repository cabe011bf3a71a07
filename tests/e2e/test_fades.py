"""End-to-end tests of fades: in the kiosk at 1920x1080 (an X screen of the
test's own), the screen read across the picture area faster than it
changes: a crossfade's steps, one a beat, evenly spaced, from the old
picture to the new; a fade through black; a never-seen 4000x3000
photograph, held until it is decoded, then faded to; a cue during a fade,
taking over from the step on the screen, while a first decode runs beside.
Quiet and beside two busy processes; and in sway headless. test_fades.py
--binary B --demo-media D --launcher L [unittest arguments]. Run under
tools/with-test-session."""
import contextlib
import os
import socket
import statistics
import time

from veltrano_drive import fades, launch, layout, machine, prometheus, wayland, xscreen
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for
from veltrano_drive.network import free_port, send_datagram

SIZE = (1920, 1080)
SHOW = """fade = 1
[cue.a]
picture = "a.jpg"
[cue.b]
picture = "b.jpg"
[cue.c]
picture = "c.jpg"
[cue.dark]
picture = "a.jpg"
fade-through = "black"
fade = 1
[cue.big]
picture = "big.jpg"
"""


def sanitized():
    """A sanitizer's build blends several times slower than a beat: there
    the steps are fewer, and what is checked is their course, not their
    count."""
    return launch.sanitized()



class Exhibit:
    """The kiosk with the show above, and the screen's points across the
    middle of its picture area."""

    def __init__(self, case, read_row, env=None):
        self.folder = case.media_folder("fades")
        fades.write_detailed_pictures(self.folder, ["a.jpg", "b.jpg", "c.jpg"])
        fades.write_detailed_pictures(self.folder, ["big.jpg"], size=(4000, 3000), seed=9)
        with open(os.path.join(self.folder, "show.toml"), "w") as file:
            file.write(SHOW)
        self.udp = free_port(kind=socket.SOCK_DGRAM)
        self.metrics = free_port()
        self.program = case.ended_with_case(Program(self.folder, env=env, options=[
            "--show", "show.toml", "--listen", f"udp:{self.udp}", "--fullscreen",
            "--metrics", str(self.metrics)]))
        left, top, width, height = layout.full_screen(layout.PICTURE_AREA, SIZE)
        self.y = top + height // 2
        self.left, self.width = left + 4, width - 8
        self.read_row = read_row

    def read(self):
        return self.read_row(self.left, self.y, self.width)[::20]

    def fade_steps(self):
        """The program's own count of the fades' steps: (made, missed)."""
        _, _, text = prometheus.scrape(self.metrics)
        count = {fate: float(text.split(f'veltrano_fade_steps_total{{fate="{fate}"}} ')[1].split()[0])
                 for fate in ("made", "missed")}
        return count["made"], count["missed"]

    def cue(self, name):
        sent = time.perf_counter()
        send_datagram(self.udp, name.encode())
        return sent

    def settled(self, name, seconds=1.3):
        """Cues `name` and waits out its fade: the screen's reading of it."""
        self.cue(name)
        time.sleep(seconds)
        return self.read()


def course(samples, old, new):
    """Each step seen (its time and share of the new picture)."""
    return [(t, fades.share_of(r, old, new)) for t, r in fades.changes(samples)]


class FadesTest(ProgramsCase):

    @classmethod
    def setUpClass(cls):
        cls.screen_server = xscreen.private_screen(SIZE)

    @classmethod
    def tearDownClass(cls):
        cls.screen_server.terminate()
        cls.screen_server.wait()

    def setUp(self):
        super().setUp()
        self.exhibit = Exhibit(self, xscreen.ScreenPixel().row)
        self.assertIsNotNone(self.exhibit.program.window(), self.exhibit.program.stderr())
        time.sleep(1)

    def tearDown(self):
        self.assertEqual(self.exhibit.program.stderr().strip(), "", "nothing to report")
        super().tearDown()

    def test_a_crossfades_steps_come_one_a_beat_from_the_old_picture_to_the_new(self):
        exhibit = self.exhibit
        pictures = {name: exhibit.settled(name) for name in "abc"}
        for case, around in [("quiet", contextlib.nullcontext),
                             ("beside two busy processes", machine.BusyMachine)]:
            for old, new in [("c", "a"), ("a", "b")]:
                with self.subTest(case=case, fade=f"{old} to {new}"), around():
                    exhibit.settled(old)
                    self.assertEqual(exhibit.read(), pictures[old])
                    made, missed = exhibit.fade_steps()
                    sent = exhibit.cue(new)
                    steps = course(fades.read_for(exhibit.read, 1.4), pictures[old],
                                   pictures[new])
                    times = [t for t, _ in steps]
                    shares = [s for _, s in steps]
                    median, worst = fades.spacing(times)
                    made_now, missed_now = exhibit.fade_steps()
                    made, missed = made_now - made, missed_now - missed
                    print(f"{case}, {old} to {new}: the program made {made:.0f} steps and missed "
                          f"{missed:.0f}; {len(steps)} steps seen in the 1 s fade, the first "
                          f"{1000 * (times[0] - sent):.1f} ms after the cue, spaced {median:.1f} ms "
                          f"(median), {worst:.1f} ms at most; shares "
                          f"{[round(s, 2) for s in shares]}")
                    # From the old picture to the new whole, only ever on.
                    self.assertEqual(exhibit.read(), pictures[new])
                    self.assertTrue(all(b >= a - 0.02 for a, b in zip(shares, shares[1:])), shares)
                    self.assertAlmostEqual(shares[-1], 1, delta=0.01)
                    self.assertLess(shares[0], 0.15)
                    # The screen saw no more steps than were made, and each
                    # beat was made or missed: 60 in a second.
                    self.assertLessEqual(len(steps), made)
                    self.assertAlmostEqual(made + missed, 60, delta=2)
                    if sanitized():
                        continue
                    # At once: no beat waited for, nothing decoded (the
                    # figure itself, 2.5-4 ms here, is bench_fades.py's).
                    self.assertLess(times[0] - sent, 0.012 if case == "quiet" else 0.030)
                    if case == "quiet":
                        # One a beat: 60 in a second at 60 Hz, and none
                        # lost; each about a tenth of a second's share.
                        self.assertGreaterEqual(len(steps), 57)
                        self.assertLessEqual(len(steps), 62)
                        self.assertLess(abs(median - 1000 / 60), 2)
                        self.assertLess(worst, 2.5 * 1000 / 60)
                    else:
                        self.assertGreaterEqual(len(steps), 30)

    def test_a_fade_through_black_goes_down_to_black_and_up_to_the_new_picture(self):
        exhibit = self.exhibit
        b = exhibit.settled("b")
        a = exhibit.settled("a")
        exhibit.settled("b")
        exhibit.cue("dark")
        steps = fades.changes(fades.read_for(exhibit.read, 1.4))
        light = [fades.brightness(r) for _, r in steps]
        darkest = light.index(min(light))
        print(f"through black: {len(steps)} steps, from {fades.brightness(b):.0f} down to "
              f"{light[darkest]:.1f} at step {darkest}, up to {light[-1]:.0f}")
        self.assertLess(light[darkest], 3)
        self.assertTrue(all(y <= x + 1 for x, y in zip(light[:darkest], light[1:darkest + 1])))
        self.assertTrue(all(y >= x - 1 for x, y in zip(light[darkest:], light[darkest + 1:])))
        # Out from the old picture, in to the new one.
        self.assertGreater(fades.share_of(steps[darkest // 2][1], b, [(0, 0, 0)] * len(b)), 0.2)
        self.assertEqual(exhibit.read(), a)
        if not sanitized():
            self.assertGreaterEqual(len(steps), 57)
            self.assertTrue(20 <= darkest <= 40, darkest)

    def test_a_never_seen_photograph_is_held_for_then_faded_to(self):
        """The picture on the screen stays whole while the 4000x3000
        photograph decodes (never black, never a half-made step), then the
        whole fade follows."""
        exhibit = self.exhibit
        a = exhibit.settled("a")
        sent = exhibit.cue("big")
        samples = fades.read_for(exhibit.read, 8 if sanitized() else 2.5)
        big = exhibit.read()
        held = [t for t, r in samples if r == a]
        steps = course(samples, a, big)
        shares = [s for _, s in steps]
        print(f"a never-seen 4000x3000 photograph: the old picture whole for "
              f"{1000 * (held[-1] - sent):.0f} ms, then {len(steps)} steps, shares "
              f"{[round(s, 2) for s in shares]}")
        self.assertTrue(all(t < steps[0][0] for t in held), "nothing but the old picture before")
        self.assertTrue(all(-0.02 <= s <= 1.02 for s in shares), shares)
        self.assertTrue(all(y >= x - 0.02 for x, y in zip(shares, shares[1:])), shares)
        self.assertLess(shares[0], 0.15)
        if not sanitized():
            self.assertGreaterEqual(len(steps), 57)

    def test_a_cue_during_a_fade_takes_over_from_the_step_on_the_screen(self):
        """a to b, and c cued half-way: from the step on the screen to c,
        never back to a or to b whole. Then the same with a never-seen
        photograph cued half-way: the fade to b goes on at its beat while
        the photograph decodes beside it."""
        exhibit = self.exhibit
        a, b, c = (exhibit.settled(name) for name in "abc")
        exhibit.settled("a")
        exhibit.cue("b")
        before = fades.read_for(exhibit.read, 0.45)
        exhibit.cue("c")
        after = fades.read_for(exhibit.read, 1.4)
        steps = [share for _, share in course(before, a, b)]
        reached = steps[-1]
        mixes = [fades.shares_of(r, a, b, c) for _, r in fades.changes(after)]
        print(f"c cued during a to b: b's share {reached:.2f} when cued; then {len(mixes)} "
              f"steps, shares of a, b, c: "
              f"{[(round(1 - y - z, 2), round(y, 2), round(z, 2)) for y, z in mixes]}")
        self.assertTrue(0.2 < reached < 0.7, reached)
        self.assertEqual(exhibit.read(), c)
        # The cue's datagram is on its way while the last reading is taken:
        # up to two more steps of a to b (at the pace this machine made
        # them) may reach the screen before c's fade begins from the step
        # there; never on to b whole.
        pace = statistics.median(y - x for x, y in zip(steps, steps[1:]))
        began = next(i for i, (_, share_c) in enumerate(mixes) if share_c >= 0.01)
        self.assertLessEqual(began, 2, mixes)
        self.assertTrue(all(share_b <= min(reached + 2 * pace + 0.03, 0.7)
                            for share_b, _ in mixes[:began + 1]), (pace, mixes))
        # a's share never rises again (no jump back to a); once c's fade
        # has begun, b's only falls and c's only rises.
        for (b_was, c_was), (b_now, c_now) in zip([(reached, 0)] + mixes, mixes):
            self.assertLessEqual(1 - b_now - c_now, 1 - b_was - c_was + 0.03, mixes)
        for (b_was, c_was), (b_now, c_now) in zip(mixes[began:], mixes[began + 1:]):
            self.assertLessEqual(b_now, b_was + 0.03, mixes)
            self.assertGreaterEqual(c_now, c_was - 0.03, mixes)

        # With a photograph not decoded yet: the fade to b keeps its beat.
        exhibit.settled("a")
        exhibit.cue("b")
        time.sleep(0.2)
        cued = exhibit.cue("big")
        samples = fades.read_for(exhibit.read, 8 if sanitized() else 2.5)
        changed = [t for t, _ in fades.changes(samples)]
        gaps = [(x, y) for x, y in zip(changed, changed[1:]) if x < cued + 0.7]
        # A gap counts where the reading went on through it: the X server
        # answering late holds up the reader too, not only the picture.
        read_through = [(x, y) for x, y in gaps if fades.reading_kept_up(samples, x, y)]
        longest = max(1000 * (y - x) for x, y in read_through)
        print(f"big cued during a to b: {len(changed)} steps; in the first 0.7 s, the longest gap "
              f"between steps {longest:.1f} ms ({len(gaps) - len(read_through)} gaps left out "
              f"where the reading itself stalled)")
        self.assertGreater(len(read_through), len(gaps) * 0.8)
        if not sanitized():
            self.assertLess(longest, 2.5 * 1000 / 60)


class WaylandFadesTest(ProgramsCase):
    """The Wayland kiosk in sway headless, the screen read with grim."""

    def test_a_crossfade_in_the_wayland_kiosk(self):
        sway = wayland.HeadlessSway(size=SIZE)
        self.addCleanup(sway.close)
        # A native Wayland client, as on a Wayland desktop with no X at all.
        env = {"WAYLAND_DISPLAY": sway.display, "DISPLAY": None, "QT_QPA_PLATFORM": None,
               "XDG_SESSION_TYPE": None}
        if sanitized():
            # As the Wayland kiosk's tests: a full stack names Mesa's EGL
            # for the leak check's suppression.
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0"
        exhibit = Exhibit(self, sway.row, env)
        self.assertTrue(wait_for(lambda: sway.window(layout.CAPTION), 10), exhibit.program.stderr())
        time.sleep(1)
        a, b = exhibit.settled("a"), exhibit.settled("b")
        exhibit.settled("a")
        exhibit.cue("b")
        samples = sway.rows_for(1.4, exhibit.left, exhibit.y, exhibit.width, readers=3)
        # Readers overlap: a step is each reading of its own, in the order
        # of its share.
        shares = sorted({fades.share_of(r, a, b) for _, r in samples})
        print(f"Wayland: {len(samples)} readings in 1.4 s ({len(samples) / 1.4:.0f} a second), "
              f"{len(shares)} steps seen, shares {[round(s, 2) for s in shares]}")
        self.assertEqual(exhibit.read(), b)
        self.assertGreater(len(samples) / 1.4, 60)
        self.assertLess(shares[0], 0.1)
        self.assertAlmostEqual(shares[-1], 1, delta=0.01)
        # Steps of the blend, none far from its neighbours: a fade, not
        # a cut with a few frames between. How many the compositor shows
        # is its own: each grim reading has sway render the screen again
        # with pixman, in software, beside the fade's.
        self.assertGreaterEqual(len(shares), 10)
        gaps = [y - x for x, y in zip(shares, shares[1:])]
        self.assertLess(max(gaps), 0.25, shares)
        self.assertEqual(exhibit.program.stderr().strip(), "", "nothing to report")


if __name__ == "__main__":
    launch.run_tests()
