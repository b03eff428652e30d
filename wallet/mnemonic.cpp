/*
 * Turns phrases into canonical text, numbers and seeds, and tells which kind of seed a text is.
 * Text passes through normalize_text before it is hashed or looked up, so spelling variants of a
 * phrase agree. Mnemonic reads a phrase as a number in base word-list size, and make_seed steps
 * that number until the phrase's hash carries the wanted prefix; seed_type later recognises the
 * kind from the same hash. Older phrases use a separate list and encoding, loaded on first use
 * into state shared under a mutex. If that list is missing, legacy word phrases go unrecognised,
 * but hex seeds still work.
 */
#include "wallet/mnemonic.h"

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "core/version.h"

namespace vantorel {

namespace {

void require_utf8(std::string_view text) {
  // ICU's fromUTF8 replaces malformed bytes with U+FFFD. Without this check, different broken
  // texts could turn into the same string and so the same seed.
  if (!is_valid_utf8(text)) throw ValueError("text is not valid UTF-8");
  // ICU strings count their length in int32_t.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw ValueError("text is too long");
}

icu::UnicodeString to_unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(text);
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString nfkd(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  // The instance is shared and owned by ICU, so it must not be deleted.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) throw VantorelError(std::string("Unicode normaliser unavailable: ") + u_errorName(status));
  icu::UnicodeString out = normalizer->normalize(text, status);
  // ValueError tells callers such as is_new_seed that the input is not usable text. The
  // unavailable normaliser above is a fault of the installation and is thrown as VantorelError
  // instead.
  if (U_FAILURE(status)) throw ValueError(std::string("Unicode normalisation failed: ") + u_errorName(status));
  return out;
}

// The characters a split on whitespace separates at: the ASCII controls
// tab to carriage return, the information separators, and the Unicode
// blanks and line and paragraph separators.
bool is_space(char32_t c) {
  if (c <= 0x7F) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) { utf8_append(out, c); }

// Both ends belong to the range.
struct CodeRange {
  char32_t from, to;
};

constexpr CodeRange kCjkRanges[] = {
    {0x4E00, 0x9FFF},    // CJK Unified Ideographs
    {0x3400, 0x4DBF},    // CJK Unified Ideographs Extension A
    {0x20000, 0x2A6DF},  // CJK Unified Ideographs Extension B
    {0x2A700, 0x2B73F},  // CJK Unified Ideographs Extension C
    {0x2B740, 0x2B81F},  // CJK Unified Ideographs Extension D
    {0xF900, 0xFAFF},    // CJK Compatibility Ideographs
    {0x2F800, 0x2FA1D},  // CJK Compatibility Ideographs Supplement
    {0x3190, 0x319F},    // Kanbun
    {0x2E80, 0x2EFF},    // CJK Radicals Supplement
    {0x2F00, 0x2FDF},    // CJK Radicals
    {0x31C0, 0x31EF},    // CJK Strokes
    {0x2FF0, 0x2FFF},    // Ideographic Description Characters
    {0xE0100, 0xE01EF},  // Variation Selectors Supplement
    {0x3100, 0x312F},    // Bopomofo
    {0x31A0, 0x31BF},    // Bopomofo Extended
    {0xFF00, 0xFFEF},    // Halfwidth and Fullwidth Forms
    {0x3040, 0x309F},    // Hiragana
    {0x30A0, 0x30FF},    // Katakana
    {0x31F0, 0x31FF},    // Katakana Phonetic Extensions
    {0x1B000, 0x1B0FF},  // Kana Supplement
    {0xAC00, 0xD7AF},    // Hangul Syllables
    {0x1100, 0x11FF},    // Hangul Jamo
    {0xA960, 0xA97F},    // Hangul Jamo Extended A
    {0xD7B0, 0xD7FF},    // Hangul Jamo Extended B
    {0x3130, 0x318F},    // Hangul Compatibility Jamo
    {0xA4D0, 0xA4FF},    // Lisu
    {0x16F00, 0x16F9F},  // Miao
    {0xA000, 0xA48F},    // Yi Syllables
    {0xA490, 0xA4CF},    // Yi Radicals
};

NamedLogger& module_logger() { return get_logger("mnemonic"); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed open need not set errno; zero is then reported as "no such file".
    const int code = errno ? errno : ENOENT;
    throw FileSystemError(code, "Cannot read word list: " + path);
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file is not an error here: copying nothing sets the fail bit on `buf`, not on `in`,
  // and the result is an empty string.
  if (in.bad()) throw FileSystemError(EIO, "Cannot read word list: " + path);
  return std::move(buf).str();
}

const char* wordlist_file_for(std::string_view lang) {
  // Only the first two characters count, so "pt_BR" selects Portuguese. The comparison is
  // case-sensitive, and a code that is not listed falls back to English.
  const std::string_view code = lang.substr(0, 2);
  if (code == "es") return "spanish.txt";
  if (code == "ja") return "japanese.txt";
  if (code == "pt") return "portuguese.txt";
  if (code == "zh") return "chinese_simplified.txt";
  return "english.txt";
}

BigInt pow_int(std::size_t base, std::size_t exponent) {
  // Exponent 0 gives 1, which make_seed relies on when one word is enough.
  BigInt out = 1;
  for (std::size_t i = 0; i < exponent; ++i) out *= base;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text

bool is_CJK(char32_t c) {
  // A linear scan, because the table is not sorted by code point; a binary search would need it
  // sorted first.
  for (const auto& r : kCjkRanges)
    if (c >= r.from && c <= r.to) return true;
  return false;
}

// Normalises only the form: case, blanks and accents (as separate marks) survive. BIP39 text and
// word lists use this, while the wallet's own phrases go through normalize_text.
std::string unicode_nfkd(std::string_view text) {
  require_utf8(text);
  return to_utf8(nfkd(to_unicode(text)));
}

// Gives the canonical form that is hashed and looked up, so any change here changes the seeds of
// existing phrases. "  École   Été " becomes "ecole ete": NFKD splits each accented letter into a
// base letter and a mark, and the mark is then dropped.
std::string normalize_text(std::string_view text) {
  require_utf8(text);
  icu::UnicodeString s = nfkd(to_unicode(text));
  s.toLower(icu::Locale::getRoot());

  // Combining characters go; whitespace runs become one blank, none at the
  // ends.
  std::vector<char32_t> cps;
  cps.reserve(static_cast<std::size_t>(s.length()));
  bool pending_blank = false;
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    // Characters outside the basic plane take two UTF-16 units, so the step is 1 or 2 and the loop
    // header has no increment.
    i += U16_LENGTH(c);
    if (u_getCombiningClass(c) != 0) continue;
    const auto cp = static_cast<char32_t>(c);
    if (is_space(cp)) {
      // A blank is only remembered here and written when a further character follows, which drops
      // trailing blanks. The test on `cps` drops leading ones.
      pending_blank = !cps.empty();
      continue;
    }
    if (pending_blank) cps.push_back(U' ');
    pending_blank = false;
    cps.push_back(cp);
  }

  // Ideographs and kana read the same with or without blanks between them.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    // Drops a blank only if both neighbours are in the CJK table: between two kana it goes,
    // between a Latin letter and a kana it stays. The index tests keep i - 1 and i + 1 inside the
    // vector.
    if (cps[i] == U' ' && i > 0 && i + 1 < cps.size() && is_CJK(cps[i - 1]) && is_CJK(cps[i + 1])) continue;
    append_utf8(out, cps[i]);
  }
  return out;
}

// Returns the words byte for byte as they stand in the text, without normalising. Whitespace runs
// separate once, so no empty word appears, and blank text gives an empty vector.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    // utf8_decode moves `pos` past the character, so its start is saved: a word ends where the
    // blank begins.
    const std::size_t at = pos;
    char32_t c = 0;
    if (auto cp = utf8_decode(text, pos)) {
      c = *cp;
    } else {
      ++pos;  // an invalid byte is part of a word
      // U+FFFD is not whitespace, so a bad byte starts or continues a word instead of raising an
      // error. The functions that normalise the word later refuse it.
      c = 0xFFFD;
    }
    if (is_space(c)) {
      if (start != std::string_view::npos) out.emplace_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.emplace_back(text.substr(start));
  return out;
}

// ---------------------------------------------------------------------------
// Word lists

Wordlist::Wordlist(std::vector<std::string> words) : words_(std::move(words)) {
  index_.reserve(words_.size());
  // If a word occurs twice, the later position wins in the lookup.
  for (std::size_t i = 0; i < words_.size(); ++i) index_[words_[i]] = i;
}

std::vector<std::string> Wordlist::parse(std::string_view text) {
  // List words get the same NFKD form as the phrases they are compared with; otherwise accented or
  // Japanese words might not match.
  std::string all = unicode_nfkd(text);
  std::string_view rest(all);
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);  // byte-order mark

