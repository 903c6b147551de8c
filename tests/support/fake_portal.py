#!/usr/bin/python3
"""A stand-in for the desktop portal's ScreenCast and RemoteDesktop interfaces on the session bus.

Owns org.freedesktop.portal.Desktop, answers every request with Request.Response on the path the portal
derives from the caller's unique name and the handle token, and appends each call with its options to a
JSON-lines log. Every behaviour a test needs is chosen on the command line (see --help).
Run with the distribution's /usr/bin/python3: it needs python3-dbus and python3-gi.
"""

import argparse
import json
import os
import socket
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SCREEN_CAST = "org.freedesktop.portal.ScreenCast"
REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
STEPS = ["CreateSession", "SelectSources", "SelectDevices", "Start", "OpenPipeWireRemote", "ConnectToEIS"]


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--log", required=True, help="JSON-lines file that receives every call")
    parser.add_argument("--code", action="append", default=[], metavar="STEP=N",
                        help="the Response code of a request step (default 0)")
    parser.add_argument("--error", action="append", default=[], choices=STEPS,
                        help="the step's method call gets a D-Bus error reply")
    parser.add_argument("--silent", action="append", default=[], choices=STEPS[:4],
                        help="the step's request never gets a Response")
    parser.add_argument("--answer-before-reply", action="store_true",
                        help="send each Response before the method call's reply")
    parser.add_argument("--start-delay-ms", type=int, default=0,
                        help="hold the Start answer this long, as a consent dialog does")
    parser.add_argument("--streams", type=int, default=1, help="streams in the Start answer")
    parser.add_argument("--stream-size", default="1920x1080", help="WxH of each stream")
    parser.add_argument("--no-position", action="store_true", help="streams carry no \"position\"")
    parser.add_argument("--no-size", action="store_true", help="streams carry no \"size\"")
    parser.add_argument("--wrong-type", action="append", default=[],
                        choices=["session_handle", "streams", "position", "size"],
                        help="send this answer member with another D-Bus type than the portal's")
    parser.add_argument("--empty-session-handle", action="store_true")
    parser.add_argument("--restore-token", help="\"restore_token\" of the Start answer (none when absent)")
    parser.add_argument("--no-remote-desktop", action="store_true", help="offer no RemoteDesktop interface")
    parser.add_argument("--pipewire-socket",
                        help="OpenPipeWireRemote returns a socket connected to this path; without it, one end "
                             "of a socket pair")
    parser.add_argument("--eis-socket",
                        help="ConnectToEIS returns a socket connected to this path; without it, one end of a "
                             "socket pair")
    return parser.parse_args()


ARGS = parse_arguments()
CODES = {}
for entry in ARGS.code:
    step, _, value = entry.partition("=")
    CODES[step] = int(value)
WIDTH, HEIGHT = (int(part) for part in ARGS.stream_size.split("x"))

DBusGMainLoop(set_as_default=True)
BUS = dbus.SessionBus()
LOG = open(ARGS.log, "a", encoding="utf-8")
# Session objects by path; a client's next session may reuse a path whose session it never closed.
SESSIONS = {}
# Socket-pair ends whose peers must stay open while the descriptors handed out are in use.
KEPT = []


def signature_of(value):
    for kind, signature in ((dbus.Boolean, "b"), (dbus.Byte, "y"), (dbus.Int16, "n"), (dbus.UInt16, "q"),
                            (dbus.Int32, "i"), (dbus.UInt32, "u"), (dbus.Int64, "x"), (dbus.UInt64, "t"),
                            (dbus.Double, "d"), (dbus.ObjectPath, "o"), (dbus.Signature, "g"),
                            (dbus.String, "s")):
        if isinstance(value, kind):
            return signature
    if isinstance(value, dbus.Dictionary):
        return "a{" + (value.signature or "") + "}"
    if isinstance(value, dbus.Array):
        return "a" + (value.signature or "")
    if isinstance(value, dbus.Struct):
        return "(" + (value.signature or "") + ")"
    return "?"


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(key): plain(item) for key, item in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(item) for item in value]
    return str(value)


def log_call(method, sender, **fields):
    entry = {"method": method, "sender": str(sender)}
    for key, value in fields.items():
        if key == "options":
            entry[key] = {str(name): [signature_of(item), plain(item)] for name, item in value.items()}
        else:
            entry[key] = plain(value)
    LOG.write(json.dumps(entry) + "\n")
    LOG.flush()


def request_path(sender, options):
    token = str(options.get("handle_token", "t"))
    return PATH + "/request/" + str(sender)[1:].replace(".", "_") + "/" + token


