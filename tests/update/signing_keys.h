#pragma once

// Two passphrase-less signing keys made for a test run in a keyring home of their own: the
// "publisher" whose key a build would trust and an "other" signer. Detached armored signatures
// are made with the real gpg.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class SigningKeys {
 public:
  SigningKeys();
  ~SigningKeys();
  SigningKeys(const SigningKeys&) = delete;
  SigningKeys& operator=(const SigningKeys&) = delete;

  // Armored public keys.
  const std::string& publisher_key() const { return m_publisher_key; }
  const std::string& other_key() const { return m_other_key; }

  std::string sign_by_publisher(std::string_view data) const { return sign(kPublisher, data); }
  std::string sign_by_other(std::string_view data) const { return sign(kOther, data); }

  static constexpr const char* kPublisher = "publisher@example.test";
  static constexpr const char* kOther = "other@example.test";

 private:
  std::string sign(const char* signer, std::string_view data) const;
  std::string run_gpg(std::vector<std::string> args) const;

  std::filesystem::path m_home;
  std::string m_publisher_key;
  std::string m_other_key;
};

// Runs a program (argument vector, looked up on PATH) and returns its standard output; aborts the
// test program when it cannot run or fails, since no fixture can be made then.
std::string run_tool(const std::string& program, const std::vector<std::string>& args);
