/*
 * Copies the accessible objects of a process's windows into trees of plain values.
 * accessible_windows asks the registry for the applications, keeps those whose bus connection
 * belongs to the wanted process, and has read walk each of their windows downwards, several bus
 * calls per object. wait_for_accessible repeats whole snapshots until one satisfies its condition.
 * One connection, made on first use, serves every read; a finished tree holds no tie to it, so it
 * stays usable but does not follow later changes in the program.
 */
#include "tests/e2e/accessible.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pelmora_desktop::testing {
namespace {

// Read over GDBus with plain method calls; libatspi only names roles. Its own calls handle the
// bus's events while they wait for an answer and, without a main loop running, can deadlock in
// that handling.

struct Unref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

struct UnrefVariant {
  void operator()(GVariant* value) const {
    if (value != nullptr) g_variant_unref(value);
  }
};
using Variant = std::unique_ptr<GVariant, UnrefVariant>;

// A program busy under load answers late; an unanswered call only makes the next read come.
constexpr int call_timeout_ms = 5000;

// Depth and breadth bounds: a page or a file list is far smaller; a runaway tree must not stall
// the test.
constexpr int max_depth = 48;
constexpr std::size_t max_children = 400;

// An accessible object: the bus name of its process and its object path.
struct Reference {
  std::string bus;
  std::string path;
};

// Any failure gives an empty Variant and the reason is dropped. GDBus also fails a call whose
// reply is not of `reply_type`, so callers may unpack a non-empty reply without checking its type.
// `arguments` may be a fresh g_variant_new result: the call takes over its floating reference.
Variant call(GDBusConnection* bus, const Reference& object, const char* interface,
             const char* method, GVariant* arguments, const char* reply_type) {
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      bus, object.bus.c_str(), object.path.c_str(), interface, method, arguments,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error));
  g_clear_error(&error);
  return reply;
}

