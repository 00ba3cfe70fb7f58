// The yardstick of the start-up benchmark: a GTK window holding one WebKitWebView that
// loads the address given on the command line, with a web context like the program's
// (a persistent website data manager, here in a folder of the temporary directory) and
// nothing else. Usage: bare_webkit <url>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct CharsFree {
    void operator()(gchar* text) const { g_free(text); }
};
using Chars = std::unique_ptr<gchar, CharsFree>;

// The program's window size, so that both draw the same area.
constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 820;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <url>\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bare_webkit: cannot open the display\n");
        return 1;
    }

    // Kept across runs, as the program keeps its own site data.
    Chars data(g_build_filename(g_get_tmp_dir(), "bare-webkit", "data", nullptr));
    Chars cache(g_build_filename(g_get_tmp_dir(), "bare-webkit", "cache", nullptr));
    g_mkdir_with_parents(data.get(), 0700);
    ObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.get(), "base-cache-directory", cache.get(), nullptr));
    ObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare-webkit");
    gtk_window_set_default_size(GTK_WINDOW(window), WINDOW_WIDTH, WINDOW_HEIGHT);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* webview = webkit_web_view_new_with_context(context.get());
    gtk_container_add(GTK_CONTAINER(window), webview);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(webview), argv[1]);
    gtk_widget_show_all(window);

    gtk_main();
    return 0;
}
