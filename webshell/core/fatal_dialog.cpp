#include "webshell/core/fatal_dialog.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace webshell {

void end_after_start_failure(const std::string& message, std::optional<int> exit_status) {
  // Without an open display the toolkit cannot show anything: standard error only.
  if (gdk_display_get_default()) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), g_get_application_name());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // The user can copy the text, to look it up or to report it.
    GList* labels = gtk_container_get_children(
        GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    for (GList* item = labels; item; item = item->next)
      if (GTK_IS_LABEL(item->data)) gtk_label_set_selectable(GTK_LABEL(item->data), TRUE);
    g_list_free(labels);
    // Closed by its button, by the window manager or with Escape alike.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  if (exit_status) std::_Exit(*exit_status);
  std::abort();
}

}  // namespace webshell
