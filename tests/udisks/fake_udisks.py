#!/usr/bin/python3
"""A stand-in for UDisks2 on a private bus: OpenForBackup of the block object NAME hands out a
read-only descriptor of IMAGE. Usage: fake_udisks.py BUS_ADDRESS NAME IMAGE [deny]
With "deny" every call is refused as polkit refuses an unauthorized user."""
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

address, name, image = sys.argv[1:4]
deny = len(sys.argv) > 4 and sys.argv[4] == "deny"
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
owned = dbus.service.BusName("org.freedesktop.UDisks2", bus)


class Block(dbus.service.Object):
    calls = 0

    @dbus.service.method("org.freedesktop.UDisks2.Block", in_signature="a{sv}",
                         out_signature="h")
    def OpenForBackup(self, options):
        Block.calls += 1
        with open(os.environ["FAKE_UDISKS_LOG"], "a") as log:
            log.write("OpenForBackup %s\n" % self._object_path)
        if deny:
            raise dbus.exceptions.DBusException(
                "Not authorized to perform operation",
                name="org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain")
        fd = os.open(image, os.O_RDONLY)
        handed = dbus.types.UnixFd(fd)  # a copy of its own
        os.close(fd)
        return handed


Block(bus, "/org/freedesktop/UDisks2/block_devices/" + name)
print("ready", flush=True)
GLib.MainLoop().run()
