// Native dialogs in real windows: only OK confirms a message dialog, and the picker gives the
// chosen files as URIs or nothing. The test answers the dialogs as a user would, through GTK; the
// completions run on threads of their own while the loop goes on (each waits for the main thread
// before it records its answer).
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "tests/integration/host/ui_fixture.h"

namespace pelmora_desktop::testing {
namespace {

// The completion fills one in on its own thread and copies it out under the test's mutex. The test
// then checks that `thread` is not the main thread and that the loop was still serving jobs while
// the completion ran.
struct Answer {
  std::thread::id thread;
  bool loop_ran_meanwhile = false;
};

// Main thread: the open top-level windows of type T.
template <class T>
std::vector<GtkWidget*> open_windows(GType type) {
  // Hidden windows are left out, so a dialog that GTK still lists but no longer shows does not
  // count as open.
  std::vector<GtkWidget*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found.push_back(GTK_WIDGET(w->data));
    }
  }
  // Only the list is freed, since GTK lends the widgets without a reference. The returned pointers
  // hold just until the loop destroys a window, so use them at once and ask again on the next
  // check.
  g_list_free(all);
  return found;
}

// Blocks the completion's thread until the main thread has run a posted job: true when it did.
bool main_thread_answers(host::App& app) {
  // The job shares ownership of the promise. If the wait gives up after 10 seconds and the job
  // runs later, it still sets a live promise and not a dead local.
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  app.post_to_main([ran] { ran->set_value(); });
  return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

class DialogsTest : public UiTest {
 protected:
  // The hook creates "main" first, so `then` can already look it up as a parent. `then` is copied
  // into the hook, but what it captures by reference must outlive the returned app.
  std::unique_ptr<host::App> app_with_main(std::function<void(host::App&)> then) {
    auto pages = std::make_unique<MapAssetSource>();
    pages->add_page("/index.html", "", "");
    return make_ui_app(std::move(pages),
                       [then](host::App& app) -> std::expected<void, host::SetupError> {
                         if (!app.create_window(main_on_start_page())) {
                           return std::unexpected(host::SetupError{"no main"});
                         }
                         then(app);
                         return {};
                       });
  }
};

TEST_F(DialogsTest, OnlyOkConfirmsAMessageDialog) {
  struct Case {
    const char* name;
    std::function<void(GtkWidget*)> answer;
    bool confirmed;
  };
  const Case cases[] = {
      {"OK", [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK); }, true},
      {"Cancel", [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); },
       false},
      {"closed", [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These locals are declared before `app`, so they are destroyed after it; the callbacks below
    // hold references to them.
    std::mutex mutex;
    std::optional<bool> confirmed;
    Answer answer;
    std::thread::id main_thread;
    bool answered = false;
    auto app = app_with_main([&](host::App& app) {
      main_thread = std::this_thread::get_id();
      app.dialogs().show_message(
          {.title = "更新",
           .message = "新しいバージョン 2.1.4 があります。",
           .kind = host::MessageDialogRequest::Kind::Error,
           .buttons = host::MessageDialogRequest::Buttons::OkCancel},
          [&](bool yes) {
            // The wait for the main thread comes before the lock. The quit condition takes the
            // same mutex on the main thread, so waiting with it held could block the loop and make
            // the answer false after 10 seconds.
            Answer seen{std::this_thread::get_id(), main_thread_answers(app)};
            std::scoped_lock lock(mutex);
            answer = seen;
            confirmed = yes;
          });
    });
    ASSERT_NE(app, nullptr);
    run_until(*app, [&] {
      auto dialogs = open_windows<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG);
      // The condition is polled about every 20 ms, and a dialog may still be showing on the next
      // check after its answer. The flag keeps it from being answered twice.
      if (!answered && dialogs.size() == 1) {
        GtkWidget* dialog = dialogs[0];
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "更新");
        // g_object_get hands out a copy of the text, which the test must free; the message type is
        // a plain value.
        gchar* text = nullptr;
        GtkMessageType type{};
        g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
        EXPECT_STREQ(text, "新しいバージョン 2.1.4 があります。");
        g_free(text);
        EXPECT_EQ(type, GTK_MESSAGE_ERROR);
        // The request named no parent, so the dialog must not be attached to "main".
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
        answered = true;
        c.answer(dialog);
      }
      std::scoped_lock lock(mutex);
      return confirmed.has_value();
    });
    std::scoped_lock lock(mutex);
    // The loop also ends at its deadline, so the value may be missing here; the assertion comes
    // before it is read.
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_EQ(*confirmed, c.confirmed);
    EXPECT_NE(answer.thread, main_thread);
    EXPECT_TRUE(answer.loop_ran_meanwhile);
    EXPECT_TRUE(open_windows<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG).empty());
  }
}

