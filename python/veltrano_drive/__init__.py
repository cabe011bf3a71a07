"""Drives the built veltrano program from outside, as its users meet it: the
end-to-end tests, the soak, the headless demo and the benchmarks all use it.

- launch: where the pieces are, and the program on its serial line (through
  the port-1 launcher, or started directly);
- layout: the window's caption and the places in its design, and the
  operator's clicks and typing there;
- xscreen: the X screen (windows, pixels, screenshots, closing a window,
  windows being mapped, the cursor and the screen saver);
- wayland: a headless sway of the tests' own, its windows, output and
  screenshots;
- audio: the sound server's recorder and what a recording holds, a private
  sound server;
- media: the demo media, tones and photo-like pictures;
- machine: waiting, other load, and what a process uses;
- cases: an end-to-end test case's folder and the programs it started.

It needs the test session of tools/with-test-session (an X screen and a sound
server with the null sink testsink), which also puts this package on
PYTHONPATH."""
