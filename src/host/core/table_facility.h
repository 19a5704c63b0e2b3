#pragma once
// A page facility made of a table of commands by name; names outside it are left to the host,
// which answers "Command <name> not found". Built before the loop runs, read-only afterwards;
// handle() runs on the main thread.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "src/host/core/page_facility.h"

namespace pelmora_desktop::host {

class TableFacility final : public PageFacility {
 public:
  using Command = std::function<void(Invocation& invocation)>;
  using Commands = std::map<std::string, Command, std::less<>>;

  TableFacility(std::string name, Commands commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}

  const std::string& name() const override { return name_; }
  bool handle(Invocation& invocation) override {
    auto it = commands_.find(invocation.command);
    if (it == commands_.end()) return false;
    it->second(invocation);
    return true;
  }

 private:
  std::string name_;
  Commands commands_;
};

// The rejection for arguments a command cannot read: names the command and the key.
void reject_argument(Invocation& invocation, std::string_view key, std::string_view expected);

}  // namespace pelmora_desktop::host
