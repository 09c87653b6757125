/*
 * Checks how check_detached_signature turns a run of gpgv into a verdict. A table exercises
 * signatures made with generated keys, and later tests put small scripts in place of gpgv to make
 * it silent, slow or contradictory. The rule throughout is that Good needs positive proof; a
 * verifier that cannot run or gives no answer yields CannotCheck, with the reason in the detail.
 * The keys are shared by the whole suite, while each test has its own environment.
 */
#include "src/update/gpgv.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/update/private_environment.h"
#include "tests/update/signing_keys.h"

namespace {

SignedDataWriter bytes(std::string data) {
  // The writer keeps its own copy of the data, because it is called later, when a descriptor
  // exists, and the argument is gone by then.
  return [data = std::move(data)](int fd) { return write_fully(fd, data); };
}

class GpgvTest : public testing::Test {
 protected:
  // The keys are made once before the first test and deleted after the last. Tests only read them,
  // so their order does not matter.
  static void SetUpTestSuite() { keys = new SigningKeys(); }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }

  static SigningKeys* keys;
  PrivateEnvironment environment;
};

SigningKeys* GpgvTest::keys = nullptr;

struct VerdictCase {
  const char* name;
  // The keys do not exist yet as plain values for a table, so a row holds functions that are given
  // them at run time. The lambdas capture nothing, which is what allows them to become plain
  // function pointers.
  std::string (*trusted)(const SigningKeys&);
  std::string (*signature)(const SigningKeys&);
  std::string data;
  SignatureVerdict expected;
};

const std::string kData = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The data with its first byte changed, in place: GCC 12 at -O3 takes the inlined copies of a
// string concatenation for overlapping ones.
std::string with_first_byte(std::string data, char first) {
  data.front() = first;
  return data;
}

TEST_F(GpgvTest, JudgesEachSignature) {
  const VerdictCase cases[] = {
      {"good", [](const SigningKeys& k) { return k.publisher_key(); },
       [](const SigningKeys& k) { return k.sign_by_publisher(kData); }, kData,
       SignatureVerdict::Good},
      {"one of two trusted keys",
       [](const SigningKeys& k) { return k.other_key() + k.publisher_key(); },
       [](const SigningKeys& k) { return k.sign_by_publisher(kData); }, kData,
       SignatureVerdict::Good},
      {"other bytes", [](const SigningKeys& k) { return k.publisher_key(); },
       [](const SigningKeys& k) { return k.sign_by_publisher(kData); }, with_first_byte(kData, '1'),
       SignatureVerdict::Mismatch},
      {"untrusted signer", [](const SigningKeys& k) { return k.publisher_key(); },
       [](const SigningKeys& k) { return k.sign_by_other(kData); }, kData,
       SignatureVerdict::UnknownKey},
      {"no signature at all", [](const SigningKeys& k) { return k.publisher_key(); },
       [](const SigningKeys&) { return std::string("not a signature\n"); }, kData,
       SignatureVerdict::Unreadable},
      {"empty signature", [](const SigningKeys& k) { return k.publisher_key(); },
       [](const SigningKeys&) { return std::string(); }, kData, SignatureVerdict::Unreadable},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A forged byte and a foreign signer must stay apart: changed data under a trusted key is
    // Mismatch, while correct data signed by a key outside the trusted set is UnknownKey.
    const SignatureCheck check =
        check_detached_signature(c.trusted(*keys), c.signature(*keys), bytes(c.data));
    EXPECT_EQ(check.verdict, c.expected) << check.detail;
  }
}

TEST_F(GpgvTest, AMissingVerifierCannotCheck) {
  const std::string signature = keys->sign_by_publisher(kData);
  // PATH now names just this directory, where the test has put no gpgv, so starting it fails with
  // error 2. The signature is made beforehand, under the full PATH.
  setenv("PATH", environment.bin().c_str(), 1);
  const SignatureCheck check =
      check_detached_signature(keys->publisher_key(), signature, bytes(kData));
  EXPECT_EQ(check.verdict, SignatureVerdict::CannotCheck);
  EXPECT_EQ(check.detail, "gpgv: No such file or directory (os error 2)");
}

TEST_F(GpgvTest, AVerifierThatSaysNothingCannotCheck) {
  // A stand-in that ends well but reports no signature is no good signature.
  environment.write_script("gpgv", "exit 0\n");
  const SignatureCheck check =
      check_detached_signature(keys->publisher_key(), keys->sign_by_publisher(kData), bytes(kData));
  EXPECT_EQ(check.verdict, SignatureVerdict::CannotCheck);
  // Exit status 0 alone is no verdict; without a status line about the signature the result stays
  // open.
  EXPECT_EQ(check.detail, "gpgv gave no verdict (exit status 0)");
}

TEST_F(GpgvTest, AVerifierThatHangsIsStoppedAndCannotCheck) {
  // exec makes the sleep take over the script's own process, so stopping that process ends the
  // sleep too. It would last 60 seconds against the 300 milliseconds allowed.
  environment.write_script("gpgv", "exec sleep 60\n");
  const SignatureCheck check =
      check_detached_signature(keys->publisher_key(), keys->sign_by_publisher(kData), bytes(kData),
                               std::chrono::milliseconds(300));
  EXPECT_EQ(check.verdict, SignatureVerdict::CannotCheck);
  EXPECT_EQ(check.detail, "gpgv: did not end within 300 ms");
}

TEST_F(GpgvTest, AGoodLineWithAFailedExitIsNoGoodSignature) {
  // The script prints the line of a good signature and then fails. Both signs have to agree, and
  // the check below leaves open which of the other verdicts is given.
  environment.write_script("gpgv", "echo '[GNUPG:] GOODSIG 0000 x'; exit 1\n");
  const SignatureCheck check =
      check_detached_signature(keys->publisher_key(), keys->sign_by_publisher(kData), bytes(kData));
  EXPECT_NE(check.verdict, SignatureVerdict::Good);
}

TEST_F(GpgvTest, UnreadableTrustedKeysCannotCheck) {
  const SignatureCheck check =
      check_detached_signature("no key here", keys->sign_by_publisher(kData), bytes(kData));
  EXPECT_EQ(check.verdict, SignatureVerdict::CannotCheck);
  // The failure lies in the keys and not in the signature, so it must not come out as Unreadable.
  // The end of the detail is the same message that dearmor_public_keys gives for a text without a
  // key block.
  EXPECT_EQ(check.detail, "the built-in keys cannot be read: no public key block");
}

TEST_F(GpgvTest, LeavesNothingBehindInTheTemporaryDirectory) {
  (void)check_detached_signature(keys->publisher_key(), keys->sign_by_publisher(kData),
                                 bytes(kData));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(environment.root())) {
    left.push_back(entry.path().filename().string());
  }
  // The environment's root holds its bin directory and nothing else once the check has returned,
  // so key and signature files written there for gpgv must have been removed.
  EXPECT_EQ(left, std::vector<std::string>{"bin"});
}

}  // namespace
