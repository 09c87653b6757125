/*
 * Points the standard output and error descriptors at files and keeps duplicates of the old ones,
 * which stop uses to put them back.
 */
#include "tests/speech/output_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int redirect(int fd, const std::string& path) {
  // Numbered from 3 up, the duplicate cannot take the place of a closed standard stream.
  int saved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // dup2 leaves close-on-exec off on fd, so children inherit the redirected stream.
  dup2(file, fd);
  close(file);
  return saved;
}

}  // namespace

OutputCapture::OutputCapture(const std::string& directory)
    : m_out_path(directory + "/captured-out"), m_err_path(directory + "/captured-err") {
  // Text buffered earlier would otherwise end up in the capture files.
  std::fflush(stdout);
  std::fflush(stderr);
  m_saved_out = redirect(STDOUT_FILENO, m_out_path);
  m_saved_err = redirect(STDERR_FILENO, m_err_path);
}

OutputCapture::~OutputCapture() {
  stop();
}

void OutputCapture::stop() {
  // Already stopped, as when the destructor follows an explicit stop.
  if (m_saved_out < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(m_saved_out, STDOUT_FILENO);
  dup2(m_saved_err, STDERR_FILENO);
  close(m_saved_out);
  close(m_saved_err);
  m_saved_out = m_saved_err = -1;
}

std::string OutputCapture::out() const {
  return read_file(m_out_path);
}
std::string OutputCapture::err() const {
  return read_file(m_err_path);
}
