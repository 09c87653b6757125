#pragma once

// The layer's face: application.h, window.h and config.h are what an application includes;
// with app_core.h they are the one place that wires the wings (core/, host/, ipc/, recovery/,
// window/, url/) together.
//
// The application: toolkit, web context, event loop, windows.

#include <functional>
#include <memory>

#include "webshell/config.h"
#include "webshell/core/app_handle.h"
#include "webshell/core/result.h"
#include "webshell/core/state.h"
#include "webshell/ipc/command.h"
#include "webshell/window.h"

namespace webshell {

namespace detail {
class AppCore;
}

using SetupStep = std::function<Result<void>(App&)>;

class App {
 public:
  ~App();

  StateRegistry& state();
  AppHandle handle() const;
  const Config& config() const;

  // Runs the event loop on this thread until the last window closes (status 0)
  // or an exit request ends it (the requested code). Runs the set-up step once
  // when the loop is ready.
  int run();

  detail::AppCore& core() const { return *m_core; }

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<detail::AppCore> core);
  std::shared_ptr<detail::AppCore> m_core;
  SetupStep m_setup;
};

class AppBuilder {
 public:
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupStep step);

  // Initialises the toolkit (without a display it writes a message and aborts),
  // the web context and its storage, and the access list. With a toolkit application id, first
  // makes this start the application's one instance; when another process is that, hands over
  // to it and ends the process with status 0.
  Result<std::unique_ptr<App>> build(Config config);

 private:
  CommandHandler m_handler;
  SetupStep m_setup;
};

}  // namespace webshell