  std::vector<std::string> words;
  std::size_t line_no = 0;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // Counts blank and comment lines too, so the number in the error text matches the file.
    ++line_no;
    // Cuts a comment: "abandon  # first" leaves "abandon" after trimming. Without a '#', find
    // gives npos and the whole line stays.
    line = line.substr(0, line.find('#'));
    const std::size_t first = line.find_first_not_of(" \r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \r") - first + 1);
    // Only blanks and carriage returns were trimmed, so a tab is refused even at the edge of a
    // line.
    if (line.find_first_of(" \t\r") != std::string_view::npos)
      throw ValueError(fmt::format("word list line {} holds more than one word", line_no));
    words.emplace_back(line);
  }
  return words;
}

// Lists are cached by path for the life of the process and shared as const. The lock is held while
// the file is read, so two threads cannot load the same list twice. If reading or parsing throws,
// nothing is cached and the next call tries again.
std::shared_ptr<const Wordlist> Wordlist::from_file(const std::string& filename) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Wordlist>> cache;

  const std::string path = resource_path({"wordlist", filename});
  std::lock_guard lock(mutex);
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  auto list = std::make_shared<const Wordlist>(parse(read_file(path)));
  cache.emplace(path, list);
  return list;
}

std::size_t Wordlist::index(std::string_view word) const {
  auto it = index_.find(std::string(word));
  // mn_decode passes this exception on, and is_old_seed takes it to mean that the phrase is not a
  // legacy one.
  if (it == index_.end()) throw ValueError("'" + std::string(word) + "' is not in list");
  return it->second;
}

