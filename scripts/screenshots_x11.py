#!/usr/bin/env python3
"""Small X11 tools for the screenshots, over libX11 and libXtst through ctypes (no extra
packages): a minimal system tray that docks tray icons, pointer clicks, and a PNG of the
screen.

  screenshots_x11.py tray X Y          run a tray at X,Y until killed
  screenshots_x11.py click X Y BUTTON  move the pointer there and click
  screenshots_x11.py move X Y          move the pointer there
  screenshots_x11.py grab FILE [X Y W H]  save the screen (or a part) as PNG
"""
import ctypes
import ctypes.util
import struct
import sys
import time
import zlib

xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong

xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = Window
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XDefaultScreen.argtypes = [ctypes.c_void_p]
xlib.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
xlib.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
xlib.XInternAtom.restype = Atom
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XCreateSimpleWindow.restype = Window
xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_uint,
                                     ctypes.c_ulong, ctypes.c_ulong]
xlib.XSetSelectionOwner.argtypes = [ctypes.c_void_p, Atom, Window, ctypes.c_ulong]
xlib.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long,
                            ctypes.c_void_p]
xlib.XSelectInput.argtypes = [ctypes.c_void_p, Window, ctypes.c_long]
xlib.XMapWindow.argtypes = [ctypes.c_void_p, Window]
xlib.XPending.argtypes = [ctypes.c_void_p]
xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
xlib.XReparentWindow.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int]
xlib.XMoveResizeWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_uint, ctypes.c_uint]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xlib.XGetImage.restype = ctypes.c_void_p
xlib.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                           ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                      ctypes.c_ulong]


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", Window), ("message_type", Atom), ("format", ctypes.c_int),
                ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("client", ClientMessage),
                ("pad", ctypes.c_long * 24)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int),
                ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
                ("blue_mask", ctypes.c_ulong)]


CLIENT_MESSAGE = 33
STRUCTURE_NOTIFY_MASK = 1 << 17
ICON = 24


def open_display():
    display = xlib.XOpenDisplay(None)
    if not display:
        sys.exit("screenshots_x11: no X display")
    return display


def tray(x, y):
    """Owns the system tray selection and docks every icon that asks, side by side."""
    d = open_display()
    screen = xlib.XDefaultScreen(d)
    root = xlib.XDefaultRootWindow(d)
    host = xlib.XCreateSimpleWindow(d, root, x, y, ICON * 4, ICON, 0, 0, 0xE8E8E8)
    xlib.XMapWindow(d, host)
    selection = xlib.XInternAtom(d, b"_NET_SYSTEM_TRAY_S%d" % screen, 0)
    opcode = xlib.XInternAtom(d, b"_NET_SYSTEM_TRAY_OPCODE", 0)
    manager = xlib.XInternAtom(d, b"MANAGER", 0)
    xlib.XSetSelectionOwner(d, selection, host, 0)
    announce = XEvent()
    announce.client.type = CLIENT_MESSAGE
    announce.client.window = root
    announce.client.message_type = manager
    announce.client.format = 32
    announce.client.l[0] = 0
    announce.client.l[1] = selection
    announce.client.l[2] = host
    xlib.XSendEvent(d, root, 0, STRUCTURE_NOTIFY_MASK, ctypes.byref(announce))
    xlib.XFlush(d)
    docked = 0
    event = XEvent()
    while True:
        while xlib.XPending(d):
            xlib.XNextEvent(d, ctypes.byref(event))
            c = event.client
            if event.type == CLIENT_MESSAGE and c.message_type == opcode and c.l[1] == 0:
                icon = Window(c.l[2])
                xlib.XReparentWindow(d, icon, host, docked * ICON, 0)
                xlib.XMoveResizeWindow(d, icon, docked * ICON, 0, ICON, ICON)
                xlib.XMapWindow(d, icon)
                xlib.XFlush(d)
                docked += 1
        time.sleep(0.05)


def click(x, y, button):
    d = open_display()
    xtst.XTestFakeMotionEvent(d, -1, x, y, 0)
    xlib.XSync(d, 0)
    time.sleep(0.2)
    if button:
        xtst.XTestFakeButtonEvent(d, button, 1, 0)
        xlib.XSync(d, 0)
        time.sleep(0.1)
        xtst.XTestFakeButtonEvent(d, button, 0, 0)
    xlib.XSync(d, 0)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def grab(path, x=None, y=None, w=None, h=None):
    d = open_display()
    screen = xlib.XDefaultScreen(d)
    if x is None:
        x, y = 0, 0
        w, h = xlib.XDisplayWidth(d, screen), xlib.XDisplayHeight(d, screen)
    ZPIXMAP = 2
    ptr = xlib.XGetImage(d, xlib.XDefaultRootWindow(d), x, y, w, h, 0xFFFFFFFF, ZPIXMAP)
    if not ptr:
        sys.exit("screenshots_x11: cannot read the screen")
    image = ctypes.cast(ptr, ctypes.POINTER(XImage)).contents
    if image.bits_per_pixel != 32:
        sys.exit("screenshots_x11: need a 24-bit screen")
    stride = image.bytes_per_line
    data = ctypes.string_at(image.data, stride * image.height)
    rows = []
    for r in range(image.height):
        line = data[r * stride:r * stride + image.width * 4]
        # BGRX in memory -> RGB
        rgb = bytearray(image.width * 3)
        rgb[0::3] = line[2::4]
        rgb[1::3] = line[1::4]
        rgb[2::3] = line[0::4]
        rows.append(bytes(rgb))
    with open(path, "wb") as f:
        f.write(png(image.width, image.height, rows))


def main(argv):
    if len(argv) >= 4 and argv[1] == "tray":
        tray(int(argv[2]), int(argv[3]))
    elif len(argv) >= 5 and argv[1] == "click":
        click(int(argv[2]), int(argv[3]), int(argv[4]))
    elif len(argv) >= 4 and argv[1] == "move":
        click(int(argv[2]), int(argv[3]), 0)
    elif len(argv) == 3 and argv[1] == "grab":
        grab(argv[2])
    elif len(argv) == 7 and argv[1] == "grab":
        grab(argv[2], *(int(v) for v in argv[3:7]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
