// Process entry. The only place, with src/host/gtk, that knows the GTK back end.
int main() { return 0; }
