#pragma once

// Sends this process's standard output and error into files for a while, so
// that a test sees what its children wrote on the streams they inherited.

#include <string>

class OutputCapture {
 public:
  explicit OutputCapture(const std::string& directory);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Puts the streams back; the captured texts stay readable.
  void stop();
  std::string out() const;
  std::string err() const;

 private:
  std::string m_out_path;
  std::string m_err_path;
  int m_saved_out = -1;
  int m_saved_err = -1;
};
