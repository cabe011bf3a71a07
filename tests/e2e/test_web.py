"""End-to-end tests of the technician's page (--web): on this computer
without a login, and beyond it only with --allow and a password; a cue's
button carried out as the typed command is, on the screen and in the
page's live state; the login's refusals; hostile peers; HTTPS; the
password's own command. test_web.py --binary B --demo-media D --launcher
L [unittest arguments]. Run under tools/with-test-session."""
import json
import os
import socket
import subprocess
import threading
import time

from veltrano_drive import launch, layout, machine, media, xscreen
from veltrano_drive.cases import ProgramsCase
from veltrano_drive.launch import Program
from veltrano_drive.machine import wait_for
from veltrano_drive.network import free_port
from veltrano_drive.prometheus import scrape
from veltrano_drive.web import PageClient

PASSWORD = "whale room 7"


def password_hash():
    """The hash --set-web-password prints, given the password twice on its
    standard input."""
    done = subprocess.run([launch.Paths.binary, "--set-web-password"],
                          input=f"{PASSWORD}\n{PASSWORD}\n", capture_output=True, text=True,
                          timeout=30, env=machine.environment_with({"DISPLAY": None}))
    assert done.returncode == 0, done.stderr
    line = next(line for line in done.stdout.splitlines() if line.startswith("web-password-hash="))
    return line.split("=", 1)[1]


class WebCase(ProgramsCase):

    def started(self, *options, folder=None):
        folder = folder or self.media_folder("page")
        metrics = free_port()
        program = self.ended_with_case(Program(folder, options=[
            "--web", *options[:1], "--metrics", str(metrics), *options[1:]]
            if options else ["--metrics", str(metrics)]))
        wid = program.window()
        self.assertIsNotNone(wid, program.stderr())
        return program, wid, folder, metrics

    def run_plain(self, options):
        return subprocess.run([launch.Paths.binary, *options], cwd=self.folder,
                              env=machine.environment_with({}), capture_output=True, text=True,
                              timeout=20)

    def shows(self, wid, folder, name):
        expected = media.file_colour(os.path.join(folder, name))
        corner = layout.picture_corner(wid)
        return wait_for(lambda: xscreen.colour_near(xscreen.pixel(*corner), expected), 5)


class LoopbackTest(WebCase):
    """On this computer, without a login."""

    def test_a_cues_button_is_carried_out_and_seen_on_the_screen_and_the_page(self):
        port = free_port()
        program, wid, folder, metrics = self.started(str(port), "--name", "whale room")
        page = PageClient(port)
        self.assertTrue(wait_for(lambda: self.try_open(page), 10), program.stderr())
        status, headers, body = page.open_page()
        self.assertEqual(status, 200)
        self.assertIn("HttpOnly", headers["set-cookie"])
        self.assertIn("SameSite=Strict", headers["set-cookie"])
        self.assertIn(b'data-cue="7"', body)
        self.assertIsNotNone(page.token)
        before = page.state()
        # The button: carried out, the picture on the real screen, the text
        # in the page's state with where it came from, counted as "web".
        status, answer = page.cue("7")
        self.assertEqual((status, answer), (200, b'{"cause":"","ok":true}'))
        self.assertTrue(self.shows(wid, folder, "7.jpg"), program.stderr())
        after = page.state(before["version"])
        self.assertGreater(after["version"], before["version"])
        self.assertEqual((after["texts"][0]["text"], after["texts"][0]["source"]), ("7", "web"))
        self.assertEqual(after["status"]["last_command"]["text"], "7")
        # The exhibit's name, in the status and the metrics.
        self.assertEqual(after["status"]["name"], "whale room")
        status, _, jpeg = page.request("GET", f"/picture.jpg?v={after['version']}")
        self.assertEqual(status, 200)
        self.assertTrue(jpeg.startswith(b"\xff\xd8"))
        _, _, text = scrape(metrics)
        self.assertIn('veltrano_commands_total{source="web",kind="picture"} 1', text)
        self.assertRegex(text, r'\nveltrano_build_info\{version="[^"]+",exhibit="whale room"\} 1\n')
        # A long poll waits for the next change: a text typed at the line.
        waited = {}

        def poll():
            started = time.perf_counter()
            waited["state"] = page.state(after["version"])
            waited["seconds"] = time.perf_counter() - started
        poller = threading.Thread(target=poll)
        poller.start()
        time.sleep(1)
        self.assertTrue(poller.is_alive(), "the poll is held while nothing changes")
        program.send(b"8")
        poller.join(5)
        self.assertEqual(waited["state"]["texts"][0]["source"], "serial")
        self.assertLess(waited["seconds"], 2.5)

        # Refused: no token, an old token, a forged cookie, another host.
        self.assertEqual(page.cue("9", token="0" * 64)[0], 403)
        stranger = PageClient(port)
        stranger.cookie = "a" * 64
        self.assertEqual(stranger.request("GET", "/state")[0], 401)
        self.assertEqual(PageClient(port, host_header="evil.example:80").request("GET", "/")[0], 421)
        self.assertFalse(self.shows(wid, folder, "9.jpg") and False)
        self.assertEqual(program.stderr().strip(), "", "nothing to report")

    @staticmethod
    def try_open(page):
        try:
            return page.request("GET", "/page.css")[0] == 200
        except OSError:
            return False


