#pragma once

// The engine's web process sandbox. Where the application asks for it, a short
// trial run of bubblewrap finds out whether this system can provide it before
// the engine needs it: the engine ends the whole program when its sandbox
// helper fails to start, so a system without it must get web content unsandboxed
// instead of no window at all.

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

namespace webshell::detail {

class SandboxProbe {
 public:
  // Starts the trial run, when `wanted`; it runs while the toolkit starts. `read_only_paths` are
  // bound into the sandbox as they are outside it, read-only (the trial binds them too); those
  // that are no absolute path of an existing directory are left out.
  static SandboxProbe start(bool wanted, const std::vector<std::string>& read_only_paths = {});
  SandboxProbe(SandboxProbe&& other) noexcept;
  SandboxProbe& operator=(SandboxProbe&&) = delete;
  ~SandboxProbe();

  // Waits for the trial and turns the sandbox on, or writes one line on
  // standard error that says why web content runs without it. Call once,
  // before the context's first web view exists.
  void apply(WebKitWebContext* context);

 private:
  SandboxProbe() = default;
  // Why the sandbox stays off, or nothing when it can be turned on.
  std::optional<std::string> finish();

  bool m_wanted = false;
  std::vector<std::string> m_paths;
  // Set when the trial could not even be started.
  std::optional<std::string> m_failure;
  pid_t m_pid = -1;
  int m_stderr = -1;
};

}  // namespace webshell::detail
