"""The self-update of a shell built to trust a publisher's key (variant `app-signed`), through the
real page: a page of the application host streams a signed or a tampered update and asks for the
install; a good signature is handed over, anything else is refused with its text, leaving the
file unstarted and not executable and the shell running, ready for a good file."""

import base64
import os
import stat
import subprocess
import tempfile
import unittest

from harness import signing
from harness.pages import Response, page
from harness.testing import ShellTestCase
from harness.variants import START_PATH

UPDATE_DIR = "velto-update"
REFUSED = "the update is not signed by the application's publisher: "
_SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The program inside the test images: it records its start in VELTO_TEST_IMAGE_RECORD.
RECORDING_PROGRAM = os.path.join(_SOURCE, "tests", "update", "recording_image.c")

# Streams each file the server offers at /file/<n> and asks for the install, reporting every
# answer; a refused install leaves the shell running, so the next file follows.
PAGE_JS = """
var api = window.__VELTO_SHELL__;
function call(name, args) {
  return api.invoke(name, args).then(function (value) { return {ok: value}; },
                                     function (error) { return {error: error}; });
}
function base64(bytes) {
  var binary = '';
  for (var i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}
(async function () {
  try {
    var names = %(names)s, answers = [];
    for (var n = 0; n < names.length; n++) {
      var bytes = new Uint8Array(await (await fetch('/file/' + n, {cache: 'no-store'})).arrayBuffer());
      await call('velto_update_begin', {filename: names[n], total: bytes.length});
      for (var at = 0; at < bytes.length; at += 65536)
        await call('velto_update_chunk', {data: base64(bytes.subarray(at, at + 65536))});
      var answer = await call('velto_update_install', {});
      __e2eReport('install-' + n, answer);
    }
  } catch (error) {
    __e2eReport('page-error', String(error && error.stack || error));
  }
})();
"""


class SignedUpdateTest(ShellTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="velto-e2e-signed-")
        cls.program = os.path.join(cls.work, "recording-image")
        subprocess.run(["cc", "-O2", "-o", cls.program, RECORDING_PROGRAM], check=True)
        cls.signer = signing.Signer()
        cls.keys = signing.keys()

    @classmethod
    def tearDownClass(cls):
        cls.signer.close()
        subprocess.run(["rm", "-rf", cls.work], check=False)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.user = self.profile("signed-update")
        self.record = os.path.join(self.user.root, "image-ran")

    def offer(self, files):
        """Serves the (name, bytes) files in turn and starts the shell on the page."""
        for n, (_, data) in enumerate(files):
            self.server.route(f"/file/{n}", lambda request, data=data: Response(
                data, content_type="application/octet-stream"))
        names = "[" + ", ".join('"%s"' % name for name, _ in files) + "]"
        self.server.page(START_PATH, page(script=PAGE_JS % {"names": names}))
        return self.start("app-signed", self.user, env={"VELTO_TEST_IMAGE_RECORD": self.record})

    def answer(self, n):
        return self.server.wait_report(f"install-{n}", timeout=60).value

    def update_path(self, name):
        return os.path.join(self.user.tmpdir, UPDATE_DIR, name)

    def image(self):
        work = tempfile.mkdtemp(dir=self.scratch)
        return signing.Image(work, self.program, signing.image_payload(work, "1.0.1"))

    def test_a_tampered_image_is_refused_and_the_signed_one_then_started(self):
        image = self.image()
        good = image.signed(self.signer, self.keys["publisher"])
        tampered = bytearray(good)
        tampered[image.payload_offset + 12345] ^= 1
        by_other = image.signed(self.signer, self.keys["other"], by=signing.OTHER)
        name = "Velto-2.0.AppImage"
        run = self.offer([(name, bytes(tampered)), (name, by_other), (name, image.bytes),
                          (name, good)])
        path = self.update_path(name)
        self.assertEqual({"error": REFUSED + "the signature does not match the file"}, self.answer(0))
        self.assertEqual({"error": REFUSED + "signed by an unknown key"}, self.answer(1))
        self.assertEqual({"error": REFUSED + "no signature in the file"}, self.answer(2))
        self.assertEqual({"ok": path}, self.answer(3))
        self.assertEventually(lambda: os.path.exists(self.record), "the signed image's start")
        with open(self.record) as f:
            self.assertEqual("ran with 0 arguments\n", f.read())
        self.assertEqual(oct(0o755), oct(stat.S_IMODE(os.stat(path).st_mode)))
        self.assertEqual(0, run.wait_exit(timeout=10), run.stderr())

    def test_a_refused_image_is_not_made_executable_and_the_shell_keeps_running(self):
        image = self.image()
        good = bytearray(image.signed(self.signer, self.keys["publisher"]))
        good[100] ^= 1  # in the runtime's headers
        run = self.offer([("Velto.AppImage", bytes(good))])
        self.assertEqual({"error": REFUSED + "the signature does not match the file"}, self.answer(0))
        mode = stat.S_IMODE(os.stat(self.update_path("Velto.AppImage")).st_mode)
        self.assertEqual(oct(0), oct(mode & 0o111))
        self.assertFalse(os.path.exists(self.record))
        self.assertTrue(run.alive(), run.stderr())

    def test_a_package_is_opened_only_when_its_origin_signature_holds(self):
        self.user.stand_in("xdg-open")
        work = tempfile.mkdtemp(dir=self.scratch)
        package, signed_data = signing.package(work)
        signature = self.signer.sign(signed_data)
        good = signing.with_origin_signature(work, package, signature)
        tampered = bytearray(good)
        tampered[good.index(b"data.tar") + 60 + 200] ^= 1
        name = "velto_2.0_amd64.deb"
        run = self.offer([(name, bytes(tampered)), (name, package), (name, good)])
        path = self.update_path(name)
        self.assertEqual({"error": REFUSED + "the signature does not match the file"}, self.answer(0))
        self.assertEqual({"error": REFUSED + "no signature in the file"}, self.answer(1))
        self.assertEqual({"ok": path}, self.answer(2))
        self.assertEqual([[path]], self.user.wait_calls("xdg-open"))
        self.assertEqual(0, run.wait_exit(timeout=10), run.stderr())


if __name__ == "__main__":
    unittest.main()
