// The application-wide menu bar in real windows: one bar in every window, built before or after
// it, replaced everywhere by a second install; items that come back byte for byte, Ctrl+U pressed
// in a window, and the predefined items acting on the window whose bar was used.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <mutex>
#include <thread>

#include "src/host/gtk/menus_gtk.h"
#include "tests/integration/host/ui_fixture.h"

namespace pelmora_desktop::testing {
namespace {

using host::PredefinedMenuItem;
using host::gtk::MenusGtk;

// What the predefined items show, which depends on the session's language.
std::string label_of(PredefinedMenuItem kind) {
  return MenusGtk::predefined_label(kind);
}

// An item without an accelerator leaves it empty, so only the upload and marker items of these
// tests carry a key of their own.
std::shared_ptr<const host::MenuItem> item(std::string id, std::string label,
                                           std::optional<std::string> accelerator = {}) {
  return std::make_shared<host::MenuItem>(
      host::MenuItem{.id = std::move(id), .label = std::move(label), .accelerator = accelerator});
}
std::shared_ptr<const host::Submenu> submenu(std::string title,
                                             std::vector<host::MenuEntry> entries) {
  return std::make_shared<host::Submenu>(
      host::Submenu{.title = std::move(title), .entries = std::move(entries)});
}

// The bar the program builds, with one item more for the tests' own key.
host::MenuBar program_like_bar() {
  // The help submenu holds two near twins of "upload_file": one with a capital U, one with a
  // trailing space. Code that folded case or trimmed an id would report the wrong string for them,
  // and the byte-for-byte test would see it. Their labels "u" and "u " differ in the same way, so
  // a test must look them up exactly.
  return host::MenuBar{
      .submenus = {
          submenu("ファイル", {item("upload_file", "ファイルをアップロード…", "CmdOrCtrl+U"),
                               PredefinedMenuItem::Separator, PredefinedMenuItem::CloseWindow}),
          submenu("編集",
                  {PredefinedMenuItem::Undo, PredefinedMenuItem::Redo,
                   PredefinedMenuItem::Separator, PredefinedMenuItem::Cut, PredefinedMenuItem::Copy,
                   PredefinedMenuItem::Paste, PredefinedMenuItem::SelectAll}),
          submenu("ウインドウ", {PredefinedMenuItem::Minimize, PredefinedMenuItem::Maximize}),
          submenu("ヘルプ", {item("check_update", "更新を確認…"), PredefinedMenuItem::Separator,
                             item("help", "Pelmora ヘルプ"), item("Upload_file", "u"),
                             item("upload_file ", "u "), item("marker", "m", "Ctrl+Shift+M")}),
      }};
}

// The size is that of the content, which the install test relies on: with the bar in place it
// still expects web views 800 and 760 high.
host::WindowSettings window_settings(std::string label, double width, double height) {
  return {.label = std::move(label),
          .url = host::WebViewUrl::app("index.html"),
          .inner_size = {.width = width, .height = height},
          .centered = true};
}

// Menu events as the handlers heard them, in order; any thread.
struct Heard {
  // Guards `events`, since handlers may add while a test reads.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::scoped_lock lock(mutex);
    events.push_back(std::move(event));
  }
  // Hands out a copy made under the lock, so a caller can compare and index it while further
  // events arrive.
  std::vector<std::string> snapshot() {
    std::scoped_lock lock(mutex);
    return events;
  }
};

class MenusTest : public UiTest {
 protected:
  // The setup step makes "main", installs the bar, makes "upload-settings" and only then calls
  // `then`, so `then` finds both windows and the bar in place. A failure on the way ends the setup
  // with an error. Whatever `then` captures by reference has to be declared before the app in the
  // test, so that it outlives the app.
  std::unique_ptr<host::App> app_with_windows(std::function<void(host::App&)> then) {
    auto pages = std::make_unique<MapAssetSource>();
    // The field has the focus from the start and holds "hello". Each edit writes its value into
    // the fragment, where the host can read it from the URL: emptying the field gives "#value:",
    // while a page nobody edited has no fragment at all.
    pages->add_page("/index.html", "<input id=\"t\" value=\"hello\">",
                    "var t = document.getElementById('t'); t.focus();"
                    "t.addEventListener('input', function () { location.hash = 'value:' + t.value;"
                    "});");
    return make_ui_app(std::move(pages),
                       [then](host::App& app) -> std::expected<void, host::SetupError> {
                         if (!app.create_window(window_settings("main", 1280, 800))) {
                           return std::unexpected(host::SetupError{"no main"});
                         }
                         // The install sits between the two windows on purpose: "main" has to
                         // receive a bar after it was built, and "upload-settings" has to be built
                         // with the bar already set.
                         if (auto set = app.menu().set_app_menu(program_like_bar()); !set) {
                           return std::unexpected(host::SetupError{set.error().message});
                         }
                         if (!app.create_window(window_settings("upload-settings", 520, 760))) {
                           return std::unexpected(host::SetupError{"no dialog"});
                         }
                         // Tests with nothing to add pass an empty function, and calling that
                         // would throw.
                         if (then) then(app);
                         return {};
                       });
  }
};

TEST_F(MenusTest, EveryWindowShowsOneBarAndASecondInstallReplacesItEverywhere) {
  auto app = app_with_windows({});
  ASSERT_NE(app, nullptr);
  run_until(*app, [&] { return app->window("upload-settings") != nullptr; });
  for (const char* label : {"main", "upload-settings"}) {
    SCOPED_TRACE(label);
    auto bars = menu_bars(gtk_window_of(*app, label));
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(labels(bars[0]),
              (std::vector<std::string>{"ファイル", "編集", "ウインドウ", "ヘルプ"}));
    // Finds the submenu under the top-level item at position `at`. GTK gives the caller the list
    // but not the widgets in it, so only the list is freed and the returned menu stays owned by
    // the bar.
    auto menu_of = [&](int at) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(bars[0]));
      GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(children, at)));
      g_list_free(children);
      return menu;
    };
    using P = PredefinedMenuItem;
    // A separator counts as an entry with an empty label, so its position is checked too.
    EXPECT_EQ(labels(menu_of(0)),
              (std::vector<std::string>{"ファイルをアップロード…", "", label_of(P::CloseWindow)}));
    EXPECT_EQ(
        labels(menu_of(1)),
        (std::vector<std::string>{label_of(P::Undo), label_of(P::Redo), "", label_of(P::Cut),
                                  label_of(P::Copy), label_of(P::Paste), label_of(P::SelectAll)}));
    EXPECT_EQ(labels(menu_of(2)),
              (std::vector<std::string>{label_of(P::Minimize), label_of(P::Maximize)}));
  }

  // The outer optional tells whether the posted task has run, the inner expected whether the
  // install worked. Both are checked before the bars are read again.
  std::optional<std::expected<void, host::HostError>> second;
  host::MenuBar replacement{.submenus = {submenu("ヘルプ", {item("help", "Pelmora ヘルプ")})}};
  // The task uses `second`, `replacement` and `app` by reference. It runs while the loop below is
  // turning, when all three still exist.
  app->post_to_main([&] { second = app->menu().set_app_menu(replacement); });
  // The bar is as high as before, so the web views keep their size.
  run_until(*app, [&] {
    return second.has_value() &&
           gtk_widget_get_allocated_height(web_view_of(*app, "main")) == 800 &&
           gtk_widget_get_allocated_height(web_view_of(*app, "upload-settings")) == 760;
  });
  ASSERT_TRUE(second.has_value() && second->has_value());
  for (const char* label : {"main", "upload-settings"}) {
    SCOPED_TRACE(label);
    auto bars = menu_bars(gtk_window_of(*app, label));
    // Still one bar: the second install must not add its own beside the first.
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(labels(bars[0]), std::vector<std::string>{"ヘルプ"});
  }
}

