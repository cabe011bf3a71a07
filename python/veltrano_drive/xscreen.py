"""The X screen: its windows, its pixels, screenshots, closing a window as a
window manager would, windows being mapped, the pointer's cursor and the
screen saver. Pixels are (r, g, b)."""
import ctypes
import os
import re
import select
import subprocess
import time

MAP_NOTIFY = 19
SCREEN_SAVER_ON = 1


def xlib():
    """libX11 through ctypes, with the signatures every user here needs."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


def open_display(x11):
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    return display


def private_screen(size):
    """An Xvfb of this size of the caller's own, DISPLAY set to it; the
    server process, to be terminated after."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                               f"{size[0]}x{size[1]}x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        number += os.read(read, 16)
    os.close(read)
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    return server


def find_windows(name_pattern):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name_pattern],
                         capture_output=True, text=True).stdout
    return [int(w) for w in out.split()]


def window_title(wid):
    return subprocess.run(["xdotool", "getwindowname", str(wid)],
                          capture_output=True, text=True).stdout.rstrip("\n")


def window_geometry(wid):
    """(x, y, width, height) of the window's client area on the screen."""
    out = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout
    field = lambda name: int(re.search(name + r":\s+(-?\d+)", out).group(1))
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"),
            field("Width"), field("Height"))


def screen_size():
    """(width, height) of the screen."""
    out = subprocess.run(["xdpyinfo"], capture_output=True, text=True).stdout
    return tuple(map(int, re.search(r"dimensions:\s+(\d+)x(\d+)", out).groups()))


def grab(x, y, width, height):
    """The screen's pixels in a rectangle, as rows of (r, g, b)."""
    raw = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}",
                          "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return [[tuple(raw[(row * width + col) * 3:(row * width + col) * 3 + 3])
             for col in range(width)] for row in range(height)]


def pixel(x, y):
    return grab(x, y, 1, 1)[0][0]


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True)


def colour_near(a, b, tolerance=16):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong),
                ("window", ctypes.c_ulong), ("override_redirect", ctypes.c_int)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", _XClientMessage), ("xmap", _XMapEvent),
                ("pad", ctypes.c_long * 24)]


def close_window(wid):
    """Asks the window to close, as a window manager's close button does
    (WM_DELETE_WINDOW); no window manager runs on the test screen."""
    x11 = xlib()
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    display = open_display(x11)
    event = _XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = wid
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, wid, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


class ScreenPixel:
    """Reads one pixel of the X screen quickly: one XGetImage round trip, fast
    enough to follow a blinking lamp."""

    def __init__(self):
        x11 = self.x11 = xlib()
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.display = open_display(x11)
        self.root = x11.XDefaultRootWindow(self.display)

    def at(self, x, y):
        image = self.x11.XGetImage(self.display, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        # An XImage begins with four ints (width, height, xoffset, format),
        # then the pointer to its data: 32 bits a pixel, blue first.
        data = ctypes.c_void_p.from_address(image + 16).value
        blue, green, red = ctypes.string_at(data, 3)
        self.x11.XFree(data)
        self.x11.XFree(image)
        return (red, green, blue)

    def row(self, x, y, width):
        """A row of `width` pixels from (x, y), as (r, g, b) each, in one
        round trip."""
        image = self.x11.XGetImage(self.display, self.root, x, y, width, 1, 0xFFFFFFFF, 2)
        data = ctypes.c_void_p.from_address(image + 16).value
        raw = ctypes.string_at(data, 4 * width)
        self.x11.XFree(data)
        self.x11.XFree(image)
        return [(raw[i + 2], raw[i + 1], raw[i]) for i in range(0, 4 * width, 4)]


class MapWatch:
    """Tells when a window with a given title is mapped on the screen, from
    the server's own MapNotify, without polling."""

    def __init__(self):
        x11 = self.x11 = xlib()
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
        x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                   ctypes.POINTER(ctypes.c_char_p)]
        self.display = open_display(x11)
        x11.XSelectInput(self.display, x11.XDefaultRootWindow(self.display),
                         1 << 19)  # SubstructureNotifyMask
        x11.XSync(self.display, 1)

    def wait(self, title, timeout=10):
        """(when, window) of the next window mapped with this title."""
        deadline = time.monotonic() + timeout
        event = _XEvent()
        while time.monotonic() < deadline:
            if not self.x11.XPending(self.display):
                select.select([self.x11.XConnectionNumber(self.display)], [], [], 0.1)
                continue
            self.x11.XNextEvent(self.display, ctypes.byref(event))
            when = time.monotonic()
            if event.type != MAP_NOTIFY:
                continue
            name = ctypes.c_char_p()
            if self.x11.XFetchName(self.display, event.xmap.window, ctypes.byref(name)) and \
                    name.value and name.value.decode(errors="replace") == title:
                return when, event.xmap.window
        raise RuntimeError(f"no window {title!r} was mapped")

    def close(self):
        self.x11.XCloseDisplay(self.display)


class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


class _SaverInfo(ctypes.Structure):
    _fields_ = [("window", ctypes.c_ulong), ("state", ctypes.c_int), ("kind", ctypes.c_int),
                ("til_or_since", ctypes.c_ulong), ("idle", ctypes.c_ulong),
                ("eventMask", ctypes.c_ulong)]


class CursorAndSaver:
    """The X server's view of the pointer's cursor and of its screen saver."""

    def __init__(self):
        self.x11 = xlib()
        self.xfixes = ctypes.cdll.LoadLibrary("libXfixes.so.3")
        self.xss = ctypes.cdll.LoadLibrary("libXss.so.1")
        self.xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
        self.xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        self.xss.XScreenSaverAllocInfo.restype = ctypes.POINTER(_SaverInfo)
        self.xss.XScreenSaverQueryInfo.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                                   ctypes.POINTER(_SaverInfo)]
        self.display = open_display(self.x11)

    def close(self):
        self.x11.XCloseDisplay(self.display)

    def cursor_opaque_pixels(self):
        image = self.xfixes.XFixesGetCursorImage(self.display)
        pixels = image.contents.pixels
        count = image.contents.width * image.contents.height
        opaque = sum(1 for i in range(count) if (pixels[i] >> 24) & 0xFF)
        self.x11.XFree(image)
        return opaque

    def saver_state(self):
        info = self.xss.XScreenSaverAllocInfo()
        self.xss.XScreenSaverQueryInfo(self.display, self.x11.XDefaultRootWindow(self.display), info)
        state = info.contents.state
        self.x11.XFree(info)
        return state
