#include "webshell/window/message_bar.h"

#include "webshell/core/ui_text.h"

namespace webshell::detail {

GtkWidget* add_message_bar(GtkBox* box, const std::string& text) {
  GtkWidget* bar = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
  // Words only, no icons: an application image may run where no icon theme or image loader is
  // installed, and the toolkit ends the program when it cannot draw an icon it was given.
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
  gtk_info_bar_add_button(GTK_INFO_BAR(bar), ui_text({"Close", "بستن"}), GTK_RESPONSE_CLOSE);
  g_signal_connect(bar, "response", G_CALLBACK(+[](GtkInfoBar* self, int response, gpointer) {
                     if (response == GTK_RESPONSE_CLOSE) gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   nullptr);
  gtk_widget_show_all(bar);
  gtk_box_pack_start(box, bar, FALSE, FALSE, 0);
  return bar;
}

}  // namespace webshell::detail