// A property of the Accessible interface, as the variant it comes in.
Variant property(GDBusConnection* bus, const Reference& object, const char* name) {
  Variant reply = call(bus, object, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.a11y.atspi.Accessible", name), "(v)");
  if (!reply) return reply;
  GVariant* value = nullptr;
  // Unpacking "v" yields a new reference to the inner value, which therefore outlives `reply`. Its
  // type is whatever the other program sent, so callers check it before reading.
  g_variant_get(reply.get(), "(v)", &value);
  return Variant(value);
}

// One child at a time: GTK answers the web view's embedded page only to that question, not to
// the question for all children at once.
std::vector<Reference> children_of(GDBusConnection* bus, const Reference& object) {
  std::vector<Reference> out;
  Variant count = property(bus, object, "ChildCount");
  if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return out;
  // Clamped before the cast: a count of -1 would otherwise turn into a huge unsigned number and
  // cost max_children useless calls.
  const auto children = static_cast<std::size_t>(std::max(0, g_variant_get_int32(count.get())));
  for (std::size_t i = 0; i < children && i < max_children; ++i) {
    Variant child = call(bus, object, "org.a11y.atspi.Accessible", "GetChildAtIndex",
                         g_variant_new("(i)", static_cast<gint32>(i)), "((so))");
    if (!child) continue;
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    // The & forms lend pointers into `child`; Reference copies both strings before `child` is
    // freed at the end of the round.
    g_variant_get(child.get(), "((&s&o))", &name, &path);
    // A null reference stands for a child that went away meanwhile.
    if (std::string_view(path) != "/org/a11y/atspi/null") out.push_back({name, path});
  }
  return out;
}

// Needs a non-empty reply of type (s). The text is lent by the reply, and the returned string is a
// copy of it.
std::string string_reply(const Variant& reply) {
  const gchar* text = nullptr;
  g_variant_get(reply.get(), "(&s)", &text);
  return text;
}

// The states arrive as a bit set in 32-bit words, lowest first: state 37 would be bit 5 of word 1.
// A state beyond the words received counts as not set.
bool has_state(const std::vector<guint32>& states, AtspiStateType state) {
  const auto word = static_cast<std::size_t>(state) / 32;
  return word < states.size() && ((states[word] >> (static_cast<unsigned>(state) % 32)) & 1) != 0;
}

// Without its states or role an object is given up together with all below it; a missing name or
// text just stays empty. The values come from successive calls, so a program that is changing
// meanwhile can give a mix of moments.
std::optional<Accessible> read(GDBusConnection* bus, const Reference& object, int depth) {
  Variant states_reply =
      call(bus, object, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)");
  if (!states_reply) return std::nullopt;
  std::vector<guint32> states;
  GVariantIter* words = nullptr;
  g_variant_get(states_reply.get(), "(au)", &words);
  for (guint32 word = 0; g_variant_iter_next(words, "u", &word);) states.push_back(word);
  g_variant_iter_free(words);
  Accessible node;
  node.showing = has_state(states, ATSPI_STATE_SHOWING);
  node.focused = has_state(states, ATSPI_STATE_FOCUSED);
  node.selected = has_state(states, ATSPI_STATE_SELECTED);
  node.checked = has_state(states, ATSPI_STATE_CHECKED);
  node.expanded = has_state(states, ATSPI_STATE_EXPANDED);
  // The role's number, named here: WebKit's pages leave the role's own name empty.
  Variant role = call(bus, object, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)");
  if (!role) return std::nullopt;
  guint32 role_number = 0;
  g_variant_get(role.get(), "(u)", &role_number);
  gchar* role_name = atspi_role_get_name(static_cast<AtspiRole>(role_number));
  node.role = role_name != nullptr ? role_name : "";
  // The role name is a newly allocated string, already copied into the node; g_free accepts null.
  g_free(role_name);
  Variant name = property(bus, object, "Name");
  if (name && g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING)) {
    node.name = g_variant_get_string(name.get(), nullptr);
  }
  Variant interfaces =
      call(bus, object, "org.a11y.atspi.Accessible", "GetInterfaces", nullptr, "(as)");
  bool has_text = false;
  if (interfaces) {
    GVariantIter* names = nullptr;
    g_variant_get(interfaces.get(), "(as)", &names);
    for (const gchar* interface = nullptr; g_variant_iter_next(names, "&s", &interface);) {
      has_text = has_text || std::string_view(interface) == "org.a11y.atspi.Text";
    }
    g_variant_iter_free(names);
  }
  // Only objects that list the Text interface are asked for text. The range 0 to -1 means from the
  // start to the end.
  if (has_text) {
    if (Variant text = call(bus, object, "org.a11y.atspi.Text", "GetText",
                            g_variant_new("(ii)", 0, -1), "(s)")) {
      node.text = string_reply(text);
    }
  }
  // An object at the limit is kept, but without its children. Windows start at depth 0, so a tree
  // has at most 49 levels.
  if (depth >= max_depth) return node;
  for (const auto& child : children_of(bus, object)) {
    if (auto read_child = read(bus, child, depth + 1)) {
      node.children.push_back(std::move(*read_child));
    }
  }
  return node;
}

// The accessibility bus, connected once; none (and one test failure saying why) when it does not
// answer.
GDBusConnection* accessibility_bus() {
  static std::once_flag once;
  static Connection bus;
  // The first attempt is final: after a failure `bus` stays null, and later callers get null at
  // once without a second test failure. The static keeps ownership, so callers must not unref the
  // pointer.
  std::call_once(once, [] {
    GError* error = nullptr;
    Connection session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    Variant reply;
    if (session) {
      reply.reset(g_dbus_connection_call_sync(
          session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
          G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error));
    }
    if (reply) {
      // The message-bus flag makes GDBus introduce itself to the bus and get a name there, without
      // which it could not call other programs through it.
      bus.reset(g_dbus_connection_new_for_address_sync(
          string_reply(reply).c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error));
    }
    if (!bus) {
      ADD_FAILURE() << "the accessibility bus does not answer: "
                    << (error != nullptr ? error->message : "no session bus");
    }
    g_clear_error(&error);
  });
  return bus.get();
}

}  // namespace

