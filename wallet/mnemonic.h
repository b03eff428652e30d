// Seed phrases: text normalisation, word lists, versioned phrases (the
// version hidden in an HMAC of the phrase), the 64-byte seed of a phrase,
// seed-type detection, and the legacy 1626-word encoding.
//
// Word lists are UTF-8 files in the "wordlist" resource directory, one word
// per line; everything from a "#" to the end of a line is a comment, spaces
// and carriage returns around a word are ignored, empty lines are skipped.
// The whole text is put into NFKD form before it is split.
//
// The legacy list is the data file "wordlist/legacy_1626.txt" (same rules).
// It is read once, when first needed; a list of any other length than 1626
// words, with a repeated word, or with a word that normalisation would
// change (capitals, accents), is refused (an error in the log) and treated
// as absent.  Without it legacy word phrases are not recognised and
// mn_encode/mn_decode fail with "legacy word list not available"; old seeds
// written as 32 or 64 hex digits are recognised all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "core/logging.h"

namespace vantorel {

using Bytes = std::vector<std::uint8_t>;
using BigInt = boost::multiprecision::cpp_int;

inline constexpr std::size_t LEGACY_WORDLIST_SIZE = 1626;
inline constexpr const char* LEGACY_WORDLIST_FILE = "legacy_1626.txt";

// ---------------------------------------------------------------------------
// Text

// NFKD, lower case, combining characters removed, whitespace runs turned
// into single blanks (none at either end), and every blank between two CJK
// characters removed.  ValueError "text is not valid UTF-8" for bytes that
// are not UTF-8.
std::string normalize_text(std::string_view text);
// Only the NFKD form (same UTF-8 check).
std::string unicode_nfkd(std::string_view text);
// Whether the code point lies in one of the CJK, kana, Hangul, Yi, Lisu or
// Miao blocks that normalisation closes up.
bool is_CJK(char32_t c);
// Splits on Unicode whitespace, dropping empty parts (a text of blanks
// gives no parts).  Invalid UTF-8 bytes count as non-blank.
std::vector<std::string> split_words(std::string_view text);

// ---------------------------------------------------------------------------
// Word lists

class Wordlist {
 public:
  // A list of words as given (not normalised).  A word that appears twice
  // maps to its last position.
  explicit Wordlist(std::vector<std::string> words);

  // Reads the words of a word-list file's text (NFKD first; see above).
  // ValueError "word list line <n> holds more than one word" for a line
  // with a blank, tab or carriage return inside the word, "text is not valid UTF-8" for bad bytes.
  static std::vector<std::string> parse(std::string_view text);

  // The list in the file `filename` of the word-list directory (an absolute
  // path is taken as it stands).  Each path is read once per process; later
  // calls, from any thread, share that list.  FileSystemError when the file
  // cannot be read, ValueError from parse.
  static std::shared_ptr<const Wordlist> from_file(const std::string& filename);

  std::size_t size() const { return words_.size(); }
  // std::out_of_range for a position past the end.
  const std::string& at(std::size_t i) const { return words_.at(i); }
  const std::string& operator[](std::size_t i) const { return words_[i]; }
  // ValueError "'<word>' is not in list" for a word not in the list.
  std::size_t index(std::string_view word) const;
  bool contains(std::string_view word) const;
  const std::vector<std::string>& words() const { return words_; }
  std::vector<std::string>::const_iterator begin() const { return words_.begin(); }
  std::vector<std::string>::const_iterator end() const { return words_.end(); }

 private:
  std::vector<std::string> words_;
  std::unordered_map<std::string, std::size_t> index_;
};

// ---------------------------------------------------------------------------
// Phrases

class Mnemonic : public Logger {
 public:
  // Uniform draw of 1 <= k < bound.
  using RandRange = std::function<BigInt(const BigInt& bound)>;

