"""What the panel fetched is kept across restarts, in the application's cache directory."""

import os
import stat
import threading
import unittest

from harness.pages import Response, page
from harness.testing import ShellTestCase
from harness.variants import START_PATH

ASSET = "/assets/app.3f9c2e1d.js"
IMMUTABLE = {"Cache-Control": "max-age=31536000, immutable"}
START = page(script="", head=f"<script src='{ASSET}'></script>")
ASSET_JS = "__e2eReport('asset', window.__assetRuns = (window.__assetRuns || 0) + 1);"


def cache_entries(directory):
    """Files of the engine's disk cache records below `directory`."""
    found = []
    for root, _, files in os.walk(directory):
        if "Records" in root.split(os.sep):
            found.extend(os.path.join(root, name) for name in files)
    return found


class CacheTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.fetched = 0
        self.lock = threading.Lock()

    def serve(self):
        def asset(request):
            with self.lock:
                self.fetched += 1
            return Response(ASSET_JS.encode(), content_type="text/javascript", headers=IMMUTABLE)
        self.server.page(START_PATH, START)
        self.server.route(ASSET, asset)

    def run_once(self, profile, env, before_close=None):
        self.server.reset()
        self.serve()
        run = self.start("app", profile, env=env)
        window = run.wait_window()
        self.server.wait_report("asset")
        if before_close:
            before_close()
        window.close()
        self.assertEqual(0, run.wait_exit(30), run.stderr())

    def test_an_immutable_asset_is_not_fetched_again_after_a_restart(self):
        profile = self.profile()
        cache_home = os.path.join(profile.root, "cache")
        cache = os.path.join(cache_home, "io.velto.desktop.wallet")
        env = {"XDG_CACHE_HOME": cache_home}
        # The engine writes its cache entries in the background; the first run ends once they
        # are on disk, as a user's would some time after the panel was shown.
        self.run_once(profile, env, lambda: self.assertEventually(
            lambda: cache_entries(cache), f"cache entries under {cache}"))
        self.assertEqual(1, self.fetched)
        self.assertEqual(0o700, stat.S_IMODE(os.stat(cache).st_mode))
        # The website data stays where it was; the cache is not part of it.
        self.assertTrue(os.path.isfile(os.path.join(profile.storage_dir, "cookies")))
        self.assertEqual([], cache_entries(profile.storage_dir))

        self.run_once(profile, env)
        self.assertEqual(1, self.fetched, "the asset was fetched again on the second start")
        # The document itself is not cacheable here and is asked for again.
        self.assertEqual(1, len([r for r in self.server.requests if r.path == START_PATH]))

    def test_the_cache_is_under_home_when_xdg_cache_home_is_not_set(self):
        profile = self.profile()
        cache = os.path.join(profile.home, ".cache", "io.velto.desktop.wallet")
        self.run_once(profile, {"XDG_CACHE_HOME": None}, lambda: self.assertEventually(
            lambda: cache_entries(cache), f"cache entries under {cache}"))
        self.assertEqual(0o700, stat.S_IMODE(os.stat(cache).st_mode))


if __name__ == "__main__":
    unittest.main()
