// One event registration of a front end.  Destroying the handler (or
// calling disconnect) unregisters it; once that has returned the callback
// is not called again.
#pragma once

#include <memory>

namespace vantorel::interfaces {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void disconnect() = 0;
};

}  // namespace vantorel::interfaces
