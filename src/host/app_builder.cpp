/*
 * Records what an application is made of through chained calls: each facility call appends to one
 * list, so call order becomes start order and a repeated call adds a second entry, while the setup
 * hook and the command handler are single slots where the last call wins.
 */
#include "src/host/app_builder.h"

namespace pelmora_desktop::host {

AppBuilder& AppBuilder::notifications() {
  facilities_.push_back(Facility::Notifications);
  return *this;
}

AppBuilder& AppBuilder::log() {
  facilities_.push_back(Facility::Log);
  return *this;
}

AppBuilder& AppBuilder::opener() {
  facilities_.push_back(Facility::Opener);
  return *this;
}

AppBuilder& AppBuilder::deep_link() {
  facilities_.push_back(Facility::DeepLink);
  return *this;
}

AppBuilder& AppBuilder::dialog() {
  facilities_.push_back(Facility::Dialog);
  return *this;
}

AppBuilder& AppBuilder::updater() {
  facilities_.push_back(Facility::Updater);
  return *this;
}

AppBuilder& AppBuilder::command_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

}  // namespace pelmora_desktop::host
