// A window for the window checks that holds files to be dragged: pressing on it and moving the
// pointer away starts a real drag and drop of those files (as a list of file addresses), the way
// a file manager hands them to another program. It says on standard output when the other side
// asked for the files and when the drag ended, so a check knows the drop happened.
// Usage: drag_source_window <x> <y> <file>...
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Files {
  std::vector<std::string> uris;
};

void give_files(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
  auto& files = *static_cast<Files*>(self);
  std::vector<gchar*> uris;
  for (auto& u : files.uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
  std::printf("files given\n");
  std::fflush(stdout);
}

void drag_ended(GtkWidget*, GdkDragContext*, gpointer) {
  std::printf("drag ended\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: drag_source_window <x> <y> <file>...\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  Files files;
  for (int i = 3; i < argc; ++i) {
    GError* error = nullptr;
    gchar* absolute = g_canonicalize_filename(argv[i], nullptr);
    gchar* uri = g_filename_to_uri(absolute, nullptr, &error);
    g_free(absolute);
    if (uri == nullptr) {
      std::fprintf(stderr, "not a file name: %s\n", argv[i]);
      return 2;
    }
    files.uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* face = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(face), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), face);
  gtk_drag_source_set(face, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(face);
  g_signal_connect(face, "drag-data-get", G_CALLBACK(give_files), &files);
  g_signal_connect(face, "drag-end", G_CALLBACK(drag_ended), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  std::printf("shown\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
