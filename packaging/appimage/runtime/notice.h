#pragma once

/* Tells the user something they must know before the application ends without a window: on
 * standard error, and, when that is no terminal (started from a menu or a file manager) and a
 * display is at hand, in a dialog of the host's (zenity, kdialog or xmessage, the first there is),
 * until it is closed. */
void notify_user(const char* title, const char* message);
