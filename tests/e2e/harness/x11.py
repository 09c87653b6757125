"""The two window-manager requests that no installed command-line tool sends: changing a window's
_NET_WM_STATE and asking for it to be closed (_NET_CLOSE_WINDOW). Both go to the root window as
the EWMH says, so the window manager carries them out as it would for a user."""

import ctypes
import ctypes.util

_ClientMessage = 33
_SubstructureNotifyMask = 1 << 19
_SubstructureRedirectMask = 1 << 20

_NET_WM_STATE_REMOVE = 0
_NET_WM_STATE_ADD = 1
_SOURCE_PAGER = 2  # a tool acting for the user, so the window manager does not second-guess it


class _ClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessageEvent), ("pad", ctypes.c_long * 24)]


def _xlib():
    lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    lib.XFlush.argtypes = [ctypes.c_void_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return lib


def _send_to_root(display_name: str, window: int, message: str, data) -> None:
    lib = _xlib()
    dpy = lib.XOpenDisplay(display_name.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display_name}")
    try:
        ev = _XEvent()
        ev.xclient.type = _ClientMessage
        ev.xclient.send_event = 1
        ev.xclient.display = dpy
        ev.xclient.window = window
        ev.xclient.message_type = lib.XInternAtom(dpy, message.encode(), 0)
        ev.xclient.format = 32
        for i, value in enumerate(data):
            if isinstance(value, str):
                value = lib.XInternAtom(dpy, value.encode(), 0)
            ev.xclient.data[i] = value
        root = lib.XDefaultRootWindow(dpy)
        lib.XSendEvent(dpy, root, 0, _SubstructureRedirectMask | _SubstructureNotifyMask,
                       ctypes.byref(ev))
        lib.XFlush(dpy)
    finally:
        lib.XCloseDisplay(dpy)


def set_maximized(display_name: str, window: int, on: bool) -> None:
    action = _NET_WM_STATE_ADD if on else _NET_WM_STATE_REMOVE
    _send_to_root(display_name, window, "_NET_WM_STATE",
                  [action, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
                   _SOURCE_PAGER, 0])


def request_close(display_name: str, window: int) -> None:
    _send_to_root(display_name, window, "_NET_CLOSE_WINDOW", [0, _SOURCE_PAGER, 0, 0, 0])
