// Installs with trusted keys, with updates signed by real keys: what is handed over, and what is
// refused with which text, leaving the file as it was and the shell running.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/update/download.h"
#include "src/update/install.h"
#include "tests/update/install_child.h"
#include "tests/update/private_environment.h"
#include "tests/update/signing_keys.h"
#include "tests/update/update_fixtures.h"

namespace fs = std::filesystem;

namespace {

// Goes in front of each signature refusal. Version refusals and the "changed" refusal come without
// it, so the tests for those compare the answer themselves instead of using expect_refused.
const std::string kRefused = "the update is not signed by the application's publisher: ";

class SignedInstallTest : public testing::Test {
 protected:
  // The keys are made once and shared by all tests of the suite; the tests only sign with them or
  // read them.
  static void SetUpTestSuite() { keys = new SigningKeys(); }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }

  // Set in this process so that the child, and the image it starts, inherit it. The path lies
  // under the environment's root, which exists by now because members are constructed before SetUp
  // runs.
  void SetUp() override { setenv("VELTO_TEST_IMAGE_RECORD", record().c_str(), 1); }
  void TearDown() override { unsetenv("VELTO_TEST_IMAGE_RECORD"); }

  // Streams `bytes` as a page does, in pieces, into a new file: a file of the same name that an
  // earlier case made executable keeps its mode when written again.
  fs::path download(const std::string& filename, const std::string& bytes) {
    fs::remove(environment.update_directory() / filename);
    webshell::Result<std::string> path = velto_update_begin(slot, filename, bytes.size());
    EXPECT_TRUE(path.ok()) << path.error();
    // substr shortens the last piece: 700000 bytes go as 300000, 300000 and 100000. Because 300000
    // is divisible by 3, full pieces encode to 400000 characters without padding.
    for (std::size_t at = 0; at < bytes.size(); at += 300000) {
      webshell::Result<std::uint64_t> count = velto_update_chunk(
          webshell::AppHandle(), slot, base64_encode(std::string_view(bytes).substr(at, 300000)));
      EXPECT_TRUE(count.ok()) << count.error();
    }
    // The EXPECTs above don't stop the test, so a failed begin still reaches this line and gives
    // an empty path.
    return path.ok() ? fs::path(*path) : fs::path();
  }

  // One install with `trusted`; the answer, after the child has ended or held on for `hold`.
  ChildOutcome install(const std::string& trusted, std::chrono::milliseconds hold) {
    return install_in_child(slot, 1, hold, WhileWaiting::Rest, std::string_view(trusted));
  }

  // Checks a refusal for a signature reason. The child must give exactly one answer and end with
  // status 42, where a handover ends with 0. The absence of the records is looked at once, after
  // the wait of up to 300 ms, so a stale record from an earlier case would make this fail.
  void expect_refused(const std::string& trusted, const fs::path& file, const std::string& why) {
    const ChildOutcome outcome = install(trusted, std::chrono::milliseconds(300));
    EXPECT_EQ(outcome.answers, std::vector<std::string>{"error " + kRefused + why});
    EXPECT_TRUE(exited_with(outcome.wait_status, 42)) << "wait status " << outcome.wait_status;
    // Not made executable, and nothing started.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms(0111), fs::perms::none);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(fs::exists(opener_record()));
  }

  // Checks the answer and the exit only. The started program runs on its own, so callers follow up
  // with expect_image_ran or wait for the record they expect.
  void expect_handover(const std::string& trusted, const fs::path& file) {
    const ChildOutcome outcome = install(trusted, std::chrono::seconds(5));
    EXPECT_EQ(outcome.answers, std::vector<std::string>{"ok " + file.string()});
    EXPECT_TRUE(exited_with(outcome.wait_status, 0)) << "wait status " << outcome.wait_status;
  }

  void expect_image_ran(const fs::path& file) {
    // ASSERT, because without the record the text comparison below has nothing to read.
    ASSERT_TRUE(wait_for_file(record()));
    EXPECT_EQ(read_file(record()), "ran with 0 arguments\n");
    // The exact mode matters here: expect_refused requires that no execute bit is set, so a
    // handover is what adds them.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0755));
  }

