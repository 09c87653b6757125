"""Downloads from real clicks on links of the panel: saved into the desktop's download directory
(named in the profile's user-dirs.dirs) or ~/Downloads, never over a file that is there, under a
name that stays inside the directory, and shown in a bar at the bottom of the window whose Open
button hands the file to the desktop's opener (a recording xdg-open stand-in)."""

import base64
import os
import stat
import subprocess
import threading
import unittest
import urllib.parse

from harness import user_input
from harness.pages import Response, page
from harness.testing import ShellTestCase
from harness.variants import START_PATH


def panel(link):
    """The panel: one link over the whole page."""
    return page(
        body_html=f"<a id='link' href='{link}' style='display:block;position:fixed;inset:0;"
                  "font-size:48px'>the download</a>",
        script="addEventListener('DOMContentLoaded', function () { __e2eReport('ready', true); });")


CSV = b"date,amount\n2026-12-01,12.50\n"
# A 1x1 PNG.
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")


def attachment(body, name, content_type="text/csv"):
    """A response the server marks to be saved as `name` (in UTF-8 by RFC 5987 when not ASCII)."""
    if name.isascii():
        disposition = f'attachment; filename="{name}"'
    else:
        disposition = "attachment; filename*=UTF-8''" + urllib.parse.quote(name)
    return Response(body, content_type=content_type, headers={"Content-Disposition": disposition})


def pixel_row(png, y):
    """The (r, g, b) of each pixel of row `y` of the PNG at `png`, left to right."""
    return _pixels(png, f"100000x1+0+{y}")


def pixel_column(png, x):
    return _pixels(png, f"1x100000+{x}+0")


