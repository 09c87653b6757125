#pragma once

// Wing core/: what every wing may use (the application handle, managed state, versions,
// the end of the desktop session, the fatal dialog, Result). It includes no other wing.
//
// What a command holds to reach the running application: events to pages and
// the exit request. Cheap to copy; a copy may outlive the event loop, and then
// every operation reports that it could not be delivered.

#include <memory>
#include <string>
#include <string_view>

namespace webshell {

namespace detail {
// What a handle reaches: the running application. The application's core is the one
// implementation; the handle needs no more of it than this.
class HandleTarget {
 public:
  virtual ~HandleTarget() = default;
  virtual bool emit_to_pages(std::string_view event, const std::string& json_payload) = 0;
  virtual bool request_exit(int code) = 0;
  virtual bool give_up_instance() = 0;
  virtual bool reclaim_instance() = 0;
  virtual bool show_message(std::string_view window_label, const std::string& text) = 0;
};
}  // namespace detail

class AppHandle {
 public:
  // A handle to no application: nothing is delivered.
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::HandleTarget> core) : m_core(std::move(core)) {}

  // Sends a named event with a JSON payload (its text) to every page that listens
  // for it. Main thread only. False when it could not be sent.
  bool emit(std::string_view event, std::string json_payload) const;

  // Asks the event loop to end the application with this exit code. Any thread.
  // False once the loop is gone, so that the caller can end the process itself.
  bool request_exit(int code) const;

  // Stops being the application's one instance on the session bus: a start from now on goes on
  // by itself instead of handing over to this process, and waits until this process has ended
  // before it opens the website data. For a successor that this process starts just before it
  // ends. True when done, or when there is no instance to give up. Any thread.
  bool give_up_instance() const;
  // Becomes the one instance again, when the successor could not be started. Any thread.
  bool reclaim_instance() const;

  // Shows `text` in a bar above the page of the window `window_label`, which the user closes:
  // for what the user must know that no page tells. Main thread. False without that window.
  bool show_message(std::string_view window_label, const std::string& text) const;

 private:
  std::shared_ptr<detail::HandleTarget> m_core;
};

}  // namespace webshell