  fs::path record() const { return environment.root() / "image-record"; }
  fs::path opener_record() const { return environment.root() / "opener-record"; }
  fs::path work() const { return environment.root(); }

  ImageFixture signed_image_fixture(bool by_publisher = true) {
    return signed_image(work(), VELTO_TEST_RECORDING_IMAGE, *keys, by_publisher);
  }

  static SigningKeys* keys;
  PrivateEnvironment environment;
  UpdateSlot slot;
};

// As a static member it can be used inside the case lambdas without being captured.
SigningKeys* SignedInstallTest::keys = nullptr;

// One row of the image table. bytes is called only when its row runs and gets both the signed and
// the unsigned fixture, so a row can start from whichever it alters.
struct ImageCase {
  const char* name;
  std::function<std::string(const ImageFixture& good, const ImageFixture& unsigned_image)> bytes;
  std::string refusal;  // empty: handed over
};

// Has the frame and the blank line of an armored signature, but a body with spaces and "!", which
// are not in the base64 alphabet.
const std::string kBrokenArmor =
    "-----BEGIN PGP SIGNATURE-----\n\nnot base64 at all!\n-----END PGP SIGNATURE-----\n";

// Flips a single bit, so the byte is certain to differ while the length and all section offsets
// stay the same. The string is taken by value, which leaves the fixture intact for the next case.
// In base64 text a letter changes case: "a" becomes "A".
std::string changed_at(std::string bytes, std::size_t offset) {
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x20);
  return bytes;
}

// Each row makes one file out of three prepared images: signed by the publisher, signed by the
// other key, and unsigned. Changes to signed bytes and changes to the signature itself lead to
// different texts, so the rows also show which stage turned the file down.
TEST_F(SignedInstallTest, AnApplicationImageNeedsAGoodSignatureByATrustedKey) {
  const ImageFixture good = signed_image_fixture();
  const ImageFixture other = signed_image_fixture(false);
  const ImageFixture bare = unsigned_image(work(), VELTO_TEST_RECORDING_IMAGE);
  // Finds the blank line that ends the armor's headers. The two newlines take 2 of the 20, so the
  // changed character is the 19th of the base64 body, well clear of the frame lines.
  const std::size_t armor_body = good.bytes.find("\n\n", good.signature_offset) + 20;
  // The runtime row below changes the byte at 0x1100. It has to lie ahead of the signature
  // section, or that row would damage the signature instead of the code.
  ASSERT_LT(0x1100u, good.signature_offset);
  const ImageCase cases[] = {
      {"signed", [](const ImageFixture& g, const ImageFixture&) { return g.bytes; }, ""},
      {"key section changed (it only informs)",
       [](const ImageFixture& g, const ImageFixture&) { return changed_at(g.bytes, g.key_offset); },
       ""},
      {"a payload byte changed",
       [](const ImageFixture& g, const ImageFixture&) {
         return changed_at(g.bytes, g.payload_offset + 1000);
       },
       "the signature does not match the file"},
      {"the last byte changed",
       [](const ImageFixture& g, const ImageFixture&) {
         return changed_at(g.bytes, g.bytes.size() - 1);
       },
       "the signature does not match the file"},
      {"a byte of the runtime's code changed",
       [](const ImageFixture& g, const ImageFixture&) { return changed_at(g.bytes, 0x1100); },
       "the signature does not match the file"},
      {"a byte appended", [](const ImageFixture& g, const ImageFixture&) { return g.bytes + "x"; },
       "the signature does not match the file"},
      {"a byte of the signature changed",
       [armor_body](const ImageFixture& g, const ImageFixture&) {
         return changed_at(g.bytes, armor_body);
       },
       "the signature cannot be read"},
      {"zero-filled sections", [](const ImageFixture&, const ImageFixture& u) { return u.bytes; },
       "no signature in the file"},
      {"no sections at all",
       [](const ImageFixture&, const ImageFixture&) {
         return read_file(VELTO_TEST_RECORDING_IMAGE);
       },
       "no signature in the file"},
      {"signed by another key",
       [&other](const ImageFixture&, const ImageFixture&) { return other.bytes; },
       "signed by an unknown key"},
      {"broken armor",
       [](const ImageFixture&, const ImageFixture& u) {
         // Works on a copy, because put_into_sections writes into the fixture it is given and the
         // unsigned image is needed by other rows.
         ImageFixture image = u;
         put_into_sections(image, kBrokenArmor, "");
         return image.bytes;
       },
       "the signature cannot be read"},
      {"a signature of other bytes",
       [](const ImageFixture&, const ImageFixture& u) {
         ImageFixture image = u;
         // A well-formed signature by the publisher's key, made over 64 zero characters instead of
         // this image, so only the comparison with the file can fail.
         put_into_sections(image, keys->sign_by_publisher(std::string(64, '0')), "");
         return image.bytes;
       },
       "the signature does not match the file"},
      {"no program",
       [](const ImageFixture&, const ImageFixture&) { return std::string("#!/bin/sh\nexit 0\n"); },
       "the application image cannot be read (not an ELF file)"},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier handover left. Otherwise wait_for_file would succeed at once on the
    // old record, and expect_refused would take it for a new start.
    fs::remove(record());
    const fs::path file = download("Shell-2.0.AppImage", c.bytes(good, bare));
    if (c.refusal.empty()) {
      expect_handover(keys->publisher_key(), file);
      expect_image_ran(file);
    } else {
      expect_refused(keys->publisher_key(), file, c.refusal);
    }
  }
}

