"""The variants the suite uses, by name. The build fixture (build_all.py) builds them all before
the tests run, so a test only looks its variant up; `program(name)` builds on demand otherwise."""

import os

from . import shell, signing

_E2E_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Test origins: every name is served by the test-page server through the proxy, so no address
# leaves this machine. ".test" is a reserved top-level domain.
APP_HOST = "app.example.test"
PLATFORM_DOMAIN = "example.test"
START_PATH = "/start"
START_URL = f"https://{APP_HOST}{START_PATH}"

VARIANTS = {
    # The panel on the application host; what /start shows is decided by each test's server.
    "app": {"VELTO_PANEL_URL": START_URL, "VELTO_APP_HOST": APP_HOST,
            "VELTO_PLATFORM_DOMAIN": PLATFORM_DOMAIN},
    # No panel address given: the build's default, the wallet panel of the default host.
    "default": {},
    # Addresses that are not http(s) by the four-byte test: the built-in page.
    "builtin-empty": {"VELTO_PANEL_URL": "", "VELTO_APP_HOST": APP_HOST,
                      "VELTO_PLATFORM_DOMAIN": PLATFORM_DOMAIN},
    "builtin-upper-scheme": {"VELTO_PANEL_URL": "HTTPS://" + APP_HOST + START_PATH,
                             "VELTO_APP_HOST": APP_HOST, "VELTO_PLATFORM_DOMAIN": PLATFORM_DOMAIN},
    "builtin-leading-space": {"VELTO_PANEL_URL": " " + START_URL, "VELTO_APP_HOST": APP_HOST,
                              "VELTO_PLATFORM_DOMAIN": PLATFORM_DOMAIN},
    # Begins with "http" but is no absolute URL.
    "invalid-httpx": {"VELTO_PANEL_URL": "httpx", "VELTO_APP_HOST": APP_HOST,
                      "VELTO_PLATFORM_DOMAIN": PLATFORM_DOMAIN},
    # The panel as the application image build marks it.
    "app-appimage": {"VELTO_PANEL_URL": START_URL, "VELTO_APP_HOST": APP_HOST,
                     "VELTO_PLATFORM_DOMAIN": PLATFORM_DOMAIN, "VELTO_PACKAGING_TYPE": "appimage"},
    # The built-in page replaced by a page that runs the steps a speech test sends it.
    "builtin-speech": {"VELTO_PANEL_URL": "", "VELTO_APP_HOST": APP_HOST,
                       "VELTO_PLATFORM_DOMAIN": PLATFORM_DOMAIN},
    # The panel on the application host, with an initialization script that reports what the
    # shell's own pages show (pages/recovery/probe.js) in place of the bridge script.
    "app-probe": {"VELTO_PANEL_URL": START_URL, "VELTO_APP_HOST": APP_HOST,
                  "VELTO_PLATFORM_DOMAIN": PLATFORM_DOMAIN},
    # The panel on the application host, built to trust the tests' publisher key for updates
    # (harness/signing.py puts it into the tree the variant is built from).
    "app-signed": {"VELTO_PANEL_URL": START_URL, "VELTO_APP_HOST": APP_HOST,
                   "VELTO_PLATFORM_DOMAIN": PLATFORM_DOMAIN,
                   "VELTO_UPDATE_SIGNING_KEYS": signing.KEYS_IN_TREE},
}

# Source overlays of variants: a file of the source tree (path relative to its root) and the file
# under tests/e2e that takes its place in the copy the variant is built from.
OVERLAYS = {
    "builtin-speech": {"dist-stub/index.html": "pages/speech/driver.html"},
    "app-probe": {"bridge/desktop-bridge.js": "pages/recovery/probe.js"},
}


# Overlays made when they are needed, from material of the tests' own (keys made for the run).
MADE_OVERLAYS = {
    "app-signed": signing.variant_overlay,
}


def overlay(name):
    """The overlay of variant `name` with the files' contents, or None."""
    if name in MADE_OVERLAYS:
        return MADE_OVERLAYS[name]()
    files = OVERLAYS.get(name)
    if not files:
        return None
    contents = {}
    for target, source in files.items():
        with open(os.path.join(_E2E_DIR, source), "rb") as f:
            contents[target] = f.read()
    return contents


def program(name):
    return shell.build_variant(VARIANTS[name], overlay=overlay(name))
