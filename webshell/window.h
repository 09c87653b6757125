#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "webshell/core/result.h"

namespace webshell {

class App;

// What a window shows: an external address, or a page of the embedded assets.
class WindowContent {
 public:
  static WindowContent external(std::string url) {
    return WindowContent(Kind::External, std::move(url));
  }
  static WindowContent app_page(std::string path) {
    return WindowContent(Kind::AppPage, std::move(path));
  }

  enum class Kind { External, AppPage };
  Kind kind() const { return m_kind; }
  const std::string& text() const { return m_text; }

 private:
  WindowContent(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
  Kind m_kind;
  std::string m_text;
};

struct Size {
  double width = 0;
  double height = 0;
};

struct WindowSettings {
  std::string label;
  WindowContent content = WindowContent::app_page("index.html");
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool maximized = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  // Run at document start in the top-level frame of every document, never in iframes.
  std::vector<std::string> initialization_scripts;
  // Runs once, on the main thread, when the window is on screen and its web content process has
  // committed a first document; never when the window goes before.
  std::function<void()> on_first_shown;
};

class WindowBuilder {
 public:
  WindowBuilder(App& app, std::string label, WindowContent content);

  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& maximized(bool on);
  WindowBuilder& resizable(bool on);
  WindowBuilder& minimizable(bool on);
  WindowBuilder& maximizable(bool on);
  WindowBuilder& closable(bool on);
  WindowBuilder& decorations(bool on);
  WindowBuilder& visible(bool on);
  WindowBuilder& initialization_script(std::string script);
  WindowBuilder& on_first_shown(std::function<void()> shown);

  // Creates the window and its web view on the main thread.
  Result<void> build();

 private:
  App& m_app;
  WindowSettings m_settings;
};

}  // namespace webshell
