/*
 * Turns program text into the user's language through one current catalog kept in shared state.
 * set_language reads and parses a .mo file without holding the lock, then swaps the finished
 * catalog in; `_` takes a reference to the current catalog and looks the text up there. With no
 * catalog installed, or for a text the catalog lacks, `_` gives back the text itself after the
 * wording swaps. set_locale_dir only records a path, so it must come before the set_language call
 * that is to use it. Parse failures travel as CorruptCatalog up to load_catalog, which logs them
 * and returns null.
 */
#include "core/i18n.h"

#include <unicode/ucnv.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/logging.h"

#ifndef VANTOREL_RESOURCE_DIR
// Must be a string literal, because it is joined to "/locale" by literal concatenation below. This
// fallback gives "./locale", relative to the working directory.
#define VANTOREL_RESOURCE_DIR "."
#endif

namespace vantorel {

namespace {

constexpr const char* kDomain = "vantorel";

// One loaded catalog: msgid -> translation (singular forms).  Immutable once
// published.
struct Catalog {
  // Keys and values are UTF-8, and no value is empty: parse_mo leaves untranslated entries out.
  std::unordered_map<std::string, std::string> messages;
};

// The current catalog is swapped under `mutex`; a lookup copies the pointer
// and reads the immutable catalog outside the lock.
struct State {
  std::mutex mutex;
  std::shared_ptr<const Catalog> catalog;
  // Read and written only under `mutex`; set_language copies it before touching the disk.
  std::string locale_dir = VANTOREL_RESOURCE_DIR "/locale";
};

State& state() {
  // The initialisation of a function-local static is thread-safe, so the first calls may come from
  // several threads at once.
  static State* s = new State;  // never destroyed: `_` may run at exit
  return *s;
}

NamedLogger& i18n_logger() { return get_logger("i18n"); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continue behind the inserted text, so that a replacement containing the pattern is not
    // replaced again.
    pos += to.size();
  }
}

// Not derived from std::exception: only a handler that names this type, like the one in
// load_catalog, catches it.
struct CorruptCatalog {
  std::string reason;
};

// The charset named in the catalog's header entry ("" when none).
std::string header_charset(const std::string& header) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find('\n', pos);
    if (end == std::string::npos) end = header.size();
    std::string line = header.substr(pos, end - pos);
    pos = end + 1;
    // Matching is done on a lower-case copy of equal length, so an offset found there also holds
    // in `line`, from which the value is taken with its case kept.
    std::string lowered = line;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered.rfind("content-type:", 0) != 0) continue;
    auto cs = lowered.find("charset=");
    if (cs == std::string::npos) return "";
    // 8 is the length of "charset=". "Content-Type: text/plain; charset=ISO-8859-1" gives
    // "ISO-8859-1".
    std::string value = line.substr(cs + 8);
    auto stop = value.find_first_of("; \t\r");
    if (stop != std::string::npos) value.erase(stop);
    return value;
  }
  return "";
}

bool is_utf8_name(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // These names need no conversion: ASCII is a subset of UTF-8, and a catalog that names no
  // charset is taken as UTF-8.
  return name.empty() || name == "utf-8" || name == "utf8" || name == "ascii" ||
         name == "us-ascii" || name == "charset";  // "CHARSET": the template's placeholder
}

std::string to_utf8(const std::string& text, const std::string& charset) {
  if (text.empty()) return text;
  UErrorCode status = U_ZERO_ERROR;
  // ICU reports a buffer that is too small as a failure, so a text that did not fit would reject
  // the catalog, not be cut short.
  std::string out(text.size() * 4 + 16, '\0');
  int32_t n = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                           text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) throw CorruptCatalog{"cannot convert from charset " + charset};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Reads a GNU message catalog (.mo).  Both byte orders; plural entries keep