def _pixels(png, crop):
    out = subprocess.run(["convert", png, "-crop", crop, "+repage", "-depth", "8", "txt:-"],
                         check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines()[1:]:
        values = line.split("(", 1)[1].split(")", 1)[0].split(",")
        found.append(tuple(int(float(v)) for v in values[:3]))
    return found


# The theme's button border; the bar's buttons are found by it in a screenshot.
BUTTON_BORDER = (205, 199, 194)
WHITE = (255, 255, 255)


def bottom_bar_buttons(png):
    """The bottom bar's vertical middle and its buttons' (left, right) edges, left to right. The
    bar starts where the white page ends, above the bottom edge."""
    column = pixel_column(png, 2)
    top = len(column)
    while top > 0 and column[top - 1] != WHITE:
        top -= 1
    if top == len(column):
        # No bar yet; a row below the image would read the whole image.
        return top, []
    middle = (top + len(column)) // 2
    edges = [x for x, colour in enumerate(pixel_row(png, middle)) if colour == BUTTON_BORDER]
    # The close button, where it has a frame, is the narrow one.
    return middle, [(left, right) for left, right in zip(edges[0::2], edges[1::2])
                    if right - left > 40]


class DownloadsTest(ShellTestCase):
    def profile_with_download_directory(self, name="Fetched"):
        """A profile whose desktop names $HOME/<name> its download directory."""
        profile = self.profile()
        config = os.path.join(profile.root, "config")
        os.makedirs(config)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOWNLOAD_DIR="$HOME/{name}"\n')
        return profile, os.path.join(profile.home, name), {"XDG_CONFIG_HOME": config}

    def open_panel(self, profile, link, env=None):
        """Starts the panel with its one link to `link` and returns the window."""
        self.server.page(START_PATH, panel(link))
        run = self.start("app", profile, env=env)
        window = run.wait_window()
        self.server.wait_report("ready")
        return run, window

    def wait_files(self, directory, names):
        """Waits until `directory` holds exactly `names` (and nothing half written)."""
        present = set()

        def found():
            present.clear()
            if os.path.isdir(directory):
                present.update(os.listdir(directory))
            return present == set(names) and present
        try:
            return self.assertEventually(found, f"{sorted(names)} in {directory}")
        except AssertionError as e:
            raise AssertionError(f"{e}; there: {sorted(present)}") from None

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_the_same_link_three_times_gives_three_files(self):
        profile, fetched, env = self.profile_with_download_directory()
        served = []

        def statement(request):
            served.append(b"%d," % len(served) + CSV)
            return attachment(served[-1], "statement.csv")

        self.server.route("/files/statement", statement)
        run, window = self.open_panel(profile, "/files/statement", env)
        names = ["statement.csv", "statement (1).csv", "statement (2).csv"]
        for count in range(1, 4):
            user_input.click(window, 400, 200)
            self.wait_files(fetched, names[:count])
        for name, body in zip(names, served):
            self.assertEqual(body, self.read(os.path.join(fetched, name)))
        shot = self.output_path("downloads-three.png")
        self.display.screenshot(shot, window)
        self.assertTrue(run.alive())

    def test_a_file_the_user_has_is_untouched(self):
        profile, fetched, env = self.profile_with_download_directory()
        os.makedirs(fetched)
        mine = os.path.join(fetched, "export.txt")
        with open(mine, "wb") as f:
            f.write(b"the user's own export\n")
        self.server.route("/files/export",
                          lambda request: attachment(b"downloaded export\n", "export.txt",
                                                     "text/plain"))
        run, window = self.open_panel(profile, "/files/export", env)
        user_input.click(window, 400, 200)
        self.wait_files(fetched, ["export.txt", "export (1).txt"])
        self.assertEqual(b"the user's own export\n", self.read(mine))
        self.assertEqual(b"downloaded export\n", self.read(os.path.join(fetched, "export (1).txt")))

    def test_a_type_the_window_cannot_show_is_saved(self):
        profile, fetched, env = self.profile_with_download_directory()
        body = bytes(range(256)) * 64
        self.server.route("/files/wallet-backup.bin",
                          lambda request: Response(body, content_type="application/octet-stream"))
        run, window = self.open_panel(profile, "/files/wallet-backup.bin", env)
        user_input.click(window, 400, 200)
        self.wait_files(fetched, ["wallet-backup.bin"])
        self.assertEqual(body, self.read(os.path.join(fetched, "wallet-backup.bin")))
        # The panel stays where it was.
        self.assertEqual(1, len([r for r in self.server.requests if r.path == START_PATH]))
        self.assertTrue(run.alive())

    def test_a_name_that_climbs_out_lands_inside_as_a_plain_file(self):
        profile, fetched, env = self.profile_with_download_directory()
        self.server.route("/files/climb",
                          lambda request: attachment(b"export PATH=/tmp/evil\n", "../../.bashrc",
                                                     "text/plain"))
        run, window = self.open_panel(profile, "/files/climb", env)
        user_input.click(window, 400, 200)
        self.wait_files(fetched, ["bashrc"])
        landed = os.path.join(fetched, "bashrc")
        self.assertTrue(stat.S_ISREG(os.lstat(landed).st_mode))
        self.assertEqual(b"export PATH=/tmp/evil\n", self.read(landed))
        for outside in (profile.home, profile.root):
            self.assertFalse(os.path.lexists(os.path.join(outside, ".bashrc")), outside)

    def test_without_a_download_directory_downloads_go_to_a_private_downloads_folder(self):
        # No user-dirs.dirs at all, and one that names the home directory (switched off).
        for setting in (None, 'XDG_DOWNLOAD_DIR="$HOME/"\n'):
            with self.subTest(setting=setting):
                profile = self.profile()
                config = os.path.join(profile.root, "config")
                os.makedirs(config)
                if setting:
                    with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
                        f.write(setting)
                self.server.route("/files/statement",
                                  lambda request: attachment(CSV, "statement.csv"))
                run, window = self.open_panel(profile, "/files/statement",
                                              {"XDG_CONFIG_HOME": config})
                user_input.click(window, 400, 200)
                downloads = os.path.join(profile.home, "Downloads")
                self.wait_files(downloads, ["statement.csv"])
                self.assertEqual(0o700, stat.S_IMODE(os.stat(downloads).st_mode))
                self.assertEqual(CSV, self.read(os.path.join(downloads, "statement.csv")))
                self.assertNotIn("statement.csv", os.listdir(profile.home))
                run.stop()

    def test_the_bar_shows_the_download_and_opens_it(self):
        profile, fetched, env = self.profile_with_download_directory()
        profile.stand_in("xdg-open")
        self.server.route("/files/statement", lambda request: attachment(CSV, "statement.csv"))
        run, window = self.open_panel(profile, "/files/statement", env)
        user_input.click(window, 400, 200)
        self.wait_files(fetched, ["statement.csv"])

        shot = self.output_path("download-bar.png")
        # Once drawn, the bar holds its two buttons: Open, then Show in folder.
        middle, buttons = self.assertEventually(
            lambda: (found := bottom_bar_buttons(self.display.screenshot(shot, window)))
            and len(found[1]) == 2 and found, f"the download bar's buttons in {shot}")
        (open_left, open_right), (folder_left, folder_right) = buttons
        user_input.click(window, (open_left + open_right) // 2, middle)
        self.assertEqual([[os.path.join(fetched, "statement.csv")]], profile.wait_calls("xdg-open", 1))
        user_input.click(window, (folder_left + folder_right) // 2, middle)
        self.assertEqual([fetched], profile.wait_calls("xdg-open", 2)[1])

        # The close button, right of the buttons, takes the bar away: the page fills the window.
        user_input.click(window, folder_right + (len(pixel_row(shot, 0)) - folder_right) // 2 + 8,
                         middle)
        closed = self.scratch + "/closed.png"
        self.assertEventually(
            lambda: pixel_column(self.display.screenshot(closed, window), 2)[-1] == WHITE,
            "the page down to the bottom of the window")
        self.assertTrue(run.alive())

    def test_the_bar_speaks_persian_on_a_persian_desktop(self):
        profile, fetched, env = self.profile_with_download_directory()
        self.server.route("/files/statement", lambda request: attachment(CSV, "صورتحساب بانکی.csv"))
        run, window = self.open_panel(profile, "/files/statement", {**env, "LANGUAGE": "fa"})
        user_input.click(window, 400, 200)
        self.wait_files(fetched, ["صورتحساب بانکی.csv"])
        shot = self.output_path("download-bar-persian.png")
        self.assertEventually(
            lambda: len(bottom_bar_buttons(self.display.screenshot(shot, window))[1]) == 2,
            f"the download bar's buttons in {shot}")

    def test_the_context_menu_saves_links_and_images_by_the_same_rules(self):
        profile, fetched, env = self.profile_with_download_directory()
        os.makedirs(fetched)
        with open(os.path.join(fetched, "statement.csv"), "wb") as f:
            f.write(b"mine")
        self.server.route("/files/statement", lambda request: attachment(CSV, "statement.csv"))
        self.server.page("/files/pixel.png", PNG, content_type="image/png")
        # A plain click does nothing here, so only the menu's items can start the downloads.
        self.server.page(START_PATH, page(
            body_html="<a href='/files/statement' style='font-size:48px'>the statement</a><br>"
                      "<img src='/files/pixel.png' width='200' height='100'>",
            script="""
            document.addEventListener('click', function (e) { e.preventDefault(); }, true);
            addEventListener('load', function () { __e2eReport('ready', true); });
            """))
        run = self.start("app", profile, env=env)
        window = run.wait_window()
        self.server.wait_report("ready")

        # The menu's items: "Open Link", "Open Link in New Window", "Download Linked File"...
        self.choose_from_context_menu(window, 40, 30, 3)
        self.wait_files(fetched, ["statement.csv", "statement (1).csv"])
        self.assertEqual(CSV, self.read(os.path.join(fetched, "statement (1).csv")))
        # ... and "Open Image in New Window", "Save Image As"...
        self.choose_from_context_menu(window, 60, 110, 2)
        self.wait_files(fetched, ["statement.csv", "statement (1).csv", "pixel.png"])
        self.assertEqual(PNG, self.read(os.path.join(fetched, "pixel.png")))

        self.assertEqual(b"mine", self.read(os.path.join(fetched, "statement.csv")))
        # Nothing asked where to save: the window is still the process's only one.
        self.assertEqual([window], self.display.windows_of(run.pid))

    def visible_windows(self):
        out = self.display.run(["xdotool", "search", "--onlyvisible", "--name", ""], check=False)
        return set(out.split())

    def choose_from_context_menu(self, window, x, y, item):
        """Opens the page's context menu at (x, y) with a real right click and chooses its
        `item`th entry (from 1) with the keys, as the menu holds the keyboard while it is open."""
        before = self.visible_windows()
        user_input.click(window, x, y, button=3)
        self.assertEventually(lambda: self.visible_windows() - before, "the context menu")
        self.display.run(["xdotool", "key", "--delay", "100", *["Down"] * item, "Return"])

    def test_a_broken_off_download_leaves_only_what_was_there(self):
        profile, fetched, env = self.profile_with_download_directory()
        os.makedirs(fetched)
        with open(os.path.join(fetched, "report.pdf"), "wb") as f:
            f.write(b"the user's report")
        held = self.stalled_download("report.pdf")
        run, window = self.open_panel(profile, "/files/report.pdf", env)
        user_input.click(window, 400, 200)
        self.assertEventually(lambda: self.partial_files(fetched), "a partial file")
        # The server goes away half way.
        held.set()
        shot = self.output_path("download-failed.png")
        # The bar says what happened and offers nothing to open.
        self.assertEventually(
            lambda: (found := bottom_bar_buttons(self.display.screenshot(shot, window)))
            and found[0] < len(pixel_column(shot, 2)) - 10 and not found[1],
            f"a failure in the download bar in {shot}")
        self.wait_files(fetched, ["report.pdf"])
        self.assertEqual(b"the user's report", self.read(os.path.join(fetched, "report.pdf")))
        self.assertTrue(run.alive())

    def test_an_unusable_download_directory_is_said_in_the_bar(self):
        # The desktop's download directory is a file: nothing can be saved there, and nothing
        # is saved anywhere else in its place.
        profile, fetched, env = self.profile_with_download_directory()
        with open(fetched, "wb") as f:
            f.write(b"not a directory")
        self.server.route("/files/statement", lambda request: attachment(CSV, "statement.csv"))
        run, window = self.open_panel(profile, "/files/statement", env)
        user_input.click(window, 400, 200)
        shot = self.output_path("download-directory-unusable.png")
        self.assertEventually(
            lambda: (found := bottom_bar_buttons(self.display.screenshot(shot, window)))
            and found[0] < len(pixel_column(shot, 2)) - 10 and not found[1],
            f"a failure in the download bar in {shot}")
        self.assertEqual(b"not a directory", self.read(fetched))
        self.assertEqual(sorted(["Fetched"]), sorted(n for n in os.listdir(profile.home)
                                                    if not n.startswith(".")))
        self.assertTrue(run.alive())

    def test_a_download_that_cannot_reach_its_server_is_said_in_the_bar(self):
        profile, fetched, env = self.profile_with_download_directory()
        self.server.refuse("files.example.test")
        self.server.page(START_PATH, page(
            body_html="<a href='https://files.example.test/reports/year%202026.csv' "
                      "style='font-size:48px'>the report</a>",
            script="addEventListener('load', function () { __e2eReport('ready', true); });"))
        run = self.start("app", profile, env=env)
        window = run.wait_window()
        self.server.wait_report("ready")
        self.choose_from_context_menu(window, 40, 30, 3)
        shot = self.output_path("download-unreachable.png")
        self.assertEventually(
            lambda: (found := bottom_bar_buttons(self.display.screenshot(shot, window)))
            and found[0] < len(pixel_column(shot, 2)) - 10 and not found[1],
            f"a failure in the download bar in {shot}")
        self.assertFalse(os.path.exists(fetched) and os.listdir(fetched))
        self.assertTrue(run.alive())

    def stalled_download(self, name):
        """Serves /files/<name>, which stops a third of the way until the returned event is set
        (at the latest when the test ends) and then breaks off."""
        body = bytes(range(256)) * 4096
        held = threading.Event()
        self.addCleanup(held.set)
        self.server.route(f"/files/{name}", lambda request: Response(
            body, content_type="application/octet-stream", cut=len(body) // 3, hold=held,
            headers={"Content-Disposition": f'attachment; filename="{name}"'}))
        return held

    def partial_files(self, fetched):
        """The partial files being written in `fetched` (in its private directories)."""
        found = []
        for entry in os.listdir(fetched) if os.path.isdir(fetched) else []:
            path = os.path.join(fetched, entry)
            if entry.startswith(".") and os.path.isdir(path):
                found += [os.path.join(path, f) for f in os.listdir(path)
                          if os.path.getsize(os.path.join(path, f)) > 0]
        return found

    def test_cancel_removes_only_the_partial_file(self):
        profile, fetched, env = self.profile_with_download_directory()
        os.makedirs(fetched)
        with open(os.path.join(fetched, "node.img"), "wb") as f:
            f.write(b"the user's image")
        self.stalled_download("node.img")
        run, window = self.open_panel(profile, "/files/node.img", env)
        user_input.click(window, 400, 200)
        partial = self.assertEventually(lambda: self.partial_files(fetched), "a partial file")
        # Under the engine's working name for it, in a directory of its own.
        self.assertEqual(1, len(partial))
        self.assertTrue(os.path.basename(partial[0]).startswith("node (1).img"), partial)
        # The name is held meanwhile, by an empty file.
        self.assertEqual(0, os.path.getsize(os.path.join(fetched, "node (1).img")))

        shot = self.output_path("download-running.png")
        # While it runs the bar offers one button: Cancel.
        middle, buttons = self.assertEventually(
            lambda: (found := bottom_bar_buttons(self.display.screenshot(shot, window)))
            and len(found[1]) == 1 and found, f"the Cancel button in {shot}")
        user_input.click(window, sum(buttons[0]) // 2, middle)
        self.wait_files(fetched, ["node.img"])
        self.assertEqual(b"the user's image", self.read(os.path.join(fetched, "node.img")))
        cancelled = self.output_path("download-cancelled.png")
        self.assertEventually(
            lambda: not bottom_bar_buttons(self.display.screenshot(cancelled, window))[1],
            f"the cancelled download's bar in {cancelled}")
        self.assertTrue(run.alive())

    def test_closing_the_window_mid_download_leaves_no_partial_file(self):
        profile, fetched, env = self.profile_with_download_directory()
        self.stalled_download("chain.tar.gz")
        run, window = self.open_panel(profile, "/files/chain.tar.gz", env)
        user_input.click(window, 400, 200)
        self.assertEventually(lambda: self.partial_files(fetched), "a partial file")
        window.close()
        run.wait_exit()
        self.assertEqual([], os.listdir(fetched))


if __name__ == "__main__":
    unittest.main()
