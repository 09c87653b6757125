#pragma once

// The bar that shows one download at the bottom of its window: the file's name, how much has
// arrived, and once it is saved, buttons that open it or the directory it is in, or what went
// wrong, in plain words.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

namespace webshell::detail {

class DownloadBar {
 public:
  // Adds a bar for a download being saved as `name` to the end of `box`. The bar lives as long
  // as its widget: until the user closes it or its window goes.
  static DownloadBar* add(GtkBox* box, const std::string& name);

  // What the bar asks of its download while it runs: to stop when the user cancels it, and to
  // let go of the bar when the bar goes (its window closing) before the download is over.
  void on_cancel(std::function<void()> cancel) { m_cancel = std::move(cancel); }
  void on_gone(std::function<void()> gone) { m_gone = std::move(gone); }

  // `total` 0: the size is not known.
  void show_progress(std::uint64_t received, std::uint64_t total);
  // The file is complete at `path`, in `directory`, under `name`. Ends the running state.
  void show_saved(const std::string& name, const std::string& path, const std::string& directory);
  // The download ended without a file. Ends the running state.
  void show_failure(const std::string& text);

  bool running() const { return m_running; }
  GtkWidget* widget() const { return m_bar; }
  // The bar behind a widget that add() made, or null.
  static DownloadBar* of(GtkWidget* widget);

 private:
  DownloadBar() = default;
  void finish();
  void on_response(int response);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkWidget* m_bar = nullptr;
  GtkWidget* m_name = nullptr;
  GtkWidget* m_status = nullptr;
  GtkWidget* m_progress = nullptr;
  GtkWidget* m_cancel_button = nullptr;
  GtkWidget* m_open_button = nullptr;
  GtkWidget* m_folder_button = nullptr;
  std::string m_path;
  std::string m_directory;
  bool m_running = true;
  std::function<void()> m_cancel;
  std::function<void()> m_gone;
};

}  // namespace webshell::detail