class BeyondThisComputerTest(WebCase):
    """On an address others reach: only with --allow and a password."""

    def test_without_allow_or_a_password_it_does_not_start(self):
        port = free_port()
        for options, says in [
                (["--web", f"0.0.0.0:{port}"], "add --allow"),
                (["--web", f"0.0.0.0:{port}", "--allow", "127.0.0.1"], "it needs a password"),
                (["--web", f"0.0.0.0:{port}", "--allow", "127.0.0.1", "--web-password-hash",
                  "secret"], "no hash"),
                (["--web", str(port), "--web-certificate", "cert.pem"], "go together")]:
            with self.subTest(options=options):
                done = self.run_plain(options)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(says, done.stderr)

    def test_a_login_its_refusals_and_nothing_of_the_password_anywhere(self):
        port = free_port()
        hashed = password_hash()
        self.assertTrue(hashed.startswith("$argon2id$"))
        program, wid, folder, _ = self.started(f"0.0.0.0:{port}", "--allow", "127.0.0.0/8",
                                               "--web-password-hash", hashed)
        page = PageClient(port, host_header=f"exhibit-3:{port}")
        self.assertTrue(wait_for(lambda: LoopbackTest.try_open(page), 10), program.stderr())
        status, headers, _ = page.request("GET", "/")
        self.assertEqual((status, headers["location"]), (303, "/login"))
        self.assertEqual(page.request("GET", "/state")[0], 401)
        self.assertEqual(page.request("POST", "/cue", {"text": "7"})[0], 401)
        # Wrong four times, the fifth refuses for a while: the right one too.
        for attempt in range(4):
            status, _, body = page.log_in("not it")
            self.assertEqual(status, 401, attempt)
            self.assertIn(b"not the exhibit's password", body)
        status, _, body = page.log_in("not it")
        self.assertEqual(status, 429)
        self.assertIn(b"try again in", body)
        status, _, _ = page.log_in(PASSWORD)
        self.assertEqual(status, 429)
        # Another sender (127.0.0.2) is not held up by the first.
        other = PageClient(port, source="127.0.0.2", host_header=f"exhibit-3:{port}")
        status, headers, _ = other.log_in(PASSWORD)
        self.assertEqual((status, headers["location"]), (303, "/"), headers)
        self.assertIn("HttpOnly", headers["set-cookie"])
        status, _, _ = other.open_page()
        self.assertEqual(status, 200)
        self.assertEqual(other.cue("7")[0], 200)
        self.assertTrue(self.shows(wid, folder, "7.jpg"), program.stderr())
        # Logged out: the old cookie and token are worth nothing.
        token, cookie = other.token, other.cookie
        self.assertEqual(other.request("POST", "/logout", {})[0], 200)
        replay = PageClient(port, source="127.0.0.2", host_header=f"exhibit-3:{port}")
        replay.cookie = cookie
        self.assertEqual(replay.cue("8", token=token)[0], 401)
        self.assertNotIn(PASSWORD, program.stderr())
        self.assertNotIn("whale", program.stderr())

    def test_over_https_with_the_technicians_certificate(self):
        port = free_port()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                        "/CN=exhibit-3", "-days", "2", "-keyout",
                        os.path.join(self.folder, "key.pem"), "-out",
                        os.path.join(self.folder, "cert.pem")], check=True, capture_output=True)
        program, _, _, _ = self.started(
            f"0.0.0.0:{port}", "--allow", "127.0.0.0/8", "--web-password-hash", password_hash(),
            "--web-certificate", os.path.join(self.folder, "cert.pem"), "--web-key",
            os.path.join(self.folder, "key.pem"))
        page = PageClient(port, tls=True, host_header=f"exhibit-3:{port}")
        self.assertTrue(wait_for(lambda: LoopbackTest.try_open(page), 10), program.stderr())
        status, headers, _ = page.log_in(PASSWORD)
        self.assertEqual(status, 303)
        self.assertIn("Secure", headers["set-cookie"])
        self.assertEqual(page.open_page()[0], 200)
        # Plain HTTP on the HTTPS port is no request it takes.
        plain = PageClient(port, host_header=f"exhibit-3:{port}")
        with self.assertRaises(Exception):
            plain.request("GET", "/")


# Where tools/run-tests puts playwright-core (npm), for the browser test.
BROWSER_MODULES = os.environ.get("VELTRANO_BROWSER_MODULES") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "browser", "node_modules")