def send_response(path, code, results):
    message = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
    message.append(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
    BUS.send_message(message)
    return False


def answer(step, sender, options, results):
    """The request object's path; its Response follows the reply (or precedes it in answer-before-reply)."""
    if step in ARGS.error:
        raise dbus.exceptions.DBusException("fake portal: " + step + " refused",
                                            name="org.freedesktop.DBus.Error.Failed")
    path = request_path(sender, options)
    if step not in ARGS.silent:
        code = CODES.get(step, 0)
        delay = ARGS.start_delay_ms if step == "Start" else 0
        if ARGS.answer_before_reply and delay == 0:
            send_response(path, code, results)
        else:
            GLib.timeout_add(10 + delay, send_response, path, code, results)
    return dbus.ObjectPath(path)


def descriptor(step, socket_path):
    if step in ARGS.error:
        raise dbus.exceptions.DBusException("fake portal: " + step + " refused",
                                            name="org.freedesktop.DBus.Error.Failed")
    if socket_path:
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.connect(socket_path)
    else:
        connection, peer = socket.socketpair()
        KEPT.append(peer)
    handed = dbus.types.UnixFd(connection)
    connection.close()
    return handed


class Session(dbus.service.Object):
    def __init__(self, path):
        super().__init__(BUS, path)
        self.path = path

    @dbus.service.method(SESSION, in_signature="", out_signature="", sender_keyword="sender")
    def Close(self, sender=None):
        log_call("Close", sender, path=self.path)
        self.remove_from_connection()
        SESSIONS.pop(self.path, None)


def stream_entry(position):
    properties = {"source_type": dbus.UInt32(1)}
    if not ARGS.no_position:
        if "position" in ARGS.wrong_type:
            properties["position"] = dbus.Struct((dbus.UInt32(WIDTH * position), dbus.UInt32(0)), signature="uu")
        else:
            properties["position"] = dbus.Struct((dbus.Int32(WIDTH * position), dbus.Int32(0)), signature="ii")
    if not ARGS.no_size:
        if "size" in ARGS.wrong_type:
            properties["size"] = dbus.String("%dx%d" % (WIDTH, HEIGHT))
        else:
            properties["size"] = dbus.Struct((dbus.Int32(WIDTH), dbus.Int32(HEIGHT)), signature="ii")
    return dbus.Struct((dbus.UInt32(40 + position), dbus.Dictionary(properties, signature="sv")),
                       signature="ua{sv}")


class ScreenCastPortal(dbus.service.Object):
    def __init__(self):
        super().__init__(BUS, PATH)

    @dbus.service.method(SCREEN_CAST, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        log_call("CreateSession", sender, options=options)
        token = str(options.get("session_handle_token", "s"))
        handle = PATH + "/session/" + str(sender)[1:].replace(".", "_") + "/" + token
        if "CreateSession" not in ARGS.error and handle not in SESSIONS:
            SESSIONS[handle] = Session(handle)
        if ARGS.empty_session_handle:
            value = dbus.String("")
        elif "session_handle" in ARGS.wrong_type:
            value = dbus.ObjectPath(handle)
        else:
            value = dbus.String(handle)
        return answer("CreateSession", sender, options, {"session_handle": value})

    @dbus.service.method(SCREEN_CAST, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        log_call("SelectSources", sender, session=session, options=options)
        return answer("SelectSources", sender, options, {})

    @dbus.service.method(SCREEN_CAST, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent_window, options, sender=None):
        log_call("Start", sender, session=session, parent_window=parent_window, options=options)
        results = {}
        if "streams" in ARGS.wrong_type:
            results["streams"] = dbus.String("not streams")
        else:
            results["streams"] = dbus.Array([stream_entry(n) for n in range(ARGS.streams)],
                                            signature="(ua{sv})")
        if ARGS.restore_token is not None:
            results["restore_token"] = dbus.String(ARGS.restore_token)
        return answer("Start", sender, options, results)

    @dbus.service.method(SCREEN_CAST, in_signature="oa{sv}", out_signature="h", sender_keyword="sender")
    def OpenPipeWireRemote(self, session, options, sender=None):
        log_call("OpenPipeWireRemote", sender, session=session, options=options)
        return descriptor("OpenPipeWireRemote", ARGS.pipewire_socket)


class FullPortal(ScreenCastPortal):
    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        log_call("SelectDevices", sender, session=session, options=options)
        return answer("SelectDevices", sender, options, {})

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}", out_signature="h", sender_keyword="sender")
    def ConnectToEIS(self, session, options, sender=None):
        log_call("ConnectToEIS", sender, session=session, options=options)
        return descriptor("ConnectToEIS", ARGS.eis_socket)


def main():
    portal = ScreenCastPortal() if ARGS.no_remote_desktop else FullPortal()
    # Owned last: a client that sees the name finds the objects in place.
    name = dbus.service.BusName(SERVICE, BUS, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    # Ends without releasing the name: the bus frees it with the connection, even when the bus is going too.
    LOG.close()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
