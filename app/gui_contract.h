// The contract between the daemon and a front end.  Light on purpose: the
// Qt front end builds against it without the daemon's own header.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {

class SimpleConfig;
class Daemon;
class Plugins;

// What a front end offers the daemon.  Both front ends name their class
// VantorelGui and are built with (config, daemon, plugins).
class VantorelGui {
 public:
  virtual ~VantorelGui();
  // Runs the front end on the calling (main) thread; returns when it ends.
  virtual void main() = 0;
  // Asks the front end to end; the daemon's final stop calls it after main()
  // has returned.
  virtual void stop() = 0;
  // Whether new_window() is offered.  A front end without it cannot serve a
  // second start's `gui` request.
  virtual bool has_new_window() const { return false; }
  // Opens or raises a window for a wallet path and optionally starts paying
  // a URI.  Called from the event-loop thread: the front end hands the
  // request to its own thread.
  virtual void new_window(const std::string& path, const std::optional<std::string>& uri);
};

// Builds a front end by name ("qt", "text").
using GuiFactory =
    std::function<std::unique_ptr<VantorelGui>(SimpleConfig& config, Daemon& daemon, Plugins* plugins)>;
// Makes a front end available under its name (the front-end libraries do
// this at start); an empty factory removes it.
void register_gui(const std::string& name, GuiFactory factory);
std::vector<std::string> registered_guis();

}  // namespace vantorel