TEST_F(SignedInstallTest, AnyOfTheTrustedKeysWillDo) {
  const fs::path file = download("Shell.AppImage", signed_image_fixture().bytes);
  // The signing key is second in the text, so this passes only if the search goes on past a first
  // key that does not fit.
  expect_handover(keys->other_key() + keys->publisher_key(), file);
  expect_image_ran(file);
}

TEST_F(SignedInstallTest, AVerifierThatCannotRunIsARefusal) {
  const fs::path file = download("Shell.AppImage", signed_image_fixture().bytes);
  // Leaves bin/ as the only directory, and it holds no gpgv yet, so starting the verifier fails
  // with "No such file". The environment's destructor brings the earlier PATH back.
  setenv("PATH", environment.bin().c_str(), 1);
  expect_refused(keys->publisher_key(), file,
                 "the signature cannot be checked (gpgv: No such file or directory (os error 2))");
  // Now a gpgv exists and starts: the script names /bin/sh by its full path and exit is built into
  // the shell, so the narrow PATH doesn't matter. It prints no status line, which must be reported
  // as a missing verdict and not as a bad signature. The same slot is used again after the first
  // refusal.
  environment.write_script("gpgv", "exit 2\n");
  expect_refused(keys->publisher_key(), file,
                 "the signature cannot be checked (gpgv gave no verdict (exit status 2))");
}

TEST_F(SignedInstallTest, ARefusalKeepsTheSlotAndAGoodFileCanFollow) {
  const ImageFixture good = signed_image_fixture();
  const fs::path file = download("Shell.AppImage", changed_at(good.bytes, good.payload_offset));
  // Taken before the install so that the comparison below shows the refusal left the mode
  // untouched, whatever it was.
  const fs::perms before = fs::status(file).permissions();
  expect_refused(keys->publisher_key(), file, "the signature does not match the file");
  EXPECT_EQ(fs::status(file).permissions(), before);
  {
    // The inner block releases the mutex before download() passes the slot to velto_update_begin
    // again.
    std::lock_guard lock(slot.mutex);
    EXPECT_EQ(slot.path, file);
    EXPECT_EQ(slot.received, good.bytes.size());
    EXPECT_EQ(slot.total, good.bytes.size());
  }
  // The same name gives the same path, so the good file takes the place of the refused one.
  EXPECT_EQ(download("Shell.AppImage", good.bytes), file);
  expect_handover(keys->publisher_key(), file);
  expect_image_ran(file);
}

