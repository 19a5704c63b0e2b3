/*
 * Sends notifications one at a time, in the order they were queued, from a single worker thread.
 * show() queues an item and wakes send_loop(), which hands it to the server and then runs its
 * callback on the worker, with mutex_ released. mutex_ guards queue_, sending_ and stopping_.
 * finish() waits on idle_ for the worker to run dry, and the destructor stops and joins it.
 */
#include "src/host/gtk/notifications_gtk.h"

#include <libnotify/notify.h>

#include "src/base/log/log.h"

namespace pelmora_desktop::host::gtk {
namespace {

// Asked before each notification: the server may have been replaced since the last one.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

std::expected<std::unique_ptr<NotificationsGtk>, NotificationError> NotificationsGtk::create(
    std::string app_identifier, std::string product_name) {
  // libnotify's initialisation is process-wide, so one that is already in place is kept, along
  // with its name.
  if (!notify_is_initted() && !notify_init(app_identifier.c_str())) {
    return std::unexpected(NotificationError{NotificationError::Code::NotRegistered,
                                             "the notification service could not be initialised"});
  }
  return std::unique_ptr<NotificationsGtk>(new NotificationsGtk(std::move(product_name)));
}

// The thread starts inside the initialiser list and uses the other members at once, so thread_
// must stay the last one declared.
NotificationsGtk::NotificationsGtk(std::string product_name)
    : product_name_(std::move(product_name)), thread_([this] { send_loop(); }) {}

// Stopping does not discard the queue: with three items left, the join waits until all three are
// sent, unless finish() has emptied it before.
NotificationsGtk::~NotificationsGtk() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void NotificationsGtk::show(Notification notification, Done done) {
  {
    std::scoped_lock lock(mutex_);
    queue_.push_back(Item{std::move(notification), std::move(done)});
  }
  wake_.notify_one();
}

void NotificationsGtk::send_loop() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The wait ends on an item or on stopping_, so an empty queue here means stop.
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop; otherwise finish() could see an empty queue and return
      // while this item is unsent.
      sending_ = true;
    }
    const std::string& title =
        item.notification.title.empty() ? product_name_ : item.notification.title;
    // A server that reads the body as markup would show a file name like "<i>draft</i>.pdf" in
    // italics and drop its tags; escaped, the user sees the text as it was written.
    gchar* body = server_reads_body_markup()
                      ? g_markup_escape_text(item.notification.body.c_str(), -1)
                      : g_strdup(item.notification.body.c_str());
    NotifyNotification* note = notify_notification_new(title.c_str(), body, nullptr);
    g_free(body);
    GError* error = nullptr;
    std::expected<void, NotificationError> outcome;
    if (!notify_notification_show(note, &error)) {
      outcome = std::unexpected(NotificationError{
          NotificationError::Code::ShowFailed,
          error != nullptr ? error->message : "the notification could not be shown"});
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(note);
    // Runs before sending_ is cleared, so when finish() sees the worker idle, the last callback
    // has returned too.
    if (item.done) item.done(std::move(outcome));
    {
      std::scoped_lock lock(mutex_);
      sending_ = false;
    }
    idle_.notify_all();
  }
}

void NotificationsGtk::finish(std::chrono::milliseconds bound) {
  std::deque<Item> dropped;
  bool still_sending = false;
  {
    std::unique_lock lock(mutex_);
    // The bound covers the whole wait, however often idle_ wakes it between items.
    if (idle_.wait_for(lock, bound, [this] { return queue_.empty() && !sending_; })) return;
    // Taken out under the lock but destroyed after it, so the callbacks' destructors run without
    // mutex_ held. The worker then finds nothing more to send.
    dropped.swap(queue_);
    still_sending = sending_;
  }
  const auto seconds = std::chrono::duration<double>(bound).count();
  auto log = log::logger("pelmora_desktop::notification");
  if (!dropped.empty()) {
    log->warn(
        "{} queued notification(s) dropped at exit: the notification server took longer "
        "than {} s{}",
        dropped.size(), seconds, still_sending ? "; one more was still being sent" : "");
  } else {
    log->warn(
        "a notification was still being sent at exit: the notification server took longer "
        "than {} s",
        seconds);
  }
}

}  // namespace pelmora_desktop::host::gtk
