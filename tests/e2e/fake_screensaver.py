"""A stand-in for a desktop session's org.freedesktop.ScreenSaver service on
the session bus given in DBUS_SESSION_BUS_ADDRESS: answers Inhibit with a
cookie and prints every call, a line each, for the test that reads them."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.ScreenSaver"


class ScreenSaver(dbus.service.Object):
    cookie = 4100

    @dbus.service.method(NAME, in_signature="ss", out_signature="u")
    def Inhibit(self, application, reason):
        ScreenSaver.cookie += 1
        print(f"Inhibit {application} {ScreenSaver.cookie} {reason}", flush=True)
        return ScreenSaver.cookie

    @dbus.service.method(NAME, in_signature="u")
    def UnInhibit(self, cookie):
        print(f"UnInhibit {cookie}", flush=True)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # Held until the end: the name is given up when this object goes.
    name = dbus.service.BusName(NAME, bus)
    ScreenSaver(bus, "/org/freedesktop/ScreenSaver")
    print("ready", name.get_name(), flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
