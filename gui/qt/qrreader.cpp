/*
 * Reads QR codes from a camera through zbar, which is opened at run time so that the program can
 * start without it. The first call that needs the library tries the candidate files in order,
 * binds the functions into one table and keeps the outcome, good or bad, for later calls. A scan
 * creates a processor, shows zbar's window, waits for a code and checks that its bytes are UTF-8
 * before returning them. The camera list comes from the file system and needs no zbar.
 */
#include "gui/qt/qrreader.h"

#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "core/bytes.h"
#include "core/exceptions.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/simple_config.h"

namespace vantorel::qt {

#if defined(__APPLE__)
const char* const ZBAR_LIBRARY_NAME = "libzbar.dylib";
#elif defined(_WIN32)
const char* const ZBAR_LIBRARY_NAME = "libzbar-0.dll";
#else
const char* const ZBAR_LIBRARY_NAME = "libzbar.so.0";
#endif

namespace {

const NamedLogger& logger() { return get_logger("gui.qt.qrreader"); }

// The part of zbar's C interface used here; the types stay opaque.
struct zbar_processor_s;
struct zbar_symbol_set_s;
struct zbar_symbol_s;
using zbar_processor_t = zbar_processor_s;
using zbar_symbol_set_t = zbar_symbol_set_s;
using zbar_symbol_t = zbar_symbol_s;
constexpr int ZBAR_QRCODE = 64;     // zbar_symbol_type_t
constexpr int ZBAR_CFG_BINARY = 4;  // zbar_config_t: keep the bytes, no guessed charset

// The signatures must agree with zbar's C header: dlsym gives untyped addresses, so the compiler
// cannot notice a mismatch. A table is handed out only when every pointer in it is bound.
struct Zbar {
  zbar_processor_t* (*processor_create)(int threaded) = nullptr;
  int (*processor_set_config)(zbar_processor_t*, int symbology, int config, int value) = nullptr;
  int (*processor_request_size)(zbar_processor_t*, unsigned width, unsigned height) = nullptr;
  int (*processor_init)(zbar_processor_t*, const char* video_device, int enable_display) = nullptr;
  int (*processor_set_visible)(zbar_processor_t*, int visible) = nullptr;
  int (*process_one)(zbar_processor_t*, int timeout) = nullptr;
  const zbar_symbol_set_t* (*processor_get_results)(const zbar_processor_t*) = nullptr;
  void (*processor_destroy)(zbar_processor_t*) = nullptr;
  int (*symbol_set_get_size)(const zbar_symbol_set_t*) = nullptr;
  const zbar_symbol_t* (*symbol_set_first_symbol)(const zbar_symbol_set_t*) = nullptr;
  void (*symbol_set_ref)(const zbar_symbol_set_t*, int refs) = nullptr;
  const char* (*symbol_get_data)(const zbar_symbol_t*) = nullptr;
  unsigned (*symbol_get_data_length)(const zbar_symbol_t*) = nullptr;
};

// F is deduced from the table's field, so the cast takes exactly that field's type. On failure fn
// stays as it was and error names the symbol.
template <typename F>
bool bind(void* handle, const char* name, F& fn, std::string& error) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    error = std::string("missing ") + name;
    return false;
  }
  fn = reinterpret_cast<F>(sym);
  return true;
}

// Opens `file` and binds every function; the error text otherwise.
std::optional<Zbar> open_zbar(const std::string& file, std::string& error) {
  ::dlerror();
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a scan; RTLD_LOCAL
  // keeps zbar's symbols out of the lookups of other libraries.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = ::dlerror();
    error = e ? e : file + ": cannot open";
    return std::nullopt;
  }
  Zbar z;
  // The chain stops at the first missing function, so the error names that one, as in
  // "libzbar.so.0: missing zbar_process_one".
  const bool ok = bind(handle, "zbar_processor_create", z.processor_create, error) &&
                  bind(handle, "zbar_processor_set_config", z.processor_set_config, error) &&
                  bind(handle, "zbar_processor_request_size", z.processor_request_size, error) &&
                  bind(handle, "zbar_processor_init", z.processor_init, error) &&
                  bind(handle, "zbar_processor_set_visible", z.processor_set_visible, error) &&
                  bind(handle, "zbar_process_one", z.process_one, error) &&
                  bind(handle, "zbar_processor_get_results", z.processor_get_results, error) &&
                  bind(handle, "zbar_processor_destroy", z.processor_destroy, error) &&
                  bind(handle, "zbar_symbol_set_get_size", z.symbol_set_get_size, error) &&
                  bind(handle, "zbar_symbol_set_first_symbol", z.symbol_set_first_symbol, error) &&
                  bind(handle, "zbar_symbol_set_ref", z.symbol_set_ref, error) &&
                  bind(handle, "zbar_symbol_get_data", z.symbol_get_data, error) &&
                  bind(handle, "zbar_symbol_get_data_length", z.symbol_get_data_length, error);
  if (!ok) {
    error = file + ": " + error;
    ::dlclose(handle);
    return std::nullopt;
  }
  // The handle stays open for the life of the process.
  return z;
}

// The state of the one-time load. The mutex covers the other three fields, so two threads asking
// at once do not load twice.
struct Loader {
  std::mutex mutex;
  bool tried = false;
  std::optional<Zbar> zbar;
  std::optional<std::vector<std::string>> candidates;  // tests only
};

BarcodeScanner& test_scanner() {
  static BarcodeScanner scanner;
  return scanner;
}

