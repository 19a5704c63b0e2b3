/*
 * Builds the program's constant records from the build settings and a few fixed texts.
 * build_app_configuration gathers the policy text and the two JSON entries into one
 * AppConfiguration, which facility_entry and frontend_is_url later read. build_package_info stands
 * apart and reports a version text that does not parse through its result. No function keeps
 * state.
 */
#include "config/app_configuration.h"

#include <fmt/format.h>
#include <pelmora/build_settings.h>

namespace pelmora_desktop::app_context {
namespace {

namespace settings = pelmora_desktop::build_settings;

constexpr std::string_view product_name = "Pelmora";
constexpr std::string_view version_text = "2.1.3";

std::string https(std::string_view host) {
  return fmt::format("https://{}", host);
}
// In a content policy a wildcard host covers subdomains but not the bare domain, so
// local_content_policy lists both forms.
std::string https_wildcard(std::string_view domain) {
  return fmt::format("https://*.{}", domain);
}

nlohmann::json deep_link_settings() {
  using nlohmann::json;
  auto app_link = [](std::string_view host) {
    return json{{"appLink", true}, {"host", host}, {"pathPrefix", json::array({"/"})}};
  };
  auto scheme_link = [](std::string_view host) {
    return json{{"appLink", false}, {"host", host}, {"scheme", json::array({"pelmora"})}};
  };
  // A braced list of pairs that start with a string becomes a JSON object; json::array keeps the
  // other lists arrays whatever they hold.
  return json{
      {"desktop", {{"schemes", json::array({"pelmora"})}}},
      {"mobile",
       json::array({scheme_link("auth-callback"), app_link(settings::first_web_domain),
                    scheme_link(settings::first_web_domain), app_link(settings::second_web_domain),
                    scheme_link(settings::second_web_domain)})},
  };
}

nlohmann::json updater_settings() {
  // fmt halves doubled braces: the four around target come out as two, so the endpoint keeps
  // {{target}}, {{arch}} and {{current_version}} as literal text and only the single {} takes the
  // host.
  return nlohmann::json{
      {"endpoints", nlohmann::json::array({fmt::format(
                        "https://{}/app-update/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}",
                        settings::first_api_host)})},
      {"pubkey", settings::update_pubkey},
  };
}

}  // namespace

std::string local_content_policy() {
  const std::string first = https(settings::first_web_domain);
  const std::string first_any = https_wildcard(settings::first_web_domain);
  const std::string second = https(settings::second_web_domain);
  const std::string second_any = https_wildcard(settings::second_web_domain);
  const std::string pages =
      fmt::format("'self' {} {} {} {} {} {}", first, first_any, https(settings::first_sign_in_host),
                  second, second_any, https(settings::second_sign_in_host));
  // The arguments are numbered because each is used twice. default-src and frame-src take all of
  // pages, sign-in hosts included; script-src and style-src take only the web domains.
  return fmt::format(
      "default-src {0}; "
      "script-src 'self' 'unsafe-inline' 'unsafe-eval' {1} {2} {3} {4}; "
      "style-src 'self' 'unsafe-inline' {1} {2} {3} {4}; "
      "img-src 'self' https: data: blob:; "
      "font-src 'self' https: data:; "
      "connect-src 'self' https: wss:; "
      "frame-src {0}",
      pages, first, first_any, second, second_any);
}

AppConfiguration build_app_configuration() {
  AppConfiguration c;
  c.product_name = std::string(product_name);
  c.app_version = std::string(version_text);
  c.app_identifier = "ltd.trivane.pelmoraApp";

  c.global_api_enabled = true;
  c.security.content_policy = local_content_policy();
  // With nothing locked, apply_content_policy may add nonces and hashes to script-src and
  // style-src.
  c.security.locked_directives = false;

  c.build.frontend_dir = FrontendDirectory{"../dist"};

  c.packaging.packaging_active = true;
  c.packaging.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                              "icons/icon.icns", "icons/icon.ico"};

  c.facility_settings.emplace("deep-link", deep_link_settings());
  c.facility_settings.emplace("updater", updater_settings());
  return c;
}

std::expected<PackageInfo, VersionError> build_package_info() {
  auto version = parse_semantic_version(version_text);
  if (!version) return std::unexpected(version.error());
  // The text fields are views of literals, which live as long as the program.
  return PackageInfo{
      .name = product_name,
      .version = std::move(*version),
      .authors = "",
      .package_description = "Pelmora desktop & mobile shell",
      .module_name = "pelmora_desktop",
  };
}

nlohmann::json facility_entry(const AppConfiguration& configuration, std::string_view facility) {
  auto it = configuration.facility_settings.find(std::string(facility));
  return it == configuration.facility_settings.end() ? nlohmann::json() : it->second;
}

bool frontend_is_url(const AppConfiguration& configuration) {
  // The optional is tested first, so an unset directory gives false instead of an invalid access.
  return configuration.build.frontend_dir &&
         std::holds_alternative<FrontendUrl>(*configuration.build.frontend_dir);
}

}  // namespace pelmora_desktop::app_context