TEST_F(MenusTest, ABarThatCannotBeReadChangesNothing) {
  std::vector<std::string> refusals;
  auto app = app_with_windows([&](host::App& app) {
    // The first bar fails on an empty identifier, the second on an accelerator whose last part
    // names no key. Each refusal message quotes the label or the accelerator at fault.
    for (auto bad : {host::MenuBar{.submenus = {submenu("x", {item("", "no id")})}},
                     host::MenuBar{.submenus = {submenu("x", {item("a", "a", "Ctrl+Hyper")})}}}) {
      auto set = app.menu().set_app_menu(bad);
      refusals.push_back(set ? "accepted" : set.error().message);
    }
    // The join comes at once, so the main thread stands still while the other thread calls. The
    // call therefore has to refuse by itself: if it handed the work to the main thread and waited,
    // both would hang. The join also keeps the two threads from touching `refusals` at the same
    // time.
    std::thread([&] {
      auto set = app.menu().set_app_menu(program_like_bar());
      refusals.push_back(set ? "accepted" : set.error().message);
    }).join();
  });
  ASSERT_NE(app, nullptr);
  run_until(*app, [&] { return refusals.size() == 3; });
  EXPECT_EQ(refusals, (std::vector<std::string>{
                          "menu item \"no id\" has no identifier",
                          "accelerator \"Ctrl+Hyper\" cannot be read: \"Hyper\" is no key",
                          "the menu bar is set on the main thread"}));
  // The bar installed before the three refused calls is still there with its four submenus.
  EXPECT_EQ(labels(menu_bars(gtk_window_of(*app, "main"))[0]).size(), 4u);
}