// The first two rows carry valid publisher signatures and differ only in being older than 1.0.0,
// and the third is signed but has no version. Each must be turned down on the version alone,
// leaving the slot's path in place. The signed 1.1.0 image at the end goes through the same slot.
TEST_F(SignedInstallTest, AnOlderSignedUpdateIsRefusedAsABadSignatureIsAndANewerOneFollows) {
  // Stands in for the desktop's opener and notes the path it was given. Here the file must never
  // appear, since the package is refused.
  environment.write_script("xdg-open", "echo \"$1\" > '" + opener_record().string() + "'\n");
  const PackageFixture old_package = unsigned_package(work(), "0.9.0");
  struct Case {
    const char* name;
    std::string filename;
    std::string bytes;
    std::string refusal;
  };
  const Case cases[] = {
      {"an older image", "Shell-0.9.0.AppImage",
       signed_image(work(), VELTO_TEST_RECORDING_IMAGE, *keys, true, "0.9.0").bytes,
       "the update is older than this version (1.0.0): 0.9.0"},
      {"an older package", "shell_0.9.0_amd64.deb",
       with_origin_signature(work(), old_package.bytes,
                             keys->sign_by_publisher(old_package.signed_data)),
       "the update is older than this version (1.0.0): 0.9.0"},
      {"an image without a version", "Shell.AppImage",
       signed_image(work(), VELTO_TEST_RECORDING_IMAGE, *keys, true, "").bytes,
       "the update has no version that can be read (its desktop entry has no "
       "X-AppImage-Version)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = download(c.filename, c.bytes);
    const ChildOutcome outcome = install(keys->publisher_key(), std::chrono::milliseconds(300));
    EXPECT_EQ(outcome.answers, std::vector<std::string>{"error " + c.refusal});
    EXPECT_TRUE(exited_with(outcome.wait_status, 42)) << "wait status " << outcome.wait_status;
    // Repeats the checks of expect_refused, which can't be used because it puts the signature
    // prefix in front of the text.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms(0111), fs::perms::none);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(fs::exists(opener_record()));
    std::lock_guard lock(slot.mutex);
    EXPECT_EQ(slot.path, file);
  }
  const fs::path file =
      download("Shell-1.1.0.AppImage",
               signed_image(work(), VELTO_TEST_RECORDING_IMAGE, *keys, true, "1.1.0").bytes);
  expect_handover(keys->publisher_key(), file);
  expect_image_ran(file);
}

TEST_F(SignedInstallTest, AFileChangedWhileCheckedIsNotStarted) {
  // A verifier that approves whatever it is given, while the file is changed behind the check:
  // replaced by another file of the same name, or written to in place.
  const ImageFixture image = signed_image_fixture();
  const fs::path other = work() / "other-program";
  write_file(other, unsigned_image(work(), VELTO_TEST_RECORDING_IMAGE).bytes);
  // The first change puts a different file under the name by renaming; the second keeps the same
  // file and makes it one byte longer. Comparing only the file's identity would miss the second.
  const std::vector<std::string> changes = {
      "cp '" + other.string() + "' \"$UPDATE.new\"; mv \"$UPDATE.new\" \"$UPDATE\"",
      "printf x >> \"$UPDATE\""};
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    const fs::path file = download("Shell.AppImage", image.bytes);
    // The script lies in bin/, ahead of any real gpgv on PATH. It makes the change first and then
    // reports a good signature with exit status 0, so the verdict itself gives no reason to
    // refuse; the answer has to come from noticing the change.
    environment.write_script("gpgv", "UPDATE='" + file.string() + "'\n" + change +
                                         "\necho '[GNUPG:] GOODSIG 0000 x'\nexit 0\n");
    const ChildOutcome outcome = install(keys->publisher_key(), std::chrono::milliseconds(300));
    EXPECT_EQ(outcome.answers,
              std::vector<std::string>{"error the update changed before it could be handed over"});
    EXPECT_FALSE(fs::exists(record()));
  }
}

TEST_F(SignedInstallTest, WithoutTrustedKeysAnUnsignedImageIsHandedOverAsBefore) {
  const fs::path file =
      download("Shell.AppImage", unsigned_image(work(), VELTO_TEST_RECORDING_IMAGE).bytes);
  expect_handover("", file);
  expect_image_ran(file);
  // Nor is its version: an older one, or one without any, goes too.
  for (const char* version : {"0.9.0", ""}) {
    SCOPED_TRACE(version);
    // The image started before this loop, or in its last round, has already written the record.
    fs::remove(record());
    const fs::path old = download(
        "Shell-old.AppImage", unsigned_image(work(), VELTO_TEST_RECORDING_IMAGE, version).bytes);
    expect_handover("", old);
    expect_image_ran(old);
  }
}