  // The list of the language: the first two letters of the code pick
  // "english.txt", "spanish.txt", "japanese.txt", "portuguese.txt" or
  // "chinese_simplified.txt"; any other code, or none, picks English.
  // Logs "language <code>" and "wordlist has <n> words".
  explicit Mnemonic(const std::optional<std::string>& lang = std::nullopt);
  // A list given by the caller (tests, tools).  Logs the word count.
  explicit Mnemonic(std::shared_ptr<const Wordlist> wordlist);

  // PBKDF2-HMAC-SHA512, 2048 rounds, over the normalised phrase, with the
  // salt "vantorel" + the normalised passphrase (absent counts as empty).
  static Bytes mnemonic_to_seed(std::string_view mnemonic, std::optional<std::string_view> passphrase);

  // The number in base n (n words), lowest digit first; 0 gives the empty
  // phrase.  ValueError for a negative number.
  std::string mnemonic_encode(const BigInt& number) const;
  // The inverse; ValueError "'<word>' is not in list" for an unknown word.
  BigInt mnemonic_decode(std::string_view phrase) const;
  // The words that begin with `prefix`, in list order.
  std::vector<std::string> get_suggestions(std::string_view prefix) const;

  // A new phrase of the seed type (ValueError "unknown seed_type: <type>")
  // holding at least `num_bits` bits of entropy from the secure random
  // source, rounded up to whole words (132 bits: 12 words of 11 bits).
  // VantorelError "Cannot extract same entropy from mnemonic!" when the list
  // cannot give a number back (a list with a repeated word).
  std::string make_seed(const std::string& seed_type = "segwit", int num_bits = 132) const;

  // Replaces the random source of make_seed (an empty function restores the
  // secure source).  For tests that need a known phrase.
  void set_randrange(RandRange randrange) { randrange_ = std::move(randrange); }

  const Wordlist& wordlist() const { return *wordlist_; }

 private:
  std::shared_ptr<const Wordlist> wordlist_;
  RandRange randrange_;
};

// ---------------------------------------------------------------------------
// Seed types

// Whether the HMAC-SHA512 (key "Seed version") of the normalised phrase, in
// lower-case hex, begins with `prefix`.
bool is_new_seed(std::string_view text, std::string_view prefix = "01");
// A legacy seed: 16 or 32 bytes of hex text, or 12 or 24 words of the
// legacy list.
bool is_old_seed(std::string_view text);
// "old", "standard", "segwit", "2fa", "2fa_segwit", or "" for none.
std::string seed_type(std::string_view text);
bool is_seed(std::string_view text);
bool is_any_2fa_seed_type(std::string_view seed_type);

// ---------------------------------------------------------------------------
// The legacy encoding: three words for each 32-bit group.

// Hex text whose length is a multiple of 8 (ValueError otherwise) to words.
std::vector<std::string> mn_encode(std::string_view hex);
// Words, three at a time (a remainder of one or two is ignored), to hex
// text of 8 digits per group.  ValueError "'<word>' is not in list".
std::string mn_decode(const std::vector<std::string>& words);

// The legacy list in use, or null when it is not available.
std::shared_ptr<const Wordlist> legacy_wordlist();
// Whether `words` can serve as the legacy list; with false, `why` tells
// why not.
bool check_legacy_wordlist(const std::vector<std::string>& words, std::string& why);
// Installs a list instead of the data file, refused (false, an error in the
// log, no list) under the same rules as the file.
bool set_legacy_wordlist_for_tests(std::vector<std::string> words);
// Forgets the installed list; the data file is read again when next needed.
void reset_legacy_wordlist_for_tests();

namespace detail {
// The key stretching of a phrase, on texts already normalised as the
// caller's scheme wants: PBKDF2-HMAC-SHA512, 2048 rounds, password =
// `phrase`, salt = `salt_prefix` + `passphrase`, 64 bytes.
Bytes derive_seed(std::string_view phrase, std::string_view passphrase, std::string_view salt_prefix);
}  // namespace detail

}  // namespace vantorel
