// Out-of-line parts of the shared exceptions.
#include "core/exceptions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace vantorel {

FileImportFailed::FileImportFailed(const std::string& message)
    : VantorelError(_("Failed to import from file.") + "\n" + message), message_(message) {}

FileExportFailed::FileExportFailed(const std::string& message)
    : VantorelError(_("Failed to export to file.") + "\n" + message), message_(message) {}

std::string exception_kind(const std::exception& e) {
  if (const auto* own = dynamic_cast<const VantorelError*>(&e)) return own->kind();
  // Any other exception: its class name without the namespaces.
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Drop template arguments, then everything up to the last "::".
  if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace vantorel