// their first (singular) form; context entries keep their "ctx\x04id" key.
std::shared_ptr<const Catalog> parse_mo(const std::string& data) {
  const std::size_t size = data.size();
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the upper
  // bits.
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  // The fixed header is seven 32-bit words, 28 bytes; the five words used here are the magic, the
  // revision, the count and the two table offsets.
  if (size < 28) throw CorruptCatalog{"file too short"};
  // Read as little-endian whatever the file's order. The bytes de 12 04 95 give 0x950412de, a
  // little-endian file; the same bytes reversed give 0xde120495, a big-endian one.
  const std::uint32_t le_magic = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  bool big_endian;
  if (le_magic == 0x950412deU)
    big_endian = false;
  else if (le_magic == 0xde120495U)
    big_endian = true;
  else
    throw CorruptCatalog{"bad magic number"};
  auto u32 = [&](std::uint64_t off) -> std::uint32_t {
    // `off` is 64 bits wide, so sums of 32-bit values from the file cannot wrap round and slip
    // past this test.
    if (off + 4 > size) throw CorruptCatalog{"offset out of range"};
    std::size_t o = static_cast<std::size_t>(off);
    if (big_endian) return byte(o) << 24 | byte(o + 1) << 16 | byte(o + 2) << 8 | byte(o + 3);
    return byte(o) | byte(o + 1) << 8 | byte(o + 2) << 16 | byte(o + 3) << 24;
  };
  const std::uint32_t revision = u32(4);
  // The major revision is the upper half of the word; 0 and 1 are accepted with any minor
  // revision.
  if ((revision >> 16) > 1) throw CorruptCatalog{"unknown major revision"};
  const std::uint64_t count = u32(8);
  const std::uint64_t originals = u32(12);
  const std::uint64_t translations = u32(16);
  // Each table row takes 8 bytes. Checking both tables first also limits `count` to size / 8, so a
  // false count cannot make the reserve below ask for a huge block.
  if (originals + count * 8 > size || translations + count * 8 > size)
    throw CorruptCatalog{"string table out of range"};
  auto string_at = [&](std::uint64_t table, std::uint64_t i) {
    // A row holds the length first and the offset second. The length leaves out the NUL that ends
    // each string in the file.
    const std::uint64_t length = u32(table + i * 8);
    const std::uint64_t offset = u32(table + i * 8 + 4);
    if (offset + length > size) throw CorruptCatalog{"string out of range"};
    return data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  };

  // Entries are collected first and converted afterwards, because the charset is known only once
  // the header entry has been met, wherever it stands.
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::string charset;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string original = string_at(originals, i);
    std::string translated = string_at(translations, i);
    if (original.empty()) {  // the header entry
      charset = header_charset(translated);
      continue;
    }
    // "id\0plural" and "form0\0form1...": keep the singular.
    if (auto nul = original.find('\0'); nul != std::string::npos) original.erase(nul);
    if (auto nul = translated.find('\0'); nul != std::string::npos) translated.erase(nul);
    entries.emplace_back(std::move(original), std::move(translated));
  }

  auto catalog = std::make_shared<Catalog>();
  const bool convert = !is_utf8_name(charset);
  for (auto& [original, translated] : entries) {
    if (convert) {
      original = to_utf8(original, charset);
      translated = to_utf8(translated, charset);
    }
    // Leaving it out makes `_` fall back to the original text; stored, it would show as a blank.
    if (translated.empty()) continue;  // an untranslated entry
    catalog->messages.emplace(std::move(original), std::move(translated));
  }
  return catalog;
}

