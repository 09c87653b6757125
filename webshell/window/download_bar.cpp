/*
 * Builds a GTK info bar for one download and moves it from running to ended. While it runs,
 * show_progress updates it, and cancelling or destroying it calls back to the download. show_saved
 * and show_failure both go through finish, which drops those callbacks before the bar changes to
 * its final look. The widget owns the C++ object: its destroy signal deletes it, so pointers to
 * the bar must not be used after that.
 */
#include "webshell/window/download_bar.h"

#include "webshell/core/ui_text.h"
#include "webshell/host/desktop_opener.h"

namespace webshell::detail {

namespace {

constexpr const char* kBarKey = "webshell-download-bar";

// Positive, because GTK keeps the negative response ids for its own, such as GTK_RESPONSE_CANCEL;
// on_response handles both kinds in one switch.
enum Response { kOpen = 1, kShowInFolder = 2 };

std::string format_size(std::uint64_t bytes) {
  gchar* text = g_format_size(bytes);
  std::string result = text;
  g_free(text);
  return result;
}

}  // namespace

DownloadBar* DownloadBar::add(GtkBox* box, const std::string& name) {
  auto* self = new DownloadBar;
  self->m_bar = gtk_info_bar_new();
  GtkInfoBar* bar = GTK_INFO_BAR(self->m_bar);
  gtk_info_bar_set_message_type(bar, GTK_MESSAGE_OTHER);
  // This lets of() get from a plain widget back to its bar. The key has no destroy function, since
  // on_destroy does the deleting.
  g_object_set_data(G_OBJECT(self->m_bar), kBarKey, self);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name("folder-download-symbolic", GTK_ICON_SIZE_BUTTON);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  self->m_name = gtk_label_new(name.c_str());
  self->m_status = gtk_label_new(ui_text({"Starting…", "در حال شروع…"}));
  self->m_progress = gtk_progress_bar_new();
  // An ellipsis in the middle keeps both the start of a long name and its extension in view.
  for (GtkWidget* label : {self->m_name, self->m_status}) {
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
    gtk_box_pack_start(GTK_BOX(texts), label, FALSE, FALSE, 0);
  }
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(self->m_name), bold);
  pango_attr_list_unref(bold);
  gtk_style_context_add_class(gtk_widget_get_style_context(self->m_status), "dim-label");
  gtk_widget_set_valign(self->m_progress, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(self->m_progress, 160, -1);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row), self->m_progress, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(bar)), row);

  self->m_cancel_button =
      gtk_info_bar_add_button(bar, ui_text({"Cancel", "لغو"}), GTK_RESPONSE_CANCEL);
  self->m_open_button = gtk_info_bar_add_button(bar, ui_text({"Open", "باز کردن"}), kOpen);
  self->m_folder_button =
      gtk_info_bar_add_button(bar, ui_text({"Show in folder", "نمایش در پوشه"}), kShowInFolder);

  g_signal_connect(self->m_bar, "response",
                   G_CALLBACK(+[](GtkInfoBar*, int response, gpointer data) {
                     static_cast<DownloadBar*>(data)->on_response(response);
                   }),
                   self);
  g_signal_connect(self->m_bar, "destroy", G_CALLBACK(on_destroy), self);

  // Showing everything also shows the two buttons that need a saved file, so hiding them has to
  // come after it.
  gtk_widget_show_all(self->m_bar);
  gtk_widget_hide(self->m_open_button);
  gtk_widget_hide(self->m_folder_button);
  gtk_box_pack_start(box, self->m_bar, FALSE, FALSE, 0);
  return self;
}

DownloadBar* DownloadBar::of(GtkWidget* widget) {
  return static_cast<DownloadBar*>(g_object_get_data(G_OBJECT(widget), kBarKey));
}

// The m_gone callback runs before the delete, while the bar still exists, and only if the download
// has not ended. After finish() there is no one left to tell.
void DownloadBar::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<DownloadBar*>(data);
  if (self->m_running && self->m_gone) self->m_gone();
  delete self;
}

// Late progress is ignored, so it cannot overwrite the final status text.
void DownloadBar::show_progress(std::uint64_t received, std::uint64_t total) {
  if (!m_running) return;
  if (total > 0) {
    const std::string text =
        ui_format({"{} of {}", "{} از {}"}, {format_size(received), format_size(total)});
    gtk_label_set_text(GTK_LABEL(m_status), text.c_str());
    // The cast avoids integer division: 512 of 2048 bytes gives 0.25, not 0. If more arrives than
    // was announced, say 300 of 200, the fraction 1.5 is held at 1.0.
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_progress),
                                  std::min(1.0, static_cast<double>(received) / total));
  } else {
    gtk_label_set_text(GTK_LABEL(m_status), format_size(received).c_str());
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(m_progress));
  }
}

// The callbacks may refer to a download that is deleted once it ends, while the bar stays until it
// is closed. Clearing them here keeps a later click or close from reaching it.
void DownloadBar::finish() {
  m_running = false;
  m_cancel = nullptr;
  m_gone = nullptr;
  gtk_widget_hide(m_progress);
  gtk_widget_hide(m_cancel_button);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(m_bar), TRUE);
}

void DownloadBar::show_saved(const std::string& name, const std::string& path,
                             const std::string& directory) {
  finish();
  m_path = path;
  m_directory = directory;
  // The folder's own name, as a file manager shows it; the whole path is what Show in folder is
  // for.
  gchar* shown_directory = g_filename_display_basename(directory.c_str());
  const std::string text = ui_format({"Saved in {}", "ذخیره شد در {}"}, {shown_directory});
  g_free(shown_directory);
  // The name is set again because the file may have been moved to a later free number than the one
  // reserved when the bar was added.
  gtk_label_set_text(GTK_LABEL(m_name), name.c_str());
  gtk_label_set_text(GTK_LABEL(m_status), text.c_str());
  gtk_widget_show(m_open_button);
  gtk_widget_show(m_folder_button);
}

void DownloadBar::show_failure(const std::string& text) {
  finish();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(m_bar), GTK_MESSAGE_ERROR);
  gtk_label_set_text(GTK_LABEL(m_status), text.c_str());
}

void DownloadBar::on_response(int response) {
  switch (response) {
    case GTK_RESPONSE_CANCEL:
      if (m_cancel) m_cancel();
      break;
    case kOpen:
    case kShowInFolder: {
      auto opened = open_with_desktop(response == kOpen ? m_path : m_directory);
      // Only the status text changes, so the buttons stay and the user can try again.
      if (!opened) {
        const std::string text =
            ui_format({"Could not open it: {}", "باز کردن ممکن نشد: {}"}, {opened.error()});
        gtk_label_set_text(GTK_LABEL(m_status), text.c_str());
      }
      break;
    }
    case GTK_RESPONSE_CLOSE:
      // Destroying the widget runs on_destroy, which deletes this object; no member may be touched
      // from here on.
      gtk_widget_destroy(m_bar);
      break;
    default:
      break;
  }
}

}  // namespace webshell::detail
