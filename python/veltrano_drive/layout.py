"""The program's window as its design lays it out: its caption, the places
of its controls in its client area (x, y, width, height in pixels), and the
operator's clicks and typing there."""
import subprocess
import time

from . import xscreen

CAPTION = "Ystrelan / Kovabrin / Q. X. 04-27-2006"
DESIGN_SIZE = (1016, 734)

PICTURE_AREA = (40, 72, 953, 593)
ECHO_BOX = (672, 8, 65, 59)
EXECUTE_LAMP = (856, 8, 65, 25)
LOOP_LAMP = (856, 40, 65, 25)
ENTRY_BOX = (928, 8, 81, 25)
TIME_BOX = (248, 672, 209, 38)
BUTTON = (928, 40, 81, 25)
DATE_BOX = (40, 672, 201, 38)
SOUND_STRIP = (472, 672, 236, 33)
TITLE = (40, 8, 377, 57)
RECEIVED_LABEL = (424, 8, 241, 57)
EXECUTING_LABEL = (744, 8, 105, 25)
LOOPING_LABEL = (744, 40, 105, 25)
# What shows the same while the program waits: a report must cover none of it.
STILL_CONTROLS = {"date": DATE_BOX, "sound strip": SOUND_STRIP, "title": TITLE,
                  "Received": RECEIVED_LABEL, "Executing": EXECUTING_LABEL,
                  "Looping": LOOPING_LABEL, "entry box": ENTRY_BOX, "button": BUTTON}


def on_screen(wid, place):
    """A place of the design where the window shows it on the screen."""
    x, y, _, _ = xscreen.window_geometry(wid)
    return x + place[0], y + place[1], place[2], place[3]


def full_screen(place, screen_size):
    """A place of the design where the full-screen window shows it: the
    design scaled as a whole to fit the screen, and centred."""
    width, height = screen_size
    scale = min(width / DESIGN_SIZE[0], height / DESIGN_SIZE[1])
    left = (width - round(DESIGN_SIZE[0] * scale)) // 2
    top = (height - round(DESIGN_SIZE[1] * scale)) // 2
    x, y = left + round(place[0] * scale), top + round(place[1] * scale)
    right = left + round((place[0] + place[2]) * scale)
    bottom = top + round((place[1] + place[3]) * scale)
    return x, y, right - x, bottom - y


def picture_corner(wid):
    """The screen point near the picture area's top left corner, where the
    demo pictures show their own colour (their letter is in the middle)."""
    x, y, _, _ = on_screen(wid, PICTURE_AREA)
    return x + 10, y + 10


def centre(wid, place):
    x, y, width, height = on_screen(wid, place)
    return x + width // 2, y + height // 2


def lamp_colour(wid, lamp, pixel=None):
    x, y = centre(wid, lamp)
    return (pixel or xscreen.ScreenPixel()).at(x, y)


def click(wid, place):
    x, y = centre(wid, place)
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)


def box_text(wid, place):
    """The text a box shows, as the operator would copy it: select all of it
    and read the X selection."""
    click(wid, place)
    subprocess.run(["xdotool", "key", "ctrl+a"], check=True)
    time.sleep(0.1)
    return subprocess.run(["xclip", "-o", "-selection", "primary"], capture_output=True,
                          text=True).stdout


def type_into(wid, place, text, then=None):
    """Replaces a box's text by typing, then presses the key `then`, if any."""
    click(wid, place)
    subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], check=True)
    if text:
        subprocess.run(["xdotool", "type", text], check=True)
    if then:
        subprocess.run(["xdotool", "key", then], check=True)


def enter_command(wid, text):
    """The operator's manual command: typed into the entry box, then the
    button clicked."""
    type_into(wid, ENTRY_BOX, text)
    click(wid, BUTTON)