TEST_F(MenusTest, ItemsReachEveryHandlerByteForByteAndCtrlUOnce) {
  Heard heard;
  auto app = app_with_windows([&](host::App& app) {
    // Two handlers with different prefixes show that each event reaches both, in the order they
    // were registered.
    app.menu().on_menu_event([&](host::App&, const host::MenuEvent& e) { heard.add("a:" + e.id); });
    app.menu().on_menu_event([&](host::App&, const host::MenuEvent& e) { heard.add("b:" + e.id); });
  });
  ASSERT_NE(app, nullptr);
  run_until(*app, [&] { return app->window("upload-settings") != nullptr; });
  GtkWindow* main = gtk_window_of(*app, "main");
  GtkWidget* bar = menu_bars(main)[0];
  // Activated directly, without the keyboard, and in an order unlike the bar's, so the events must
  // follow the activations.
  for (const char* label : {"Pelmora ヘルプ", "u", "u ", "更新を確認…"}) {
    gtk_menu_item_activate(item_labelled(bar, label));
  }
  // Four items heard by two handlers make 8 events.
  run_until(*app, [&] { return heard.snapshot().size() == 8; });
  EXPECT_EQ(heard.snapshot(),
            (std::vector<std::string>{"a:help", "b:help", "a:Upload_file", "b:Upload_file",
                                      "a:upload_file ", "b:upload_file ", "a:check_update",
                                      "b:check_update"}));

  // Ctrl+U as the user presses it in the window, then the tests' own key: once that one is
  // heard, everything Ctrl+U caused has been heard too.
  run_until(*app, [&] { return gtk_widget_get_mapped(GTK_WIDGET(main)) != FALSE; });
  // The window has to be mapped before this point, because X refuses to give the input focus to a
  // window that is not viewable.
  const std::string xid = std::to_string(xid_of(main));
  // The key tool runs on its own thread because the main loop must keep turning to receive the
  // focus change and the key presses.
  std::thread keys([xid] {
    command_output("xdotool windowfocus --sync " + xid +
                   " key --clearmodifiers ctrl+u ctrl+shift+m");
  });
  // The 8 events from before plus two keys heard by two handlers make 12. Had Ctrl+U fired twice,
  // its second pair would fill places 11 and 12, and the comparison below would find it where the
  // marker belongs.
  run_until(*app, [&] { return heard.snapshot().size() == 12; });
  keys.join();
  auto events = heard.snapshot();
  EXPECT_EQ(std::vector<std::string>(events.begin() + 8, events.end()),
            (std::vector<std::string>{"a:upload_file", "b:upload_file", "a:marker", "b:marker"}));
}

TEST_F(MenusTest, PredefinedItemsActOnTheWindowWhoseBarWasUsed) {
  std::vector<std::string> main_events;
  auto app = app_with_windows([&](host::App& app) {
    // Window "main" keeps itself open, as the program's does.
    app.window("main")->on_window_event([&](host::Window&, host::WindowEvent& event) {
      // Other kinds of window event pass through unrecorded, so `main_events` holds close requests
      // alone.
      if (event.kind() == host::WindowEventKind::CloseRequested) {
        main_events.push_back("close-requested");
        event.prevent_close();
      }
    });
  });
  ASSERT_NE(app, nullptr);
  run_until(*app, [&] { return app->window("upload-settings") != nullptr; });
  auto dialog = app->window("upload-settings");
  // Select-all and cut in the dialog's bar empty the dialog's focused field only.
  run_until(*app, [&] {
    // The URL must still end in "index.html", without a fragment, so that a later "#value:" can
    // only come from the cut.
    return dialog->web_view().url().value_or("").ends_with("index.html") &&
           gtk_widget_get_mapped(GTK_WIDGET(gtk_window_of(*app, "upload-settings")));
  });
  GtkWidget* dialog_bar = menu_bars(gtk_window_of(*app, "upload-settings"))[0];
  // The order matters: a cut takes only what is selected, so without select-all first the field
  // would keep "hello" and no input event would come.
  gtk_menu_item_activate(item_labelled(dialog_bar, label_of(PredefinedMenuItem::SelectAll)));
  gtk_menu_item_activate(item_labelled(dialog_bar, label_of(PredefinedMenuItem::Cut)));
  run_until(*app, [&] { return dialog->web_view().url().value_or("").ends_with("#value:"); });
  // An edit in the field of "main" would have left a fragment in its URL.
  EXPECT_EQ(app->window("main")->web_view().url().value_or("").find('#'), std::string::npos);

  const std::string close = label_of(PredefinedMenuItem::CloseWindow);
  // "main" is asked first and the dialog second. The wait below ends when the dialog is gone, and
  // by then "main" must have been asked once and have stayed.
  gtk_menu_item_activate(item_labelled(menu_bars(gtk_window_of(*app, "main"))[0], close));
  gtk_menu_item_activate(item_labelled(dialog_bar, close));
  run_until(*app, [&] { return app->window("upload-settings") == nullptr; });
  // Exactly one request: closing the dialog through its own bar must not ask "main" as well.
  EXPECT_EQ(main_events, std::vector<std::string>{"close-requested"});
  EXPECT_NE(app->window("main"), nullptr);
}

