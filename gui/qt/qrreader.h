// The camera scanner: zbar, loaded at run time (first from the program's
// own directory, then from the system), and the list of cameras.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::qt {

// The library's file name on this platform.
extern const char* const ZBAR_LIBRARY_NAME;

// Whether zbar could be loaded (loads it on the first call).
bool is_scanner_available();

// Scans with the camera `device` (empty: zbar's default camera) in zbar's
// own preview window until one code is decoded or the user closes the
// window; blocks the calling thread meanwhile.  The text of the first code,
// or none when nothing was decoded.  UserFacingException "Cannot start QR
// scanner; zbar not available." without the library, "Can not start QR
// scanner; initialization failed." when the camera cannot be opened, and
// the error of decode_symbol_data for a code that is not UTF-8 text.  zbar
// runs in binary mode, so the code's bytes arrive as they were encoded; a
// zbar without that mode reads ASCII codes only.
std::optional<std::string> scan_barcode(const std::string& device);

// The bytes of a decoded code as text: UTF-8 only.  UserFacingException
// "The QR code does not hold UTF-8 text." otherwise.
std::string decode_symbol_data(std::string_view bytes);

// Camera name -> device path ("/dev/<entry>"), from the entries of `root`
// that have a readable UTF-8 "name" file; empty when `root` is missing.
std::map<std::string, std::string> _find_system_cameras(
    const std::filesystem::path& root = "/sys/class/video4linux");

// For tests: the files tried in order instead of the program's own
// directory and the system name (none restores those); the library loaded
// so far is forgotten, so the next call loads again.
void set_zbar_candidates_for_testing(std::optional<std::vector<std::string>> candidates);

// For tests: scan_barcode answers with `scanner` instead of a camera (an
// empty function restores the camera).
using BarcodeScanner = std::function<std::optional<std::string>(const std::string& device)>;
void set_scanner_for_testing(BarcodeScanner scanner);

}  // namespace vantorel::qt