TEST_F(DialogsTest, ThePickerGivesTheChosenFilesAsUrisOrNothing) {
  const auto folder = home() / "picked";
  std::filesystem::create_directories(folder);
  // A space and Japanese characters both need escaping in a URI: "a file.txt" must come back
  // ending in "a%20file.txt".
  const std::vector<std::filesystem::path> files = {folder / "a file.txt", folder / "日本語.txt"};
  for (const auto& file : files) std::ofstream(file) << "x";

  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "cancelled");
    std::mutex mutex;
    // The outer optional is empty until the completion has run. Once it is set, an empty inner one
    // means cancelled, and a filled one holds the URIs.
    std::optional<std::optional<std::vector<std::string>>> picked;
    std::thread::id main_thread;
    bool selected = false;
    bool answered = false;
    auto app = app_with_main([&](host::App& app) {
      main_thread = std::this_thread::get_id();
      app.dialogs().pick_files({.parent = app.window("main"), .multiple = true},
                               [&](std::optional<std::vector<std::string>> uris) {
                                 EXPECT_NE(std::this_thread::get_id(), main_thread);
                                 std::scoped_lock lock(mutex);
                                 picked = std::move(uris);
                               });
    });
    ASSERT_NE(app, nullptr);
    run_until(*app, [&] {
      // Without a portal the native picker is GTK's own chooser dialog.
      auto choosers = open_windows<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG);

      // Accepting takes several checks: the first sets the folder, later ones select everything
      // and count, and the one that counts 2 accepts. A check that finds 0 or 1 changes no flag,
      // so the next one tries again.
      if (!answered && choosers.size() == 1) {
        auto* chooser = GTK_FILE_CHOOSER(choosers[0]);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(choosers[0])),
                  gtk_window_of(*app, "main"));
        EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
        if (!accept) {
          answered = true;
          gtk_dialog_response(GTK_DIALOG(choosers[0]), GTK_RESPONSE_CANCEL);
        } else if (!selected) {
          selected = true;
          gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        } else {
          // The folder (which holds just the two files) loads on its own time; select once it has.
          gtk_file_chooser_select_all(chooser);
          // The caller owns both the list and its strings, so the count is taken before both are
          // freed.
          GSList* chosen = gtk_file_chooser_get_filenames(chooser);
          const bool both = g_slist_length(chosen) == 2;

          g_slist_free_full(chosen, g_free);
          if (both) {
            answered = true;
            gtk_dialog_response(GTK_DIALOG(choosers[0]), GTK_RESPONSE_ACCEPT);
          }
        }
      }
      std::scoped_lock lock(mutex);
      return picked.has_value();
    });
    std::scoped_lock lock(mutex);
    ASSERT_TRUE(picked.has_value());
    // Cancelling must give no list at all, which is not the same as an empty list.
    if (!accept) {
      EXPECT_FALSE(picked->has_value());
      continue;
    }
    ASSERT_TRUE(picked->has_value());
    std::vector<std::string> expected;
    for (const auto& file : files) {
      gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      expected.emplace_back(uri);
      g_free(uri);
    }
    // The order in which the chooser returns the files is not part of the check, so both lists are
    // sorted before they are compared.
    auto got = **picked;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace pelmora_desktop::testing