// An object is tested before its children, and these in order. The result points into this tree,
// so the tree must be kept alive and unmoved while it is used.
const Accessible* Accessible::find(const std::function<bool(const Accessible&)>& match) const {
  if (match(*this)) return this;
  for (const auto& child : children) {
    if (const auto* found = child.find(match)) return found;
  }
  return nullptr;
}

const Accessible* Accessible::find(std::string_view role_name, std::string_view object_name) const {
  return find(
      [&](const Accessible& node) { return node.role == role_name && node.name == object_name; });
}

// Same order as find, so the first entry is what find would return; the pointers likewise depend
// on this tree.
std::vector<const Accessible*> Accessible::find_all(
    const std::function<bool(const Accessible&)>& match) const {
  std::vector<const Accessible*> out;
  if (match(*this)) out.push_back(this);
  for (const auto& child : children) {
    const auto below = child.find_all(match);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

std::vector<Accessible> accessible_windows(pid_t pid) {
  std::vector<Accessible> windows;
  GDBusConnection* bus = accessibility_bus();
  if (bus == nullptr) return windows;
  const Reference registry{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
  for (const auto& application : children_of(bus, registry)) {
    // The bus itself is asked which process owns the connection, on the accessibility bus because
    // the application's bus name is valid there.
    Variant owner =
        call(bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", g_variant_new("(s)", application.bus.c_str()), "(u)");
    if (!owner) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner.get(), "(u)", &owner_pid);
    // The loop goes on after a match, so a process with several connections contributes the
    // windows of all of them.
    if (owner_pid != static_cast<guint32>(pid)) continue;
    for (const auto& window : children_of(bus, application)) {
      if (auto read_window = read(bus, window, 0)) windows.push_back(std::move(*read_window));
    }
  }
  return windows;
}

std::string Accessible::outline(int depth) const {
  std::string out(static_cast<std::size_t>(depth) * 2, ' ');
  out += role + " \"" + name + "\"";
  // Text that merely repeats the name is left out, and longer text is cut to 60 bytes to keep each
  // object's line short.
  if (!text.empty() && text != name) out += " text \"" + text.substr(0, 60) + "\"";
  for (const auto& [state, label] : {std::pair{showing, " showing"},
                                     {focused, " focused"},
                                     {selected, " selected"},
                                     {checked, " checked"},
                                     {expanded, " expanded"}}) {
    if (state) out += label;
  }
  out += "\n";
  for (const auto& child : children) out += child.outline(depth + 1);
  return out;
}

std::optional<Accessible> wait_for_accessible(pid_t pid, std::string_view what,
                                              const std::function<bool(const Accessible&)>& ready,
                                              std::chrono::milliseconds deadline) {
  std::optional<Accessible> found;
  std::vector<Accessible> last;
  const bool held = holds_within(
      [&] {
        // Kept outside the lambda so that a failure prints the windows of the last read, the ones
        // `ready` turned down, instead of reading again.
        last = accessible_windows(pid);
        for (auto& window : last) {
          if (ready(window)) {
            // Moving the window out leaves a hollow entry in `last`, which is harmless because
            // `last` is printed only when no window was accepted.
            found = std::move(window);
            return true;
          }
        }
        // Each read is many calls into the program: give it room between them.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      },
      deadline);
  if (!held) {
    std::string shown;
    for (const auto& window : last) shown += window.outline();
    ADD_FAILURE() << "never shown: " << what << "; the program's windows showed:\n" << shown;
  }
  return found;
}

}  // namespace pelmora_desktop::testing