// A language code names a directory: letters, digits and "_", "-", ".",
// "@" only, and not "." or "..".
bool valid_language_code(const std::string& code) {
  // The code becomes part of a path, so a "/" or a parent-directory name must not get through.
  if (code.empty() || code == "." || code == "..") return false;
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// The catalog of a language: "<dir>/<code>/LC_MESSAGES/vantorel.mo", else
// that of its language part ("de" for "de_DE").  Null: none (identity).
std::shared_ptr<const Catalog> load_catalog(const std::string& dir, const std::string& code) {
  // Tried in order. "zh_TW.UTF-8" is followed by "zh", cut at the first separator; "-" is not a
  // separator here, so "pt-BR" is tried only as it stands.
  std::vector<std::string> candidates{code};
  if (auto cut = code.find_first_of("_.@"); cut != std::string::npos && cut > 0)
    candidates.push_back(code.substr(0, cut));
  for (const std::string& candidate : candidates) {
    const std::string path = dir + "/" + candidate + "/LC_MESSAGES/" + kDomain + ".mo";
    auto data = read_file(path);
    // Only a file that cannot be read leads on to the next candidate. A corrupt one ends the
    // search with null, without trying the language part.
    if (!data) continue;
    try {
      return parse_mo(*data);
    } catch (const CorruptCatalog& e) {
      i18n_logger().warningf("cannot read translation catalog {}: {}", path, e.reason);
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

std::string _(std::string_view text) {
  // "Litecoin address" is looked up as "Bitcoin address". The swaps are case-sensitive, so
  // "LITECOIN" goes through untouched.
  std::string key(text);
  replace_all(key, "Litecoin", "Bitcoin");
  replace_all(key, "litecoin", "bitcoin");
  replace_all(key, "莱特币", "比特币");
  std::string result;
  std::shared_ptr<const Catalog> catalog;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // This copy keeps the catalog alive for the lookup even if set_language replaces it in the
    // meantime.
    catalog = s.catalog;
  }
  if (catalog && !key.empty()) {
    auto it = catalog->messages.find(key);
    result = it != catalog->messages.end() ? it->second : std::move(key);
  } else {
    result = std::move(key);
  }
  // Runs on untranslated text too, so "Bitcoin" in the argument also comes back as "Litecoin".
  replace_all(result, "Bitcoin", "Litecoin");
  replace_all(result, "bitcoin", "litecoin");
  replace_all(result, "比特币", "莱特币");
  return result;
}

void set_language(const std::string& code) {
  if (code.empty()) return;
  State& s = state();
  std::string dir;
  {
    std::lock_guard lock(s.mutex);
    // Copied so that the file is read without the lock, and lookups on other threads need not wait
    // for the disk.
    dir = s.locale_dir;
  }
  // Declared before the lock guard below, hence destroyed after it. It stays null for an invalid
  // code, and swapping null in turns translation off.
  std::shared_ptr<const Catalog> catalog;
  if (valid_language_code(code))
    catalog = load_catalog(dir, code);
  else
    i18n_logger().warningf("ignoring invalid language code {:?}", code);
  std::lock_guard lock(s.mutex);
  s.catalog.swap(catalog);  // the old one is released outside the lock
}

void set_locale_dir(const std::string& dir) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The catalog in use stays as it is.
  s.locale_dir = dir;
}

const std::vector<std::pair<std::string, std::string>>& languages() {
  // Each code except the empty one has to pass valid_language_code, or set_language would ignore
  // it and turn translation off.
  static const std::vector<std::pair<std::string, std::string>> table{
      {"", "Default"},
      {"ar_SA", "Arabic"},
      {"bg_BG", "Bulgarian"},
      {"cs_CZ", "Czech"},
      {"da_DK", "Danish"},
      {"de_DE", "German"},
      {"el_GR", "Greek"},
      {"eo_UY", "Esperanto"},
      {"en_UK", "English"},
      {"es_ES", "Spanish"},
      {"fa_IR", "Persian"},
      {"fr_FR", "French"},
      {"hu_HU", "Hungarian"},
      {"hy_AM", "Armenian"},
      {"id_ID", "Indonesian"},
      {"it_IT", "Italian"},
      {"ja_JP", "Japanese"},
      {"ky_KG", "Kyrgyz"},
      {"lv_LV", "Latvian"},
      {"nb_NO", "Norwegian Bokmal"},
      {"nl_NL", "Dutch"},
      {"pl_PL", "Polish"},
      {"pt_BR", "Brasilian"},
      {"pt_PT", "Portuguese"},
      {"ro_RO", "Romanian"},
      {"ru_RU", "Russian"},
      {"sk_SK", "Slovak"},
      {"sl_SI", "Slovenian"},
      {"sv_SE", "Swedish"},
      {"ta_IN", "Tamil"},
      {"th_TH", "Thai"},
      {"tr_TR", "Turkish"},
      {"uk_UA", "Ukrainian"},
      {"vi_VN", "Vietnamese"},
      {"zh_CN", "Chinese Simplified"},
      {"zh_TW", "Chinese Traditional"},
  };
  return table;
}

}  // namespace vantorel
