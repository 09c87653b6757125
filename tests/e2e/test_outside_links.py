"""Links out of the application: a link the user follows to a host that is not the application's
own opens in the desktop's browser (a recording xdg-open stand-in first on PATH) and the panel
stays; a script's navigation and a redirect of the platform to another site's sign-in page stay in
the window, and the history keys and the mouse's back button come back to the panel. The context
menu's items for a link or an image in a new window open them in the browser too. A link of a
scheme that the window cannot show and nothing opens (smb:, ftp:, a custom one) leaves the panel
as it is."""

import unittest

from harness import user_input
from harness.pages import Response, page
from harness.testing import ShellTestCase
from harness.variants import APP_HOST, START_PATH

OUTSIDE_HOST = "signin.elsewhere.test"
OUTSIDE = f"https://{OUTSIDE_HOST}/login?next=%2Fwallet"
# A name that only ends like the platform's domain is another site.
LOOK_ALIKE = "https://evilexample.test/offer"
IMAGE = f"https://{APP_HOST}/logo.svg"
SVG = (b"<svg xmlns='http://www.w3.org/2000/svg' width='160' height='120'>"
       b"<rect width='160' height='120' fill='#3a7'/></svg>")

# Rows of the panel, each 120 CSS pixels high from the top of the window: where a click lands.
ROWS = {"outside": 60, "look-alike": 180, "signin": 300, "image": 420, "own": 540,
        # Inside the frame below them.
        "in-frame": 660, "frame-to-top": 780}
# Two forms to the other site at the right, with a button each: one sent by get, one posted.
FORMS_X = 1100
FORM_ROWS = {"get": 60, "post": 180}
SEARCH = f"https://{OUTSIDE_HOST}/search"
FRAMED = f"https://{OUTSIDE_HOST}/framed"
# Addresses the window cannot show and the shell hands to nobody: links, and a form, in a column
# of their own right of the others, one a row.
UNSHOWN = ("smb://files.elsewhere.test/share/statement.pdf", "ftp://ftp.elsewhere.test/pub/",
           "web+wallet:pay?to=abc")
UNSHOWN_X = 700
UNSHOWN_JS = """
  addEventListener('DOMContentLoaded', function () {
    var column = document.createElement('div');
    column.style = 'position:absolute;top:0;left:600px;width:300px';
    %s.forEach(function (address) {
      var link = document.createElement('a');
      link.href = address;
      link.textContent = address.split(':')[0];
      column.appendChild(link);
    });
    var form = document.createElement('form');
    form.action = 'web+wallet:form';
    form.style = 'height:120px;margin:0';
    form.innerHTML = "<input type=hidden name=q value=1>" +
                     "<button style='width:100%%;height:110px'>send</button>";
    form.addEventListener('submit', function () { __e2eReport('sent', form.action); });
    column.appendChild(form);
    document.body.appendChild(column);
  });
""" % list(UNSHOWN)
TOP_FROM_FRAME = f"https://{OUTSIDE_HOST}/from-the-frame"

# A frame of the application's own in the panel: one link that navigates the frame, one that
# sends the whole window.
FRAME = page(
    head="<style>body{margin:0} a{display:block;height:120px;font-size:40px}</style>",
    body_html=(f"<a href='{FRAMED}'>in the frame</a>"
               f"<a href='{TOP_FROM_FRAME}' target='_top'>out of the frame</a>"))



def panel(script=""):
    return page(
    head="<style>body{margin:0} a,img{display:block;height:120px;font-size:40px}</style>",
    body_html=(f"<a id='outside' href='{OUTSIDE}'>to the sign-in site</a>"
               f"<a id='look-alike' href='{LOOK_ALIKE}'>a look-alike host</a>"
               "<a id='signin' href='/signin'>sign in through the platform</a>"
               f"<img id='image' src='{IMAGE}' width='160' height='120'>"
               "<a id='own' href='https://wallet.example.test/home'>the platform's wallet</a>"
               "<iframe src='/frame' style='border:0;width:800px;height:240px'></iframe>"
               "<div style='position:absolute;top:0;left:1000px'>"
               f"<form action='{SEARCH}' method='get' style='height:120px;margin:0'>"
               "<input type='hidden' name='q' value='ledger'>"
               "<button style='font-size:40px;height:110px'>search there</button></form>"
               f"<form action='{SEARCH}' method='post' style='height:120px;margin:0'>"
               "<input type='hidden' name='q' value='posted'>"
               "<button style='font-size:40px;height:110px'>post there</button></form></div>"),
    script="""
    // A page shown again from the history reports as well as a new one.
    addEventListener('pageshow', function (e) { __e2eReport('panel', {persisted: e.persisted}); });
    // After each click, a command: the panel is still there and the shell still answers it.
    document.addEventListener('click', function (e) {
      if (!e.isTrusted) return;
      setTimeout(function () {
        window.__VELTO_SHELL__.invoke('app.name').then(
            function (name) { __e2eReport('command', name); },
            function (error) { __e2eReport('command', 'error: ' + error); });
      }, 300);
    });
""" + script)

