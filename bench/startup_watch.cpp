// Start-up time seen from outside: the milliseconds from the exec of a command to the first map
// of a top-level window with the given title, read from the X server's MapNotify events on the
// root window (without a window manager, as under Xvfb, top-level windows are its children). The
// program measured carries no hook of its own. The command is ended once its window is mapped.
//
//   startup_watch TITLE COMMAND [ARGS...]    prints "<ms>" and exits 0; 1 when no window came
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr auto give_up_after = std::chrono::seconds(60);

std::optional<std::string> utf8_title(Display* display, Window window) {
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &items,
                         &left, &data) == Success &&
      data != nullptr) {
    std::string title(reinterpret_cast<char*>(data), items);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

void end(pid_t child) {
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_watch TITLE COMMAND [ARGS...]\n");
    return 2;
  }
  const std::string title = argv[1];
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "startup_watch: no X display\n");
    return 2;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    close(ConnectionNumber(display));
    // Only the time is printed: the command's own output would mix with it.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "startup_watch: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }

  const auto deadline = start + give_up_after;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify || event.xmap.override_redirect) continue;
      const auto mapped = std::chrono::steady_clock::now();
      if (utf8_title(display, event.xmap.window) != title) continue;
      std::printf("%.1f\n", std::chrono::duration<double, std::milli>(mapped - start).count());
      end(child);
      return 0;
    }
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, 100);
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "startup_watch: %s ended before a window titled \"%s\" was mapped\n",
                   argv[2], title.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "startup_watch: no window titled \"%s\" within %lld s\n", title.c_str(),
               static_cast<long long>(give_up_after.count()));
  end(child);
  return 1;
}