bool Wordlist::contains(std::string_view word) const { return index_.count(std::string(word)) != 0; }

// ---------------------------------------------------------------------------
// Phrases

namespace detail {

// The phrase is the PBKDF2 password; the prefix followed by the passphrase is the salt. Callers
// must normalise both first. The 2048 rounds, the 64-byte length and the prefix all shape the
// result, so changing one makes existing phrases lead to other keys.
Bytes derive_seed(std::string_view phrase, std::string_view passphrase, std::string_view salt_prefix) {
  std::string salt;
  salt.reserve(salt_prefix.size() + passphrase.size());
  salt.append(salt_prefix).append(passphrase);
  return pbkdf2_hmac("sha512", to_bytes(phrase), to_bytes(salt), 2048, 64);
}

}  // namespace detail

Mnemonic::Mnemonic(const std::optional<std::string>& lang) : Logger("mnemonic.Mnemonic") {
  const std::string code = lang && !lang->empty() ? *lang : "en";
  logger().info("language " + code);
  wordlist_ = Wordlist::from_file(wordlist_file_for(code));
  // With a single word mnemonic_encode would divide by 1 for ever, and make_seed's bound would
  // never grow.
  if (wordlist_->size() < 2) throw ValueError("a word list needs at least two words");
  logger().infof("wordlist has {} words", wordlist_->size());
}

Mnemonic::Mnemonic(std::shared_ptr<const Wordlist> wordlist)
    : Logger("mnemonic.Mnemonic"), wordlist_(std::move(wordlist)) {
  if (!wordlist_ || wordlist_->size() < 2) throw ValueError("a word list needs at least two words");
  logger().infof("wordlist has {} words", wordlist_->size());
}

Bytes Mnemonic::mnemonic_to_seed(std::string_view mnemonic, std::optional<std::string_view> passphrase) {
  // The passphrase is normalised like the phrase, so "My  Pass" and "my pass" give the same seed.
  return detail::derive_seed(normalize_text(mnemonic), normalize_text(passphrase.value_or("")), "vantorel");
}