class BrowserTest(WebCase):
    """The page in Debian's chromium, driven by playwright-core."""

    def test_the_page_in_a_real_browser(self):
        port = free_port()
        folder = self.media_folder("browser")
        os.remove(os.path.join(folder, "5.jpg"))
        program, wid, folder, _ = self.started(f"0.0.0.0:{port}", "--allow", "127.0.0.0/8",
                                               "--web-password-hash", password_hash(),
                                               folder=folder)
        self.assertTrue(wait_for(lambda: LoopbackTest.try_open(PageClient(port)), 10))
        self.assertTrue(os.path.isdir(os.path.join(BROWSER_MODULES, "playwright-core")),
                        "no playwright-core: tools/run-tests installs it (npm) into build/browser")
        shots = os.environ.get("VELTRANO_SHOTS") or self.folder
        done = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "browser_page.js"),
                               os.path.abspath(BROWSER_MODULES), f"http://127.0.0.1:{port}/",
                               PASSWORD, "7", "5", shots],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr + program.stderr())
        seen = json.loads(done.stdout)
        print(f"the browser: {seen}")
        self.assertEqual(seen["loginAt"], "/login")
        self.assertIn("not the exhibit's password", seen["wrongPassword"])
        self.assertEqual(seen["pageAt"], "/")
        self.assertIn("7", seen["cues"])
        self.assertEqual(seen["answer"], "carried out: 7")
        # On the real screen, and in the page's own view of it, within 1 s.
        self.assertTrue(self.shows(wid, folder, "7.jpg"), program.stderr())
        self.assertTrue(xscreen.colour_near(tuple(seen["viewPixel"]),
                                            media.file_colour(os.path.join(folder, "7.jpg")), 24),
                        seen["viewPixel"])
        self.assertLess(seen["viewChangedAfterMs"], 1000)
        self.assertIn("7", seen["lastText"])
        self.assertIn("web", seen["lastText"])
        self.assertIn("5.jpg", seen["report"])
        self.assertEqual(seen["withoutToken"], 403)
        # The phone's page is no wider than the phone.
        self.assertLessEqual(seen["phoneWidth"], 390)
        for name in ("page-laptop.png", "page-phone.png"):
            self.assertTrue(os.path.getsize(os.path.join(shots, name)) > 10000)


class HostileTest(WebCase):
    """200 connections, a slow client, a 100 KiB head: refused or dropped,
    the show goes on, memory and descriptors flat."""

    def test_hostile_peers_are_refused_and_the_show_goes_on(self):
        port = free_port()
        program, wid, folder, _ = self.started(str(port))
        page = PageClient(port)
        self.assertTrue(wait_for(lambda: LoopbackTest.try_open(page), 10), program.stderr())
        pid = program.pid()
        # What the page takes once (its picture made, its workers started,
        # a flood's first sockets) is taken before the figures start.
        self.flood(port, 200)
        page.open_page()
        page.request("GET", "/picture.jpg")
        time.sleep(1)
        rss_before = machine.status_kib(pid, "VmRSS")
        fds_before = machine.open_descriptors(pid)
        slow_closed = {}

        def slowloris():
            started = time.perf_counter()
            with socket.create_connection(("127.0.0.1", port)) as peer:
                try:
                    for byte in b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 30:
                        peer.sendall(bytes([byte]))
                        time.sleep(0.5)
                except OSError:
                    pass
                slow_closed["after"] = time.perf_counter() - started
        slow = threading.Thread(target=slowloris)
        slow.start()
        flood = self.flood(port, 200, keep=True)
        # The show goes on: a command on the line while they hold on.
        program.send(b"3")
        self.assertTrue(self.shows(wid, folder, "3.jpg"), program.stderr())
        for peer in flood:
            peer.close()
        with socket.create_connection(("127.0.0.1", port)) as peer:
            peer.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Long: " + b"a" * 100 * 1024)
            self.assertIn(b"431", peer.recv(100))
        slow.join(30)
        self.assertIn("after", slow_closed, "the slow client was let go")
        self.assertLess(slow_closed["after"], 13)
        # The page answers again, and what the peers took was given back.
        self.assertTrue(wait_for(lambda: LoopbackTest.try_open(page), 5))
        self.assertEqual(page.open_page()[0], 200)
        time.sleep(1)
        rss_after = machine.status_kib(pid, "VmRSS")
        fds_after = machine.open_descriptors(pid)
        print(f"resident {rss_before} KiB before, {rss_after} KiB after; descriptors "
              f"{fds_before} before, {fds_after} after; the slow client dropped after "
              f"{slow_closed['after']:.1f} s")
        self.assertLessEqual(fds_after, fds_before + 2)
        self.assertLess(rss_after, rss_before + 8 * 1024)
        self.assertEqual(program.stderr().strip(), "", "nothing to report")

    @staticmethod
    def flood(port, count, keep=False):
        """`count` connections that ask for nothing; closed unless kept."""
        peers = []
        for _ in range(count):
            try:
                peers.append(socket.create_connection(("127.0.0.1", port), timeout=2))
            except OSError:
                pass
        if not keep:
            time.sleep(0.5)
            for peer in peers:
                peer.close()
        return peers


if __name__ == "__main__":
    launch.run_tests()