TEST_F(SignedInstallTest, AnInstallerProgramIsNotChecked) {
  // A shell script under an installer's name, unsigned, while a publisher key is passed in. The
  // record shows that it was started anyway.
  const fs::path file = download("Setup.exe", "#!/bin/sh\ntouch '" + record().string() + "'\n");
  // The test sets the execute bits itself, so this case doesn't show whether a handover would add
  // them.
  chmod(file.c_str(), 0755);
  expect_handover(keys->publisher_key(), file);
  EXPECT_TRUE(wait_for_file(record()));
}

struct PackageCase {
  const char* name;
  std::function<std::string(const PackageFixture&)> bytes;
  std::string refusal;  // empty: handed over
};

// The signature covers package.signed_data, not the package file as a whole. The rows change a
// member after signing, sign with the other key, or sign the wrong bytes, and the last one shows
// that a valid signature over the complete file is still a mismatch.
TEST_F(SignedInstallTest, APackageNeedsAGoodOriginSignature) {
  environment.write_script("xdg-open", "echo \"$1\" > '" + opener_record().string() + "'\n");
  const PackageFixture package = unsigned_package(work());
  const std::string signature = keys->sign_by_publisher(package.signed_data);
  const std::string data_member = "data.tar";
  // In an ar archive a member's name opens its 60-byte header, so name position + 60 is where the
  // contents begin, and 100 more lies inside the data.
  const std::size_t data_at = package.bytes.find(data_member) + 60 + 100;
  const PackageCase cases[] = {
      {"signed",
       [&](const PackageFixture& p) { return with_origin_signature(work(), p.bytes, signature); },
       ""},
      {"a byte of the data changed",
       [&](const PackageFixture& p) {
         return with_origin_signature(work(), changed_at(p.bytes, data_at), signature);
       },
       "the signature does not match the file"},
      {"a byte of the version member changed",
       [&](const PackageFixture& p) {
         // The archive starts with 8 bytes of magic and then a 60-byte header, so offset 68 is the
         // first content byte of the first member.
         return with_origin_signature(work(), changed_at(p.bytes, 8 + 60), signature);
       },
       "the signature does not match the file"},
      {"unsigned", [](const PackageFixture& p) { return p.bytes; }, "no signature in the file"},
      {"signed by another key",
       [&](const PackageFixture& p) {
         return with_origin_signature(work(), p.bytes, keys->sign_by_other(p.signed_data));
       },
       "signed by an unknown key"},
      {"broken armor",
       [&](const PackageFixture& p) {
         return with_origin_signature(work(), p.bytes, kBrokenArmor);
       },
       "the signature cannot be read"},
      {"the whole file signed, not the members",
       [&](const PackageFixture& p) {
         return with_origin_signature(work(), p.bytes, keys->sign_by_publisher(p.bytes));
       },
       "the signature does not match the file"},
  };
  for (const PackageCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(opener_record());
    const fs::path file = download("velto_2.0_amd64.deb", c.bytes(package));
    if (c.refusal.empty()) {
      expect_handover(keys->publisher_key(), file);
      ASSERT_TRUE(wait_for_file(opener_record()));
      // The opener gets the path as its one argument, and echo adds the newline.
      EXPECT_EQ(read_file(opener_record()), file.string() + "\n");
    } else {
      expect_refused(keys->publisher_key(), file, c.refusal);
    }
  }
}

TEST_F(SignedInstallTest, AFileThatIsNoPackageIsRefused) {
  environment.write_script("xdg-open", "touch '" + opener_record().string() + "'\n");
  const fs::path file = download("velto.deb", "just some bytes, no archive");
  const ChildOutcome outcome = install(keys->publisher_key(), std::chrono::milliseconds(300));
  // ASSERT, because answers[0] is read next and must exist.
  ASSERT_EQ(outcome.answers.size(), 1u);
  // Only the beginning is compared; the reason in the parentheses is left open.
  EXPECT_TRUE(outcome.answers[0].starts_with("error " + kRefused + "the package cannot be read ("))
      << outcome.answers[0];
  EXPECT_FALSE(fs::exists(opener_record()));
}

}  // namespace