// Writes the number in base n, least significant word first. With 2048 words, 4101 = 2 x 2048 + 5
// gives word 5, then word 2. Zero gives an empty phrase.
std::string Mnemonic::mnemonic_encode(const BigInt& number) const {
  if (number < 0) throw ValueError("cannot encode a negative number");
  const BigInt n = wordlist_->size();
  BigInt rest = number;
  BigInt digit;
  std::string out;
  while (rest != 0) {
    boost::multiprecision::divide_qr(rest, n, rest, digit);
    if (!out.empty()) out += ' ';
    out += (*wordlist_)[static_cast<std::size_t>(digit)];
  }
  return out;
}

BigInt Mnemonic::mnemonic_decode(std::string_view phrase) const {
  const auto words = split_words(phrase);
  const std::size_t n = wordlist_->size();
  BigInt out = 0;
  // Starts from the last word, the most significant one: for words 5 and 2 of a 2048-word list,
  // `out` is 2, then 2 x 2048 + 5 = 4101. A trailing word with index 0 adds nothing, so encoding
  // the number again would lose it. An unknown word throws.
  for (auto it = words.rbegin(); it != words.rend(); ++it) out = out * n + wordlist_->index(*it);
  return out;
}

std::vector<std::string> Mnemonic::get_suggestions(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& w : *wordlist_)
    if (std::string_view(w).substr(0, prefix.size()) == prefix) out.push_back(w);
  return out;
}

std::string Mnemonic::make_seed(const std::string& seed_type, int num_bits) const {
  const std::string prefix = seed_prefix(seed_type);
  if (num_bits < 1) throw ValueError("num_bits must be positive, not " + std::to_string(num_bits));
  const std::size_t n = wordlist_->size();

  // The fewest words that hold num_bits bits: n^words >= 2^num_bits.  The
  // entropy is drawn below n^words and at least n^(words-1), so that its
  // top word is not zero and the phrase has all its words.  For a list of
  // 2^k words this is 2^bits and 2^(bits-k), bits being num_bits rounded up
  // to a multiple of k.
  const BigInt wanted = BigInt(1) << num_bits;
  // With 2048 words and num_bits 128, eleven words hold 2^121, which is too few, and twelve hold
  // 2^132. `bound` is then 2^132 and `lower` 2^121.
  std::size_t words = 1;
  BigInt bound = n;
  while (bound < wanted) {
    bound *= n;
    ++words;
  }
  const BigInt lower = pow_int(n, words - 1);
  const auto bits = boost::multiprecision::msb(bound);
  logger().infof("make_seed. prefix: '{}', entropy: {} bits", prefix, bits);

  BigInt entropy = 0;
  // `lower` is at least 1, so the starting zero always leads to a draw. Values below `lower` are
  // drawn again, not adjusted, which keeps the accepted ones evenly spread. A source set in
  // `randrange_` must sooner or later return a value of at least `lower`, or the loop doesn't end.
  while (entropy < lower) {
    entropy = randrange_ ? randrange_(bound) : randrange(bound);
    if (entropy < 1 || entropy >= bound) throw ValueError("random source out of range");
  }

  std::string seed;
  // Each try moves to the next integer and hashes its phrase. A prefix of k hex digits fits about
  // one phrase in 16^k, so two digits take some 256 tries on average.
  for (BigInt nonce = 1;; ++nonce) {
    const BigInt i = entropy + nonce;
    seed = mnemonic_encode(i);
    // Catches a word list that doesn't map back to itself, such as one with a repeated word,
    // before the phrase is handed out.
    if (i != mnemonic_decode(seed)) throw VantorelError("Cannot extract same entropy from mnemonic!");
    // seed_type asks for legacy seeds first, so a phrase that also reads as one would later be
    // taken for "old".
    if (is_old_seed(seed)) continue;
    if (is_new_seed(seed, prefix)) break;
  }
  logger().infof("{} words", split_words(seed).size());
  return seed;
}

// ---------------------------------------------------------------------------
// Seed types

bool is_new_seed(std::string_view text, std::string_view prefix) {
  std::string normalized;
  try {
    normalized = normalize_text(text);
  } catch (const ValueError&) {
    return false;  // not text
  }
  static constexpr std::string_view kKey = "Seed version";
  // The first hex digits of this HMAC are the seed's version mark. No word list is involved, so a
  // phrase is recognised whatever its language.
  const Bytes mac = hmac_oneshot(to_bytes(kKey), to_bytes(normalized), "sha512");
  return bh2u(mac).starts_with(prefix);
}

