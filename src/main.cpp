// Process entry. The only place, with src/host/gtk, that knows the GTK back end.
#include "src/host/gtk/backend_gtk.h"
#include "src/startup.h"

int main() {
  pelmora_desktop::host::gtk::BackendGtk backend;
  pelmora_desktop::app_main(backend);
}