OUTSIDE_PAGE = page(body_html="<p>the other site's sign-in page</p>",
                    script="addEventListener('pageshow', function () { __e2eReport('outside', "
                           "String(location.href)); });")


class OutsideLinksTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.server.route("/logo.svg", lambda request: Response(SVG, content_type="image/svg+xml"),
                          host=APP_HOST)
        self.server.route("/signin", lambda request: Response(
            status=302, headers={"Location": OUTSIDE}), host=APP_HOST)
        self.server.page("/login", OUTSIDE_PAGE, host=OUTSIDE_HOST)
        self.server.page("/frame", FRAME, host=APP_HOST)
        self.server.route("/search", lambda request: page(
            script="__e2eReport('searched', %r);" % request.method), host=OUTSIDE_HOST)
        self.server.page("/framed", page(script="__e2eReport('framed', window !== top);"),
                         host=OUTSIDE_HOST)
        self.server.page("/home", page(script="__e2eReport('own', String(location.href));"),
                         host="wallet.example.test")

    def launch(self, script=""):
        """Starts the program on the panel, with `script` added to the panel's script."""
        self.server.page(START_PATH, panel(script), host=APP_HOST)
        self.profile_ = self.profile()
        self.profile_.stand_in("xdg-open")
        self.run_ = self.start("app", self.profile_)
        self.window = self.run_.wait_window()
        self.server.wait_report("panel")

    def reports(self, name):
        return [r for r in self.server.reports if r.name == name]

    def wait_panel(self, count):
        """The panel shown for the `count`th time (new or again from the history)."""
        return self.server.wait_reports("panel", count)[count - 1]

    def outside_requests(self):
        return [r.url for r in self.server.requests if r.host == OUTSIDE_HOST]

    def test_a_click_off_the_application_opens_the_browser_and_the_panel_stays(self):
        self.launch()
        user_input.click(self.window, 200, ROWS["outside"])
        self.assertEqual([[OUTSIDE]], self.profile_.wait_calls("xdg-open", 1))
        self.assertEqual("Velto-wallet", self.server.wait_report("command").value)
        user_input.click(self.window, 200, ROWS["look-alike"])
        self.assertEqual([[OUTSIDE], [LOOK_ALIKE]], self.profile_.wait_calls("xdg-open", 2))
        self.assertEqual(2, len(self.server.wait_reports("command", 2)))
        # A host under the platform's domain is the application's own: the window goes there.
        user_input.click(self.window, 200, ROWS["own"])
        self.assertEqual("https://wallet.example.test/home", self.server.wait_report("own").value)
        self.assertEqual(2, len(self.profile_.calls("xdg-open")))
        # The panel was never left, and the other sites were never asked for anything.
        self.assertEqual(1, len(self.reports("panel")))
        self.assertEqual([], self.outside_requests())
        self.assertEqual([], [r for r in self.server.requests if r.host == "evilexample.test"])
        self.assertTrue(self.run_.alive())

    def test_a_form_sent_by_get_opens_the_browser_and_a_posted_one_stays(self):
        self.launch()
        user_input.click(self.window, FORMS_X, FORM_ROWS["get"])
        self.assertEqual([[SEARCH + "?q=ledger"]], self.profile_.wait_calls("xdg-open", 1))
        self.assertEqual("Velto-wallet", self.server.wait_report("command").value)
        # A browser could only send it again without its body: it goes on in the window.
        user_input.click(self.window, FORMS_X, FORM_ROWS["post"])
        self.assertEqual("POST", self.server.wait_report("searched").value)
        self.assertEqual([[SEARCH + "?q=ledger"]], self.profile_.calls("xdg-open"))

    def test_a_link_inside_a_frame_navigates_the_frame(self):
        self.launch()
        self.server.wait_request("/frame", host=APP_HOST)
        # A link of the frame's for the whole window leaves as the panel's own do.
        user_input.click(self.window, 200, ROWS["frame-to-top"])
        self.assertEqual([[TOP_FROM_FRAME]], self.profile_.wait_calls("xdg-open", 1))
        # One for the frame itself: the frame goes to the other site, as in a browser.
        user_input.click(self.window, 200, ROWS["in-frame"])
        self.assertTrue(self.server.wait_report("framed").value)
        self.assertEqual([[TOP_FROM_FRAME]], self.profile_.calls("xdg-open"))
        self.assertEqual(1, len(self.reports("panel")))
        self.assertTrue(self.run_.alive())

    def test_scripts_and_redirects_stay_and_back_returns_to_the_panel(self):
        # The panel's script sends the window to the other site, once: it stays in the window.
        self.launch("""
          if (!sessionStorage.getItem('went')) {
            sessionStorage.setItem('went', '1');
            setTimeout(function () { location = %r; }, 300);
          }""" % OUTSIDE)
        self.assertEqual(OUTSIDE, self.server.wait_report("outside").value)
        user_input.press(self.window, "alt+Left")
        self.wait_panel(2)
        user_input.press(self.window, "alt+Right")
        self.server.wait_reports("outside", 2)
        user_input.press(self.window, "alt+Left")
        self.wait_panel(3)

        # A click on the platform's sign-in link, which the platform redirects to the other site.
        user_input.click(self.window, 200, ROWS["signin"])
        self.assertEqual(OUTSIDE, self.server.wait_reports("outside", 3)[2].value)
        self.assertIn("/signin", [r.path for r in self.server.requests if r.host == APP_HOST])
        # The mouse's back button.
        user_input.click(self.window, 200, 200, button=8)
        self.wait_panel(4)
        user_input.click(self.window, 200, 200, button=9)
        self.server.wait_reports("outside", 4)
        user_input.click(self.window, 200, 200, button=8)
        self.wait_panel(5)
        self.assertEqual([], self.profile_.calls("xdg-open"))
        self.assertTrue(self.run_.alive())

    def context_menu(self, y, steps, shot, x=100):
        """Opens the context menu at row `y`, saves a screenshot, and chooses the item `steps`
        down from the top with the keyboard."""
        def shown_windows():
            out = self.display.run(["xdotool", "search", "--onlyvisible", "--pid",
                                    str(self.run_.pid), "--name", ""], check=False)
            return len(out.split())
        before = shown_windows()
        user_input.click(self.window, x, y, button=3)
        # The menu is a window of its own, which the window manager does not manage.
        self.assertEventually(lambda: shown_windows() > before, "the context menu")
        self.display.screenshot(self.output_path(shot))
        self.window.display.run(["xdotool", "key", *(["Down"] * steps), "Return"])

    def test_the_context_menu_opens_a_link_or_an_image_in_the_browser(self):
        self.launch()
        # Open Link, Open Link in Browser, Download Linked File, Copy Link Location.
        self.context_menu(ROWS["outside"], 2, "outside-links-link-menu.png")
        self.assertEqual([[OUTSIDE]], self.profile_.wait_calls("xdg-open", 1))
        # Open Image in Browser, Save Image As, Copy Image, Copy Image Address.
        self.context_menu(ROWS["image"], 1, "outside-links-image-menu.png")
        self.assertEqual([[OUTSIDE], [IMAGE]], self.profile_.wait_calls("xdg-open", 2))
        # Open Link: followed by the user as a click is.
        self.context_menu(ROWS["look-alike"], 1, "outside-links-open-link.png")
        self.assertEqual([[OUTSIDE], [IMAGE], [LOOK_ALIKE]], self.profile_.wait_calls("xdg-open", 3))
        self.assertEqual(1, len(self.reports("panel")))
        self.assertEqual([], self.outside_requests())
        self.assertTrue(self.run_.alive())

    def test_a_link_of_a_scheme_the_shell_does_not_open_leaves_the_panel(self):
        self.launch(UNSHOWN_JS)
        # Each link, then the form: the panel stays and answers after each click.
        for count, y in enumerate(ROWS[name] for name in ("outside", "look-alike", "signin",
                                                          "image")):
            user_input.click(self.window, UNSHOWN_X, y)
            self.server.wait_reports("command", count + 1)
        self.assertEqual("web+wallet:form", self.server.wait_report("sent").value)
        # The context menu's Open Link (its first item) on the smb: link.
        self.context_menu(ROWS["outside"], 1, "outside-links-unshown-menu.png", x=UNSHOWN_X)
        # An empty place of the panel, below the frame: the panel is still the one that answers.
        user_input.click(self.window, UNSHOWN_X, 950)
        self.server.wait_reports("command", 5)
        self.assertEqual({"Velto-wallet"}, {r.value for r in self.reports("command")})
        self.assertEqual(1, len(self.reports("panel")))
        self.assertEqual([], self.profile_.calls("xdg-open"))
        self.assertTrue(self.run_.alive())


if __name__ == "__main__":
    unittest.main()