bool is_old_seed(std::string_view text) {
  std::string normalized;
  try {
    normalized = normalize_text(text);
  } catch (const ValueError&) {
    return false;
  }
  try {
    // 16 or 32 bytes, that is 32 or 64 hex digits, are a legacy seed in raw form. Text that isn't
    // hex throws ValueError, which is swallowed so that the word test below gets its turn.
    const Bytes raw = bfh(normalized);
    if (raw.size() == 16 || raw.size() == 32) return true;
  } catch (const ValueError&) {
  }
  const auto words = split_words(normalized);
  if (words.size() != 12 && words.size() != 24) return false;
  if (!legacy_wordlist()) return false;
  try {
    // Only success matters and the decoded hex is dropped: an unknown word throws.
    mn_decode(words);
  } catch (const ValueError&) {
    return false;
  }
  return true;
}

// The first match wins, so the order of the tests is part of the result. The word count restricts
// the "2fa" kind only: with that prefix, 12 words or 20 and more are accepted, while 13 go on to
// the last test. An empty string means that the text is no seed.
std::string seed_type(std::string_view text) {
  const std::size_t num_words = split_words(text).size();
  if (is_old_seed(text)) return "old";
  if (is_new_seed(text, SEED_PREFIX)) return "standard";
  if (is_new_seed(text, SEED_PREFIX_SW)) return "segwit";
  if (is_new_seed(text, SEED_PREFIX_2FA) && (num_words == 12 || num_words >= 20)) return "2fa";
  if (is_new_seed(text, SEED_PREFIX_2FA_SW)) return "2fa_segwit";
  return "";
}

bool is_seed(std::string_view text) { return !seed_type(text).empty(); }

bool is_any_2fa_seed_type(std::string_view seed_type) { return seed_type == "2fa" || seed_type == "2fa_segwit"; }

// ---------------------------------------------------------------------------
// The legacy list and encoding

