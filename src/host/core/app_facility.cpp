/*
 * Answers a page's questions about the application and about paths from tables of small commands.
 * Each command reads its arguments through CommandArguments, rejects the call when one does not
 * fit, and otherwise resolves it through the invocation's responder before returning. The identity
 * commands ask the calling App, and resolve_directory goes through directory() to the App's paths
 * or the environment. The other path commands work on text alone, so the paths they are given need
 * not exist.
 */
#include "src/host/core/app_facility.h"

#include <cstdlib>
#include <filesystem>

#include "src/host/app.h"
#include "src/host/core/command_arguments.h"
#include "src/host/core/table_facility.h"

namespace pelmora_desktop::host {
namespace {

// A path command over its one "path" argument.
TableFacility::Command path_text(std::string (*transform)(const std::filesystem::path&)) {
  // Captures a plain function pointer, so a transform can be a lambda without captures but cannot
  // hold state.
  return [transform](Invocation& invocation) {
    auto path = CommandArguments(invocation.arguments).text("path");
    if (!path) return reject_argument(invocation, "path", "a string");
    invocation.responder.resolve(transform(std::filesystem::path(*path)));
  };
}

// The error is text that resolve_directory passes to the page as its refusal, so a PathError is
// cut down to its message here.
std::expected<std::filesystem::path, std::string> directory(App& app, std::string_view name) {
  auto from = [](std::expected<std::filesystem::path, PathError> path)
      -> std::expected<std::filesystem::path, std::string> {
    if (!path) return std::unexpected(path.error().message);
    return *path;
  };
  if (name == "AppData") return from(app.paths().app_data_dir());
  if (name == "AppLog") return from(app.paths().app_log_dir());
  if (name == "AppCache") return from(app.paths().web_view_cache_dir());
  if (name == "Home" || name == "Temp") {
    const char* value = std::getenv(name == "Home" ? "HOME" : "TMPDIR");
    // An unset, empty or relative variable is passed over, since a relative folder would depend on
    // the working directory. With TMPDIR=tmp, Temp therefore becomes /tmp, while Home has no such
    // fallback and fails.
    if (value != nullptr && std::filesystem::path(value).is_absolute()) {
      return std::filesystem::path(value);
    }
    if (name == "Temp") return std::filesystem::path("/tmp");
    return std::unexpected(std::string("no home folder is known"));
  }
  return std::unexpected("unknown directory " + std::string(name));
}

}  // namespace

std::shared_ptr<PageFacility> make_app_facility() {
  TableFacility::Commands commands;
  commands["version"] = [](Invocation& invocation) {
    invocation.responder.resolve(invocation.app->app_version());
  };
  commands["name"] = [](Invocation& invocation) {
    invocation.responder.resolve(invocation.app->product_name());
  };
  commands["identifier"] = [](Invocation& invocation) {
    invocation.responder.resolve(invocation.app->app_identifier());
  };
  commands["host_version"] = [](Invocation& invocation) {
    invocation.responder.resolve(std::string(host_layer_version));
  };
  return std::make_shared<TableFacility>("app", std::move(commands));
}

std::shared_ptr<PageFacility> make_path_facility() {
  TableFacility::Commands commands;
  commands["resolve_directory"] = [](Invocation& invocation) {
    const CommandArguments arguments(invocation.arguments);
    auto name = arguments.text("directory");
    if (!name) return reject_argument(invocation, "directory", "a directory name");
    auto folder = directory(*invocation.app, *name);
    if (!folder) return invocation.responder.reject(folder.error());
    // Only a text sub-path is joined; one of another kind is ignored rather than refused.
    auto sub = arguments.optional_text("path").value_or(std::nullopt);
    // The normal form is worked out from the text alone: dot segments are folded, but no symbolic
    // link is followed and the disk is not read.
    invocation.responder.resolve((sub ? *folder / *sub : *folder).lexically_normal().string());
  };
  commands["join"] = [](Invocation& invocation) {
    auto parts = CommandArguments(invocation.arguments).texts("paths");
    if (!parts) return reject_argument(invocation, "paths", "a list of strings");
    std::filesystem::path joined;
    // The /= operator adds separators itself and starts afresh at an absolute part: "a", "b" gives
    // a/b, but "a", "/b" gives /b. An empty list answers the empty string.
    for (const auto& part : *parts) joined /= part;
    invocation.responder.resolve(joined.lexically_normal().string());
  };
  commands["basename"] = path_text([](const std::filesystem::path& p) {
    // A trailing slash leaves filename() empty, so the name is taken from the parent: /a/b/ has
    // the parent /a/b and answers b.
    return p.filename().empty() ? p.parent_path().filename().string() : p.filename().string();
  });
  commands["dirname"] =
      path_text([](const std::filesystem::path& p) { return p.parent_path().string(); });
  commands["extname"] = path_text([](const std::filesystem::path& p) {
    auto extension = p.extension().string();
    // Drops the leading dot, so a.tar.gz answers gz. The empty case is kept apart because
    // substr(1) throws on an empty string; .profile counts as a name without an extension.
    return extension.empty() ? extension : extension.substr(1);
  });
  commands["is_absolute"] = [](Invocation& invocation) {
    auto path = CommandArguments(invocation.arguments).text("path");
    if (!path) return reject_argument(invocation, "path", "a string");
    invocation.responder.resolve(std::filesystem::path(*path).is_absolute());
  };
  return std::make_shared<TableFacility>("path", std::move(commands));
}

std::shared_ptr<PageFacility> make_facility_without_commands(std::string name) {
  return std::make_shared<TableFacility>(std::move(name), TableFacility::Commands{});
}

}  // namespace pelmora_desktop::host
