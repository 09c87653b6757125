#include "webshell/window/message_bar.h"

namespace webshell::detail {

GtkWidget* add_message_bar(GtkBox* box, const std::string& text) {
  GtkWidget* bar = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning-symbolic", GTK_ICON_SIZE_BUTTON);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), row);
  g_signal_connect(bar, "response", G_CALLBACK(+[](GtkInfoBar* self, int response, gpointer) {
                     if (response == GTK_RESPONSE_CLOSE) gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   nullptr);
  gtk_widget_show_all(bar);
  gtk_box_pack_start(box, bar, FALSE, FALSE, 0);
  return bar;
}

}  // namespace webshell::detail