namespace {

struct LegacyState {
  std::mutex mutex;
  // Tells "not tried yet" from "tried without success", so a missing or refused file is looked for
  // once and not on each call.
  bool loaded = false;
  std::shared_ptr<const Wordlist> list;
};

LegacyState& legacy_state() {
  static LegacyState state;
  return state;
}

std::shared_ptr<const Wordlist> checked_legacy_list(std::vector<std::string> words, const std::string& origin) {
  std::string why;
  // A refused list is logged and becomes null instead of an exception, which leaves the other seed
  // kinds working.
  if (!check_legacy_wordlist(words, why)) {
    module_logger().errorf("legacy word list {} refused: {}; legacy word phrases will not be recognised", origin,
                           why);
    return nullptr;
  }
  return std::make_shared<const Wordlist>(std::move(words));
}

std::shared_ptr<const Wordlist> load_legacy_file() {
  const std::string path = resource_path({"wordlist", LEGACY_WORDLIST_FILE});
  std::error_code ec;
  // The overload with `ec` doesn't throw; a failed check reads as "not there".
  if (!std::filesystem::exists(path, ec)) {
    module_logger().info("legacy word list not available: " + path);
    return nullptr;
  }
  // Exceptions must stop here. is_old_seed calls legacy_wordlist outside its try blocks, so a
  // broken file would otherwise make it throw instead of answering.
  try {
    return checked_legacy_list(Wordlist::parse(read_file(path)), path);
  } catch (const std::exception& e) {
    module_logger().errorf("legacy word list {} refused: {}; legacy word phrases will not be recognised", path,
                           e.what());
    return nullptr;
  }
}

std::shared_ptr<const Wordlist> require_legacy_wordlist() {
  auto list = legacy_wordlist();
  if (!list) throw ValueError("legacy word list not available");
  return list;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Accepts a list only if it has the exact size, its words are already normalised and none repeats.
// `why` is written only on refusal, with positions counted from 1.
bool check_legacy_wordlist(const std::vector<std::string>& words, std::string& why) {
  if (words.size() != LEGACY_WORDLIST_SIZE) {
    why = fmt::format("it has {} words, {} needed", words.size(), LEGACY_WORDLIST_SIZE);
    return false;
  }
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string normalized;
    try {
      normalized = normalize_text(words[i]);
    } catch (const ValueError& e) {
      why = fmt::format("word {}: {}", i + 1, e.what());
      return false;
    }
    // is_old_seed looks up normalised words, so a list word that normalising would change could
    // never be found.
    if (normalized != words[i] || normalized.empty()) {
      why = fmt::format("word {} is not a lower-case word without accents", i + 1);
      return false;
    }
    // A repeated word would have two positions but only one index, and encoded seeds would not
    // decode back.
    if (auto [it, fresh] = seen.emplace(words[i], i); !fresh) {
      why = fmt::format("words {} and {} are the same", it->second + 1, i + 1);
      return false;
    }
  }
  return true;
}

// The lock is held during loading, so concurrent first callers wait and the file is read once. The
// caller gets shared ownership, so a later reset doesn't destroy a list in use.
std::shared_ptr<const Wordlist> legacy_wordlist() {
  auto& state = legacy_state();
  std::lock_guard lock(state.mutex);
  if (!state.loaded) {
    state.list = load_legacy_file();
    state.loaded = true;
  }
  return state.list;
}

bool set_legacy_wordlist_for_tests(std::vector<std::string> words) {
  auto list = checked_legacy_list(std::move(words), "given for tests");
  auto& state = legacy_state();
  std::lock_guard lock(state.mutex);
  state.list = list;
  // Set even when the list was refused: legacy_wordlist then returns null and doesn't turn to the
  // file.
  state.loaded = true;
  return list != nullptr;
}

void reset_legacy_wordlist_for_tests() {
  auto& state = legacy_state();
  std::lock_guard lock(state.mutex);
  state.list = nullptr;
  state.loaded = false;
}

// Each group of 8 hex digits, a 32-bit number, becomes three words, so 32 digits give 12 words and
// 64 give 24, the two counts is_old_seed accepts.
std::vector<std::string> mn_encode(std::string_view hex) {
  const auto list = require_legacy_wordlist();
  if (hex.size() % 8 != 0) throw ValueError("legacy seed hex length must be a multiple of 8");
  const std::uint64_t n = list->size();
  std::vector<std::string> out;
  out.reserve(hex.size() / 8 * 3);
  for (std::size_t g = 0; g < hex.size(); g += 8) {
    std::uint64_t x = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      const int d = hex_digit(hex[g + k]);
      if (d < 0) throw ValueError("non-hexadecimal digit in legacy seed");
      x = x * 16 + static_cast<std::uint64_t>(d);
    }
    const std::uint64_t w1 = x % n;
    // The second and third words are stored as offsets from the word before. With a list of 10 and
    // x = 345: w1 = 5, w2 = (34 + 5) % 10 = 9, w3 = (3 + 9) % 10 = 2.
    const std::uint64_t w2 = (x / n + w1) % n;
    const std::uint64_t w3 = (x / n / n + w2) % n;
    out.push_back((*list)[w1]);
    out.push_back((*list)[w2]);
    out.push_back((*list)[w3]);
  }
  return out;
}

std::string mn_decode(const std::vector<std::string>& words) {
  const auto list = require_legacy_wordlist();
  const auto n = static_cast<std::int64_t>(list->size());
  // In C++ the remainder keeps the sign of the dividend: -7 % 10 is -7, and adding 10 brings it to
  // 3.
  const auto mod = [n](std::int64_t v) { return ((v % n) + n) % n; };
  std::string out;
  // Takes full groups of three; one or two words left at the end are ignored.
  for (std::size_t g = 0; g + 3 <= words.size(); g += 3) {
    const auto w1 = static_cast<std::int64_t>(list->index(words[g]));
    const auto w2 = static_cast<std::int64_t>(list->index(words[g + 1]));
    const auto w3 = static_cast<std::int64_t>(list->index(words[g + 2]));
    // Undoes the offsets of mn_encode. For 5, 9, 2 and a list of 10: 5 + 10 x 4 + 100 x 3 = 345.
    const std::int64_t x = w1 + n * mod(w2 - w1) + n * n * mod(w3 - w2);
    // Zero padding keeps a small number at 8 digits, so the groups stay aligned: 345 gives
    // 00000159.
    out += fmt::format("{:08x}", x);
  }
  return out;
}

}  // namespace vantorel