Loader& loader() {
  static Loader l;
  return l;
}

std::vector<std::string> default_candidates() {
  std::vector<std::string> files;
  const std::string own = program_dir();
  // A path with a slash makes dlopen open just that file, while the bare name below is searched
  // for in the system's way.
  if (!own.empty()) files.push_back((std::filesystem::path(own) / ZBAR_LIBRARY_NAME).string());
  files.emplace_back(ZBAR_LIBRARY_NAME);  // the system's library path
  return files;
}

// The library, loaded once; none when it is not available.
const Zbar* zbar() {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  if (!l.tried) {
    // Set before the attempt, so a failure is remembered too: later calls neither search again nor
    // repeat the warning.
    l.tried = true;
    std::string errors;
    for (const std::string& file : l.candidates ? *l.candidates : default_candidates()) {
      std::string error;
      l.zbar = open_zbar(file, error);
      if (l.zbar) break;
      if (!errors.empty()) errors += "; ";
      errors += error;
    }
#if !defined(__APPLE__)
    // Logged when no candidate worked, with the reasons joined; a failure followed by a success
    // leaves no trace in the log.
    if (!l.zbar) logger().warning("failed to load zbar. exceptions: " + errors);
#endif
  }
  // The pointer leads into the static loader and stays valid after the lock is released, until
  // set_zbar_candidates_for_testing resets the table.
  return l.zbar ? &*l.zbar : nullptr;
}

}  // namespace

bool is_scanner_available() { return zbar() != nullptr; }

std::string decode_symbol_data(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) throw UserFacingException(_("The QR code does not hold UTF-8 text."));
  return std::string(bytes);
}

std::optional<std::string> scan_barcode(const std::string& device) {
  // The replacement's answer is returned as it is, without loading zbar and without the UTF-8
  // check.
  if (test_scanner()) return test_scanner()(device);
#if defined(__APPLE__)
  // The camera helper application that scans there is not part of this
  // build.
  (void)device;
  throw UserFacingException(_("Cannot start QR scanner; helper app not found."));
#else
  const Zbar* z = zbar();
  if (z == nullptr) throw UserFacingException(_("Cannot start QR scanner; zbar not available."));
  zbar_processor_t* proc = z->processor_create(0);
  if (proc == nullptr) throw UserFacingException(_("Can not start QR scanner; initialization failed."));
  // Frees the processor on each way out below, the exceptions included.
  struct Destroy {
    const Zbar* z;
    zbar_processor_t* p;
    ~Destroy() { z->processor_destroy(p); }
  } destroy{z, proc};
  // Binary mode hands over the code's bytes as they are; otherwise zbar
  // guesses a character set and can turn UTF-8 into other characters.
  const bool binary = z->processor_set_config(proc, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1) == 0;
  if (!binary) logger().warning("this zbar has no binary mode: only ASCII codes are read");
  // The wanted image size has to be set before processor_init opens the camera. It is a
  // preference, so the result is not checked.
  z->processor_request_size(proc, 640, 480);
  if (z->processor_init(proc, device.c_str(), 1) != 0)
    throw UserFacingException(_("Can not start QR scanner; initialization failed."));
  z->processor_set_visible(proc, 1);
  // A timeout of -1 waits without limit. The return value is not needed: a closed window shows up
  // below as no symbol.
  z->process_one(proc, -1);
  const zbar_symbol_set_t* results = z->processor_get_results(proc);
  if (results == nullptr) return std::nullopt;
  std::optional<std::string> bytes;
  if (z->symbol_set_get_size(results) > 0) {
    if (const zbar_symbol_t* symbol = z->symbol_set_first_symbol(results)) {
      const char* data = z->symbol_get_data(symbol);
      // Copied with its explicit length, so a NUL inside the code is kept and the text outlives
      // the symbol set and the processor.
      if (data != nullptr) bytes.emplace(data, z->symbol_get_data_length(symbol));
    }
  }
  // Gives back the reference that processor_get_results took; the symbol's data must not be read
  // after this.
  z->symbol_set_ref(results, -1);
  if (!bytes) return std::nullopt;
  // Without binary mode anything beyond ASCII went through zbar's guess.
  if (!binary && std::any_of(bytes->begin(), bytes->end(), [](char ch) { return (ch & 0x80) != 0; }))
    throw UserFacingException(_("The QR code does not hold UTF-8 text."));
  return decode_symbol_data(*bytes);
#endif
}

// An entry video0 whose name file holds "HD Webcam" and a newline becomes "HD Webcam" ->
// "/dev/video0".
std::map<std::string, std::string> _find_system_cameras(const std::filesystem::path& root) {
  std::map<std::string, std::string> devices;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return devices;
  // With the error code, a root that cannot be opened gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::ifstream in(entry.path() / "name", std::ios::binary);
    if (!in) continue;
    std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !is_valid_utf8(name)) continue;
    std::erase(name, '\n');
    // Two cameras with the same name share one key: the entry visited last stays, and the
    // directory order is unspecified.
    devices[name] = (std::filesystem::path("/dev") / entry.path().filename()).string();
  }
  return devices;
}

void set_zbar_candidates_for_testing(std::optional<std::vector<std::string>> candidates) {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  l.candidates = std::move(candidates);
  l.tried = false;
  // Drops the table of functions; the library behind it is not closed.
  l.zbar.reset();
}

void set_scanner_for_testing(BarcodeScanner scanner) { test_scanner() = std::move(scanner); }

}  // namespace vantorel::qt
