/*
 * Runs dearmor_public_keys over a table of texts and compares one string per case, either the
 * decoded packets or the error text behind "error: ". The accepted texts show that blocks are
 * joined in order and that headers, indentation and surrounding text drop out. The refused ones
 * pin the exact message for each kind of broken input.
 */
#include "src/update/armor.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kBegin = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n";
constexpr const char* kEnd = "-----END PGP PUBLIC KEY BLOCK-----\n";

std::string block(const std::string& inside) {
  return std::string(kBegin) + inside + kEnd;
}

struct ArmorCase {
  const char* name;
  std::string text;
  std::string expected;  // the packets, or "error: <text>"
};

TEST(Dearmor, DecodesEveryBlockAndRefusesBrokenOnes) {
  const ArmorCase cases[] = {
      {"plain", block("\nQUJD\n=ABCD\n"), "ABC"},
      {"headers and carriage returns", block("Comment: a key\r\nVersion: x\r\n\r\nQUJD\r\n"),
       "ABC"},
      {"no blank line without headers", block("QUJD\nREVG\n"), "ABCDEF"},
      {"text around and two blocks", "a key:\n" + block("\nQUJD\n") + "and\n" + block("\nREVG\n"),
       "ABCDEF"},
      {"indented lines", "  " + std::string(kBegin) + "\n  QUJD\n  " + kEnd, "ABC"},
      {"nothing", "", "error: no public key block"},
      {"a signature block", "-----BEGIN PGP SIGNATURE-----\n\nQUJD\n-----END PGP SIGNATURE-----\n",
       "error: no public key block"},
      {"no end", std::string(kBegin) + "\nQUJD\n", "error: a key block has no end"},
      {"not base64", block("\nQU*D\n"), "error: a key block is not base64"},
      {"cut group", block("\nQUJ\n"), "error: a key block is not base64"},
      {"empty body", block("\n"), "error: a key block is not base64"},
  };
  for (const ArmorCase& c : cases) {
    SCOPED_TRACE(c.name);
    webshell::Result<std::string> packets = dearmor_public_keys(c.text);
    // The packets are read only when ok() holds, and the error only when it does not. With "QUJD"
    // as "ABC" and "REVG" as "DEF", the two-block case must give "ABCDEF".
    EXPECT_EQ(packets.ok() ? *packets : "error: " + packets.error(), c.expected);
  }
}

}  // namespace