// The predefined items show GTK's own labels in the session's language, each with GTK's access
// key where GTK gives one.
TEST_F(MenusTest, PredefinedItemsShowGtksLabelsInTheSessionsLanguage) {
  // It would rule over the locale's language.
  unsetenv("LANGUAGE");
  using P = PredefinedMenuItem;
  // The underscore in a label marks the access key: "Cu_t" gives t. A label without one has no
  // access key, for which GTK reports GDK_KEY_VoidSymbol.
  struct Row {
    P kind;
    const char* c;
    const char* japanese;
    guint access_key;
  };
  const Row rows[] = {
      {P::Undo, "_Undo", "元に戻す(_U)", GDK_KEY_u},
      {P::Redo, "_Redo", "やり直す(_R)", GDK_KEY_r},
      {P::Cut, "Cu_t", "切り取り(_T)", GDK_KEY_t},
      {P::Copy, "_Copy", "コピー(_C)", GDK_KEY_c},
      {P::Paste, "_Paste", "貼り付け(_P)", GDK_KEY_p},
      {P::SelectAll, "Select _All", "すべて選択(_A)", GDK_KEY_a},
      {P::Minimize, "Minimize", "最小化", GDK_KEY_VoidSymbol},
      {P::Maximize, "Maximize", "最大化", GDK_KEY_VoidSymbol},
      {P::CloseWindow, "_Close", "閉じる(_C)", GDK_KEY_c},
  };
  // Filled in the order of `rows`, so that the item at position n can be checked against row n.
  std::vector<host::MenuEntry> every_kind;
  for (const auto& row : rows) every_kind.push_back(row.kind);
  const host::MenuBar bar{.submenus = {submenu("編集", every_kind)}};

  auto app = app_with_windows({});
  ASSERT_NE(app, nullptr);
  run_until(*app, [&] { return app->window("upload-settings") != nullptr; });
  // The second pass replaces the bar of the first, so the labels must be looked up anew at each
  // install and not kept from an earlier one.
  for (const char* name : {"C.UTF-8", "ja_JP.UTF-8"}) {
    SCOPED_TRACE(name);
    // The main thread's locale, as a session in that language sets it.
    locale_t session = newlocale(LC_ALL_MASK, name, nullptr);
    ASSERT_NE(session, nullptr) << name << " is not available: scripts/install-deps makes it";
    // This changes the locale of the calling thread alone. It is put back before the new locale is
    // freed, since a locale in use must not be freed. The labels are read only after that, so they
    // must have been fixed during the install.
    locale_t before = uselocale(session);
    auto set = app->menu().set_app_menu(bar);
    uselocale(before);
    freelocale(session);
    ASSERT_TRUE(set.has_value());

    GtkWidget* title = GTK_WIDGET(item_labelled(menu_bars(gtk_window_of(*app, "main"))[0], "編集"));
    ASSERT_NE(title, nullptr);
    GList* items =
        gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(title))));
    // Guards the loop below, which would read past the end of `rows` if the menu had more items.
    ASSERT_EQ(g_list_length(items), std::size(rows));
    std::size_t at = 0;
    for (GList* it = items; it != nullptr; it = it->next, ++at) {
      const Row& row = rows[at];
      SCOPED_TRACE(row.c);
      auto* item = GTK_MENU_ITEM(it->data);
      // The raw label is compared, underscore included.
      EXPECT_STREQ(gtk_menu_item_get_label(item),
                   std::string_view(name) == "C.UTF-8" ? row.c : row.japanese);
      // The item's child is the label widget, which holds the key GTK took from the underscore.
      EXPECT_EQ(gtk_label_get_mnemonic_keyval(GTK_LABEL(gtk_bin_get_child(GTK_BIN(item)))),
                row.access_key);
    }
    g_list_free(items);
  }
}

}  // namespace
}  // namespace pelmora_desktop::testing
