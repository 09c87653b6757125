"""Keys, clicks and the wheel as a user gives them: real X input events (XTEST, through xdotool)
to the window that has the focus, which is made the active window first."""


def activate(window):
    window.display.run(["xdotool", "windowactivate", "--sync", str(window.id)])


def press(window, *keys):
    """Presses each key combination in turn, e.g. press(w, "ctrl+plus", "F5")."""
    activate(window)
    window.display.run(["xdotool", "key", "--clearmodifiers", *keys])


def click(window, x=300, y=300, button=1):
    """A click at (x, y) of the window's client area."""
    activate(window)
    window.display.run(["xdotool", "mousemove", "--window", str(window.id), str(x), str(y),
                        "click", str(button)])


def wheel_with_control(window, notches, x=300, y=300):
    """Turns the wheel with Ctrl held: positive notches away from the user (up), negative
    towards."""
    activate(window)
    button = "4" if notches > 0 else "5"
    window.display.run(["xdotool", "mousemove", "--window", str(window.id), str(x), str(y),
                        "keydown", "ctrl", "click", "--repeat", str(abs(notches)), button,
                        "keyup", "ctrl"])
