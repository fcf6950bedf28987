// The baseline for the later-launch benchmark: a GTK program that only opens the display and
// exits.
#include <gtk/gtk.h>

int main() { return gtk_init_check(nullptr, nullptr) ? 0 : 1; }
