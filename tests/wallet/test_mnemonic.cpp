/*
 * Checks the way from a typed phrase to a wallet seed: normalising text, loading word lists,
 * stretching the phrase into a seed, reading it as a number, generating it and telling its type.
 * The parts build on each other: a word list supplies the digits of a number, make_seed counts up
 * from a random draw until the phrase's MAC starts with the prefix of the wanted type, and
 * seed_type finds that prefix again. Where the exact draw matters, ScriptedRandom replaces the
 * random source. The legacy word list is state of the whole process, so tests that install one
 * must reset it before others run.
 */
#include "wallet/mnemonic.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/simple_config.h"
#include "core/util.h"
#include "core/version.h"
#include "tests/support/test_util.h"

namespace vantorel {
using vantorel::test_support::error_text;

namespace {

using test_support::LogCapture;
using test_support::TempDir;

// Puts sep between the words and never at the ends; no words give an empty string. Tests pass
// unusual separators to see how phrases are split.
std::string join(const std::vector<std::string>& words, std::string_view sep = " ") {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}


// The first phrase of exactly `num_words` words of the list, counting up
// from the smallest such number, whose MAC has `prefix`.
std::string find_phrase(const Mnemonic& m, std::string_view prefix, std::size_t num_words) {
  // Builds size^(num_words - 1), the smallest number whose top digit falls on the last word. With
  // 2048 words and num_words 12 that is 2^121.
  BigInt i = 1;
  for (std::size_t k = 1; k < num_words; ++k) i *= m.wordlist().size();
  // A prefix of three hex digits fits one candidate in 4096 on average, so 200000 tries leave
  // ample room. Counting up by so little also keeps the number of words unchanged for the lengths
  // used here.
  for (int tries = 0; tries < 200000; ++tries, ++i) {
    std::string phrase = m.mnemonic_encode(i);
    if (is_new_seed(phrase, prefix)) return phrase;
  }
  // The fatal ASSERT macros return without a value and so can't be used in a function that returns
  // a string. The empty result makes the caller's own word count check stop the test.
  ADD_FAILURE() << "no phrase with prefix " << prefix;
  return "";
}

// ---------------------------------------------------------------------------
// Normalisation

TEST(NormalizeText, Table) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"accent and double blank", "Caf\u00e9  Latte", "cafe latte"},
      {"decomposed accent", "Cafe\u0301 Latte", "cafe latte"},
      {"blanks at the ends and mixed whitespace", " \t Hello\r\n\vWorld \f", "hello world"},
      {"no-break space and information separator", "a\u00a0b\x1f" "c", "a b c"},
      {"empty", "", ""},
      {"only blanks", "  \t\n ", ""},
      {"two ideographs", "\u4e2d \u6587", "\u4e2d\u6587"},
      {"ideographs with a run of blanks", "\u4e2d \t \u6587", "\u4e2d\u6587"},
      {"ideographic space between ideographs", "\u4e2d\u3000\u6587", "\u4e2d\u6587"},
      {"ideograph then latin", "\u4e2d abc", "\u4e2d abc"},
      {"latin then ideograph", "abc \u4e2d", "abc \u4e2d"},
      {"extension B ideographs", "\U00020000 \U0002A6DF", "\U00020000\U0002A6DF"},
      {"hangul decomposes to jamo and closes up", "\ud55c\uad6d \uc5b4",
       "\u1112\u1161\u11ab\u1100\u116e\u11a8\u110b\u1165"},
      {"kana sound marks go", "\u304c\u3063\u3053\u3046", "\u304b\u3063\u3053\u3046"},
      {"fullwidth letters become ascii and keep their blank", "\uff21 \uff22", "a b"},
      {"final sigma", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"dotted capital i", "\u0130stanbul", "istanbul"},
      {"ligature", "\ufb01ne", "fine"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.name;
}

TEST(NormalizeText, JapanesePhraseWithIdeographicSpaces) {
  // Three words of the Japanese list, as a user types them (composed form),
  // separated by ideographic spaces.
  const std::string typed = "\u3042\u3044\u3053\u304f\u3057\u3093\u3000\u3042\u3044\u3055\u3064\u3000\u3042\u3044\u3060";
  // Besides losing its blanks, the last character changes from U+3060 to U+305F: it decomposes
  // into a base character and a sound mark, and the mark is dropped like an accent.
  const std::string expected = "\u3042\u3044\u3053\u304f\u3057\u3093\u3042\u3044\u3055\u3064\u3042\u3044\u305f";
  EXPECT_EQ(normalize_text(typed), expected);
  // The same phrase with ASCII blanks, with none, and in decomposed form.
  EXPECT_EQ(normalize_text("\u3042\u3044\u3053\u304f\u3057\u3093 \u3042\u3044\u3055\u3064 \u3042\u3044\u305f\u3099"),
            expected);
  // Normalising a second time must change nothing, since text may pass through more than once.
  EXPECT_EQ(normalize_text(expected), expected);
  // A Latin word beside kana keeps its blank, even an ideographic one.
  EXPECT_EQ(normalize_text("abc\u3000\u3042\u3044\u3055\u3064"), "abc \u3042\u3044\u3055\u3064");
  // So the seed does not depend on the spacing.
  EXPECT_EQ(Mnemonic::mnemonic_to_seed(typed, std::nullopt), Mnemonic::mnemonic_to_seed(expected, std::nullopt));
}

TEST(NormalizeText, RefusesInvalidUtf8) {
  // Three kinds of bad input: a Latin-1 byte that starts a sequence which never follows, an
  // overlong encoding of "/", and the encoding of the surrogate U+D800.
  for (std::string bad : {std::string("caf\xe9"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80")}) {
    EXPECT_EQ(error_text([&] { normalize_text(bad); }), "text is not valid UTF-8");
    EXPECT_THROW(Mnemonic::mnemonic_to_seed("abandon", bad), ValueError);
    // The predicates answer no instead of failing.
    EXPECT_FALSE(is_old_seed(bad));
    // The empty prefix fits the MAC of any readable text, so the false here can come only from the
    // bad bytes.
    EXPECT_FALSE(is_new_seed(bad, ""));
    EXPECT_EQ(seed_type(bad), "");
  }
}

TEST(NormalizeText, IsCjkRangeBounds) {
  struct Case {
    char32_t c;
    bool cjk;
  };
  // The values stand in pairs on either side of a range's edge, as with 0x4DBF (inside) and 0x4DC0
  // (outside). The ideographic space 0x3000 is not CJK itself; it is removed as a blank, between
  // two CJK characters.
  const std::vector<Case> cases = {
      {U'a', false},      {0x3000, false},    {0x303F, false},   {0x3040, true},    {0x30FF, true},
      {0x3100, true},     {0x31FF, true},     {0x3200, false},   {0x33FF, false},   {0x3400, true},
      {0x4DBF, true},     {0x4DC0, false},    {0x4DFF, false},   {0x4E00, true},    {0x9FFF, true},
      {0xA000, true},     {0xA4FF, true},     {0xA500, false},   {0xA95F, false},   {0xA960, true},
      {0xA97F, true},     {0xA980, false},    {0xABFF, false},   {0xAC00, true},    {0xD7AF, true},
      {0xD7B0, true},     {0xD7FF, true},     {0xE000, false},   {0xF8FF, false},   {0xF900, true},
      {0xFAFF, true},     {0xFB00, false},    {0xFEFF, false},   {0xFF00, true},    {0xFFEF, true},
      {0xFFF0, false},    {0x10FF, false},    {0x1100, true},    {0x11FF, true},    {0x1200, false},
      {0x2E7F, false},    {0x2E80, true},     {0x2FDF, true},    {0x2FE0, false},   {0x2FEF, false},
      {0x2FF0, true},     {0x2FFF, true},     {0x16EFF, false},  {0x16F00, true},   {0x16F9F, true},
      {0x16FA0, false},   {0x1AFFF, false},   {0x1B000, true},   {0x1B0FF, true},   {0x1B100, false},
      {0x1FFFF, false},   {0x20000, true},    {0x2A6DF, true},   {0x2A6E0, false},  {0x2A6FF, false},
      {0x2A700, true},    {0x2B73F, true},    {0x2B740, true},   {0x2B81F, true},   {0x2B820, false},
      {0x2F7FF, false},   {0x2F800, true},    {0x2FA1D, true},   {0x2FA1E, false},  {0xE00FF, false},
      {0xE0100, true},    {0xE01EF, true},    {0xE01F0, false},  {0x10FFFF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_CJK(c.c), c.cjk) << std::hex << static_cast<unsigned>(c.c);
}

TEST(NormalizeText, SplitWords) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  // The separators \x1c to \x1f and the Unicode spaces split words, while an invalid byte such as
  // \xff stays inside its word. The string literals are broken up because a hex escape takes in
  // every hex digit that follows: "\x1cb" would be a single escape.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n", {}},
      {"one", {"one"}},
      {"  one  two ", {"one", "two"}},
      {"a\tb\nc\rd\ve\ff", {"a", "b", "c", "d", "e", "f"}},
      {"a\x1c" "b\x1d" "c\x1e" "d\x1f" "e", {"a", "b", "c", "d", "e"}},
      {"a\u3000b\u00a0c\u2009d\u2028e", {"a", "b", "c", "d", "e"}},
      {"\u4e2d\u6587", {"\u4e2d\u6587"}},
      {"x\xffy z", {"x\xffy", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_words(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------
// Word lists

TEST(Wordlist, ShippedListsLoad) {
  struct Case {
    const char* file;
    std::string first, last;
  };
  const std::vector<Case> cases = {
      {"english.txt", "abandon", "zoo"},
      {"spanish.txt", "a\u0301baco", "zurdo"},
      {"japanese.txt", "\u3042\u3044\u3053\u304f\u3057\u3093", "\u308f\u308c\u308b"},
      {"portuguese.txt", "abacate", "zumbido"},
      {"chinese_simplified.txt", "\u7684", "\u6b47"},
  };
  for (const auto& c : cases) {
    auto list = Wordlist::from_file(c.file);
    // A fatal check, since at(2047) below throws on a shorter list.
    ASSERT_EQ(list->size(), 2048u) << c.file;
    EXPECT_EQ(list->at(0), c.first) << c.file;
    EXPECT_EQ(list->at(2047), c.last) << c.file;
    EXPECT_EQ(list->index(c.last), 2047u);
    EXPECT_TRUE(list->contains(c.first));
    // Every word is distinct and in NFKD form.
    std::set<std::string> distinct(list->begin(), list->end());
    // Without distinct words, index() couldn't undo at(), and a phrase would decode to another
    // number than the one it was made from.
    EXPECT_EQ(distinct.size(), 2048u) << c.file;
    // Lookups compare bytes, so a word in composed form would never match a phrase in NFKD form.
    for (const auto& w : *list) ASSERT_EQ(unicode_nfkd(w), w) << c.file;
  }
}

TEST(Wordlist, LookupAndErrors) {
  auto list = Wordlist::from_file("english.txt");
  EXPECT_EQ(list->index("abandon"), 0u);
  EXPECT_EQ(list->index("ability"), 1u);
  EXPECT_EQ(list->index("zone"), 2046u);
  EXPECT_FALSE(list->contains("xyzzy"));
  EXPECT_FALSE(list->contains("Abandon"));
  EXPECT_FALSE(list->contains(""));
  // The two directions fail differently: looking up an unknown word throws ValueError with the
  // word in the message, while a position past the end throws std::out_of_range.
  EXPECT_EQ(error_text([&] { list->index("xyzzy"); }), "'xyzzy' is not in list");
  EXPECT_THROW(list->index("xyzzy"), ValueError);
  EXPECT_THROW(list->at(2048), std::out_of_range);
}

TEST(Wordlist, RepeatedWordMapsToLastPosition) {
  // at(0) and at(2) both give "a", but index() can return only one position.
  // ListThatCannotGiveTheNumberBack relies on this mismatch to make the check in make_seed fail.
  Wordlist list({"a", "b", "a"});
  EXPECT_EQ(list.index("a"), 2u);
  EXPECT_EQ(list.size(), 3u);
}

TEST(Wordlist, FromFileIsCachedPerPathAndThreadSafe) {
  auto a = Wordlist::from_file("english.txt");
  auto b = Wordlist::from_file("english.txt");
  EXPECT_EQ(a.get(), b.get());
  // A bare name and its full path must lead to the same object, so the cache has to work on the
  // resolved path and not on the text given.
  EXPECT_EQ(Wordlist::from_file(resource_path({"wordlist", "english.txt"})).get(), a.get());

  TempDir dir;
  const auto path = (dir / "list.txt").string();
  // The temporary stream is closed at the end of the statement, so the words are on disk before a
  // thread opens the file.
  std::ofstream(path) << "alpha\nbeta\n";
  std::vector<const Wordlist*> seen(8, nullptr);
  {
    // Leaving the inner block joins the threads, so the comparison below starts only when every
    // slot is written. Each thread writes its own slot and needs no lock for it.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] { seen[i] = Wordlist::from_file(path).get(); });
  }
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // Later changes to the file are not seen: the list is read once.
  std::ofstream(path) << "gamma\n";
  EXPECT_EQ(Wordlist::from_file(path)->at(0), "alpha");
}

TEST(Wordlist, MissingFile) {
  TempDir dir;
  EXPECT_THROW(Wordlist::from_file((dir / "none.txt").string()), FileSystemError);
  EXPECT_THROW(Wordlist::from_file("no_such_language.txt"), FileSystemError);
}

TEST(Wordlist, ParseRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"plain lines", "one\ntwo\nthree\n", {"one", "two", "three"}},
      {"no final line break", "one\ntwo", {"one", "two"}},
      {"windows line ends", "one\r\ntwo\r\n", {"one", "two"}},
      {"blanks and carriage returns around words", "  one  \n \r two\r \n", {"one", "two"}},
      {"comments and empty lines", "# header\n\none # first\n   \n#two\nthree#x\n", {"one", "three"}},
      {"a comment right after the word", "w#x y\n", {"w"}},
      {"decomposed on reading", "caf\u00e9\n\u304c\n", {"cafe\u0301", "\u304b\u3099"}},
      {"compatibility forms", "\uff41\uff42\n", {"ab"}},
      {"byte-order mark", "\xef\xbb\xbfone\ntwo\n", {"one", "two"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Wordlist::parse(c.text), c.words) << c.name;

  struct Refused {
    std::string text;
    int line;
  };
  // Line numbers count every line of the text, empty and comment lines included, so the third row
  // reports 4. In the last row the carriage return stands inside the line, where it isn't trimmed
  // but separates two words.
  const std::vector<Refused> refused = {
      {"one\ntwo words\n", 2},
      {"\tone\n", 1},  // only blanks and carriage returns are trimmed
      {"one\n\n# x\nthree\tfour\n", 4},
      {"one\rtwo\n", 1},
  };
  for (const auto& r : refused)
    EXPECT_EQ(error_text([&] { Wordlist::parse(r.text); }),
              fmt::format("word list line {} holds more than one word", r.line))
        << r.text;
  EXPECT_EQ(error_text([] { Wordlist::parse("\xff\n"); }), "text is not valid UTF-8");
}

// ---------------------------------------------------------------------------
// Mnemonic: languages and logging

TEST(Mnemonic, LanguagePicksList) {
  struct Case {
    std::optional<std::string> lang;
    const char* file;
  };
  // The first two letters decide, so "es_ES" reads the same list as "es". An unknown language, an
  // empty one and the too short "j" fall back to English.
  const std::vector<Case> cases = {
      {std::nullopt, "english.txt"},         {std::string(""), "english.txt"},
      {std::string("en"), "english.txt"},    {std::string("en_US"), "english.txt"},
      {std::string("es"), "spanish.txt"},    {std::string("es_ES"), "spanish.txt"},
      {std::string("ja_JP"), "japanese.txt"}, {std::string("pt_BR"), "portuguese.txt"},
      {std::string("zh_CN"), "chinese_simplified.txt"}, {std::string("fr"), "english.txt"},
      {std::string("j"), "english.txt"},
  };
  for (const auto& c : cases) {
    Mnemonic m(c.lang);
    // Compares addresses, not contents: a Mnemonic uses the cached list itself and makes no copy.
    EXPECT_EQ(&m.wordlist(), Wordlist::from_file(c.file).get()) << c.lang.value_or("(none)");
  }
}

TEST(Mnemonic, LogsLanguageAndSize) {
  LogCapture logs(true);
  Mnemonic ja("ja");
  EXPECT_TRUE(logs.contains("language ja"));
  EXPECT_TRUE(logs.contains("wordlist has 2048 words"));
  // Without a language the log must still name the one that is really used.
  Mnemonic none;
  EXPECT_TRUE(logs.contains("language en"));
}

TEST(Mnemonic, RefusesTinyList) {
  // The size of the list is the base of the number system, and in base 1 repeated division never
  // brings a number down to zero.
  EXPECT_THROW(Mnemonic(std::make_shared<const Wordlist>(std::vector<std::string>{"only"})), ValueError);
  EXPECT_THROW(Mnemonic(std::shared_ptr<const Wordlist>()), ValueError);
}

// ---------------------------------------------------------------------------
// Key stretching

// BIP39 English vectors, passphrase "TREZOR".
struct Bip39Vector {
  const char* phrase;
  const char* seed;
};
// Other tests take entries 0 and 1 by position, so new vectors belong at the end.
const Bip39Vector kBip39Vectors[] = {
    {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
     "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4a"
     "b7c81b2f001698e7463b04"},
    {"legal winner thank year wave sausage worth useful legal winner thank yellow",
     "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1069be3a3a5bd38"
     "1ee6260e8d9739fce1f607"},
    {"zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b11c61dee327651"
     "a14c34e18231052e48c069"},
    {"scheme spot photo card baby mountain device kick cradle pact join borrow",
     "ea725895aaae8d4c1cf682c1bfd2d358d52ed9f0f0591131b559e2724bb234fca05aa9c02c57407e04ee9dc3b454aa63fbff483a8b"
     "11de949624b9f1831a9612"},
    {"all hour make first leader extend hole alien behind guard gospel lava path output census museum junior mass "
     "reopen famous sing advance salt reform",
     "26e975ec644423f4a4c4f4215ef09b4bd7ef924e85d1d17c4cf3f136c2863cf6df0a475045652c57eb5fb41513ca2a2d67722b77e9"
     "54b4b3fc11f7590449191d"},
    {"void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen patrol group "
     "space point ten exist slush involve unfold",
     "01f5bced59dec48e362f2c45b5de68b9fd6c92c6634f44d6d40aab69056506f0e35524a518034ddc1192e1dacd32c1ed3eaa3c3b13"
     "1c88ed8e7e54c49a5d0998"},
};

TEST(MnemonicToSeed, Bip39VectorsThroughTheSharedDerivation) {
  auto english = Wordlist::from_file("english.txt");
  for (const auto& v : kBip39Vectors) {
    // With the salt word "mnemonic" the shared derivation has to give exactly the BIP39 seeds.
    // This ties the stretching itself to outside values; Mnemonic then differs only in its salt
    // word and in normalising its input.
    EXPECT_EQ(bh2u(detail::derive_seed(v.phrase, "TREZOR", "mnemonic")), v.seed) << v.phrase;
    for (const auto& w : split_words(v.phrase)) EXPECT_TRUE(english->contains(w)) << w;
  }
}

TEST(MnemonicToSeed, Bip39RootKeysOfTheAddressDocuments) {
  // The root keys of the BIP84 and BIP49 documents, made from
  // "abandon ... about" without a passphrase: the seed's HMAC-SHA512 under
  // "Bitcoin seed" is the private key and chain code they carry.
  const Bytes seed = detail::derive_seed(kBip39Vectors[0].phrase, "", "mnemonic");
  const std::string key = "Bitcoin seed";
  // "Bitcoin seed" is the key of the HMAC and the seed is its message. Of the 64 bytes, the first
  // 32 are the private key and the last 32 the chain code.
  const Bytes master = hmac_oneshot(to_bytes(key), seed, "sha512");
  for (const char* root : {"zprvAWgYBBk7JR8Gjrh4UJQ2uJdG1r3WNRRfURiABBE3RvMXYSrRJL62XuezvGdPvG6GFBZduosCc1YP5wixPox7zhZLfiUm8aunE96BBa4Kei5",
                           "uprv8tXDerPXZ1QsVNjUJWTurs9kA1KGfKUAts74GCkcXtU8GwnH33GDRbNJpEqTvipfCyycARtQJhmdfWf8oKt41X9LL1zeD2pLsWmxEk3VAwd"}) {
    // The 78 bytes are a 4-byte version, 1 byte of depth, a 4-byte parent fingerprint, a 4-byte
    // child number, the chain code at 13 to 44, a zero byte at 45 and the private key at 46 to 77.
    const Bytes payload = DecodeBase58Check(root);
    ASSERT_EQ(payload.size(), 78u);
    const Bytes chain_code(payload.begin() + 13, payload.begin() + 45);
    const Bytes privkey(payload.begin() + 46, payload.end());
    EXPECT_EQ(payload[45], 0);
    EXPECT_EQ(privkey, Bytes(master.begin(), master.begin() + 32)) << root;
    EXPECT_EQ(chain_code, Bytes(master.begin() + 32, master.end())) << root;
  }
}

TEST(MnemonicToSeed, SaltAndNormalisation) {
  const std::string phrase = kBip39Vectors[0].phrase;
  // derive_seed takes its text as it stands, since the BIP39 vectors come out right only with the
  // upper-case passphrase. The folding seen in this test is therefore done by mnemonic_to_seed
  // before the stretching.
  const Bytes seed = Mnemonic::mnemonic_to_seed(phrase, "TREZOR");
  ASSERT_EQ(seed.size(), 64u);
  // The salt begins with this program's own word, and the passphrase is
  // normalised like the phrase (so its case does not count).
  EXPECT_EQ(seed, detail::derive_seed(phrase, "trezor", "vantorel"));
  EXPECT_NE(seed, detail::derive_seed(phrase, "TREZOR", "mnemonic"));
  EXPECT_EQ(seed, Mnemonic::mnemonic_to_seed("  Abandon abandon ABANDON abandon abandon abandon abandon abandon "
                                             "abandon abandon\tabandon about\n",
                                             "trezor"));
  // Accents are dropped from the passphrase too, so two passphrases that differ only in accents
  // open the same wallet.
  EXPECT_EQ(Mnemonic::mnemonic_to_seed(phrase, "p\u00e4ss"), Mnemonic::mnemonic_to_seed(phrase, "pass"));
  EXPECT_NE(Mnemonic::mnemonic_to_seed(phrase, "TREZOR"), Mnemonic::mnemonic_to_seed(phrase, "TREZOR2"));
}

TEST(MnemonicToSeed, EmptyAndAbsentPassphraseAgree) {
  const std::string phrase = kBip39Vectors[1].phrase;
  const Bytes absent = Mnemonic::mnemonic_to_seed(phrase, std::nullopt);
  // All three forms leave nothing after the salt word, so a caller need not tell "no passphrase"
  // from an empty one.
  EXPECT_EQ(absent, Mnemonic::mnemonic_to_seed(phrase, ""));
  EXPECT_EQ(absent, Mnemonic::mnemonic_to_seed(phrase, "   "));  // blanks normalise away
  EXPECT_EQ(absent, detail::derive_seed(phrase, "", "vantorel"));
  EXPECT_EQ(absent.size(), 64u);
}

// ---------------------------------------------------------------------------
// Phrase as a number

TEST(MnemonicEncode, RoundTripAndDigits) {
  Mnemonic m("en");
  // Words are digits in base 2048 with the lowest digit first. So 2048 = 0 + 1 * 2048 reads
  // "abandon ability", and 5 * 2048^2 has the digits 0, 0, 5 and reads "abandon abandon absent".
  const BigInt n = 2048;
  struct Case {
    BigInt number;
    std::string phrase;  // empty: only the round trip and word count are checked
    std::size_t words;
  };
  const std::vector<Case> cases = {
      {0, "", 0},
      {1, "ability", 1},
      {2047, "zoo", 1},
      {2048, "abandon ability", 2},
      {2049, "ability ability", 2},
      {n * n - 1, "zoo zoo", 2},
      {n * n * 5, "abandon abandon absent", 3},
      {(BigInt(1) << 132) - 1, "", 12},
      {BigInt(1) << 132, "", 13},
      {(BigInt(1) << 121), "", 12},
      {(BigInt(1) << 121) - 1, "", 11},  // a zero top digit gives fewer words
      {BigInt("123456789012345678901234567890123456789012345678901234567890"), "", 18},
  };
  for (const auto& c : cases) {
    const std::string phrase = m.mnemonic_encode(c.number);
    // An empty phrase in the table normally means "not checked". Zero is the exception, as it
    // really encodes to no words at all, so the word count of 0 brings the comparison back.
    if (!c.phrase.empty() || c.words == 0) {
      EXPECT_EQ(phrase, c.phrase) << c.number;
    }
    EXPECT_EQ(split_words(phrase).size(), c.words) << c.number;
    // Also covers the empty phrase, which must decode to 0.
    EXPECT_EQ(m.mnemonic_decode(phrase), c.number) << phrase;
  }
  // Decoding splits on any whitespace.
  EXPECT_EQ(m.mnemonic_decode("  abandon\t ability\n"), 2048);
  EXPECT_EQ(m.mnemonic_decode("abandon\u3000ability"), 2048);
}

TEST(MnemonicEncode, Errors) {
  Mnemonic m("en");
  EXPECT_EQ(error_text([&] { m.mnemonic_decode("abandon notaword"); }), "'notaword' is not in list");
  EXPECT_THROW(m.mnemonic_decode("Abandon"), ValueError);  // no normalisation here
  EXPECT_THROW(m.mnemonic_encode(-1), ValueError);
}

TEST(MnemonicEncode, JapanesePhraseWithIdeographicSpaces) {
  Mnemonic m("ja");
  const BigInt number("987654321098765432109876543210");
  // The words go back in just as the list spells them, sound marks included. normalize_text would
  // drop those marks and close up the blanks, so decoding has to split the text without it.
  const auto words = split_words(m.mnemonic_encode(number));
  EXPECT_EQ(m.mnemonic_decode(join(words, "\u3000")), number);
}

TEST(MnemonicEncode, Suggestions) {
  Mnemonic m("en");
  // Matches on the beginning of a word, and a complete word such as "zoo" counts as its own
  // suggestion. The empty prefix therefore gives the whole list.
  EXPECT_EQ(m.get_suggestions("zo"), (std::vector<std::string>{"zone", "zoo"}));
  EXPECT_EQ(m.get_suggestions("aba"), (std::vector<std::string>{"abandon"}));
  EXPECT_EQ(m.get_suggestions("zoo"), (std::vector<std::string>{"zoo"}));
  EXPECT_TRUE(m.get_suggestions("qz").empty());
  EXPECT_TRUE(m.get_suggestions("zooo").empty());
  EXPECT_EQ(m.get_suggestions("").size(), 2048u);
  const auto ab = m.get_suggestions("ab");
  EXPECT_TRUE(std::is_sorted(ab.begin(), ab.end()));  // list order, which is sorted here
  EXPECT_EQ(ab.front(), "abandon");
}

// ---------------------------------------------------------------------------
// Phrase generation

// A source that hands out the given draws in turn and counts the calls.
struct ScriptedRandom {
  explicit ScriptedRandom(std::vector<BigInt> d) : draws(std::move(d)) {}
  std::vector<BigInt> draws;
  // Goes on counting after the script has run out, so a test can see how often the source was
  // really asked.
  std::size_t calls = 0;
  // The upper limit asked for in each call, which shows how make_seed rounded the strength.
  std::vector<BigInt> bounds;
  // The returned function points back to this object, which must therefore outlive each call that
  // draws from it. Tests that reuse a Mnemonic in a loop install a new source before they draw
  // again.
  Mnemonic::RandRange fn() {
    return [this](const BigInt& bound) {
      bounds.push_back(bound);
      // Once the script is used up, the last draw is repeated for ever. An empty script throws
      // std::out_of_range on the first call, because at(0) finds nothing.
      return draws.at(std::min(calls++, draws.size() - 1));
    };
  }
};

TEST(MakeSeed, EveryTypeWithInjectedRandom) {
  Mnemonic m("en");
  auto english = Wordlist::from_file("english.txt");
  // Lies between 2^121 and 2^132, so it has a full twelve words and is accepted at the first draw.
  const BigInt draw = (BigInt(1) << 131) + 123456789;
  for (const std::string type : {"standard", "segwit", "2fa", "2fa_segwit"}) {
    ScriptedRandom random{{draw}};
    m.set_randrange(random.fn());
    const std::string phrase = m.make_seed(type);
    const auto words = split_words(phrase);
    ASSERT_EQ(words.size(), 12u) << type;
    for (const auto& w : words) EXPECT_TRUE(english->contains(w));
    EXPECT_TRUE(is_new_seed(phrase, seed_prefix(type))) << type;
    EXPECT_EQ(seed_type(phrase), type);
    EXPECT_TRUE(is_seed(phrase));
    // Entropy + nonce: the first candidate with the prefix after the draw.
    const BigInt number = m.mnemonic_decode(phrase);
    // Strictly greater, because the count starts at draw + 1 and the draw itself is never tried.
    EXPECT_GT(number, draw);
    EXPECT_LT(number, draw + 200000);
    // Goes through all the numbers that were passed over, to prove that the result is the first
    // fit and not just some fit.
    for (BigInt i = draw + 1; i < number; ++i) ASSERT_FALSE(is_new_seed(m.mnemonic_encode(i), seed_prefix(type)));
    EXPECT_EQ(random.calls, 1u);
    EXPECT_EQ(random.bounds.at(0), BigInt(1) << 132);
    // The same source gives the same phrase.
    ScriptedRandom again{{draw}};
    m.set_randrange(again.fn());
    EXPECT_EQ(m.make_seed(type), phrase);
  }
}

TEST(MakeSeed, SmallDrawsAreDrawnAgain) {
  Mnemonic m("en");
  // Draws below 2^121 would lose the top word; they are replaced.
  ScriptedRandom random{{5, (BigInt(1) << 121) - 1, BigInt(1) << 121}};
  m.set_randrange(random.fn());
  const std::string phrase = m.make_seed("standard");
  // 5 and 2^121 - 1 are refused and 2^121 itself is accepted, which makes three calls and fixes
  // the exact lower limit.
  EXPECT_EQ(random.calls, 3u);
  EXPECT_EQ(split_words(phrase).size(), 12u);
  EXPECT_GT(m.mnemonic_decode(phrase), BigInt(1) << 121);
}

TEST(MakeSeed, StrengthRoundsUpToWholeWords) {
  Mnemonic m("en");
  struct Case {
    int bits;
    std::size_t words;
    int rounded_bits;
  };
  // One word carries 11 bits, so the strength is rounded up to a multiple of 11: 128 bits need 12
  // words and become 132, while 121 is already 11 * 11 and stays.
  const std::vector<Case> cases = {{132, 12, 132}, {128, 12, 132}, {122, 12, 132}, {121, 11, 121},
                                   {133, 13, 143}, {264, 24, 264}, {256, 24, 264}};
  for (const auto& c : cases) {
    const BigInt bound = BigInt(1) << c.rounded_bits;
    // Half the bound is far above the limit below which the top word would be lost, so the first
    // draw is used at each strength.
    ScriptedRandom random{{bound / 2 + 7}};
    m.set_randrange(random.fn());
    LogCapture logs(true);
    const std::string phrase = m.make_seed("standard", c.bits);
    EXPECT_EQ(split_words(phrase).size(), c.words) << c.bits;
    EXPECT_EQ(random.bounds.at(0), bound) << c.bits;
    EXPECT_TRUE(logs.contains(fmt::format("make_seed. prefix: '01', entropy: {} bits", c.rounded_bits)));
    EXPECT_TRUE(logs.contains(fmt::format("{} words", c.words)));
  }
}

TEST(MakeSeed, DefaultsAndSecureSource) {
  Mnemonic m("en");
  LogCapture logs(true);
  // No source is injected here, so this runs on the built-in one. The defaults are the type
  // "segwit", whose prefix is 100, and 132 bits.
  const std::string phrase = m.make_seed();
  EXPECT_EQ(split_words(phrase).size(), 12u);
  EXPECT_EQ(seed_type(phrase), "segwit");
  EXPECT_FALSE(is_new_seed(phrase, "01"));
  EXPECT_TRUE(is_new_seed(phrase, "100"));
  EXPECT_TRUE(logs.contains("make_seed. prefix: '100', entropy: 132 bits"));
  EXPECT_TRUE(logs.contains("12 words"));
  // Two draws of 132 bits practically never meet, so equal phrases would point to a constant
  // source.
  EXPECT_NE(m.make_seed(), phrase);
}

TEST(MakeSeed, OtherLanguages) {
  for (const char* lang : {"es", "ja", "pt", "zh"}) {
    Mnemonic m(lang);
    const std::string phrase = m.make_seed("standard");
    // Splitting works on the phrase as generated. In Japanese and Chinese, normalising removes the
    // blanks between the words, and the type check below runs on that closed-up text.
    const auto words = split_words(phrase);
    EXPECT_EQ(words.size(), 12u) << lang;
    for (const auto& w : words) EXPECT_TRUE(m.wordlist().contains(w)) << lang;
    EXPECT_EQ(seed_type(phrase), "standard") << lang;
  }
}

TEST(MakeSeed, Errors) {
  Mnemonic m("en");
  // seed_type can report "old", but no such phrase can be generated, as that type has no MAC
  // prefix to search for.
  EXPECT_EQ(error_text([&] { m.make_seed("old"); }), "unknown seed_type: old");
  EXPECT_THROW(m.make_seed("standard", 0), ValueError);
  // The draw must lie below the bound, so 2^132 itself is already out of range. It is refused as
  // an error and not drawn again.
  ScriptedRandom too_big{{BigInt(1) << 132}};
  m.set_randrange(too_big.fn());
  EXPECT_THROW(m.make_seed("standard"), ValueError);
  // Zero is too small and would normally be drawn again, but this source repeats it for ever.
  // make_seed must give up after a number of tries instead of looping.
  ScriptedRandom zero{{0}};
  m.set_randrange(zero.fn());
  EXPECT_THROW(m.make_seed("standard"), ValueError);
}

TEST(MakeSeed, ListThatCannotGiveTheNumberBack) {
  // With a repeated word, decoding reads a different position than the one
  // encoded: 8 = digits (0, 2) -> "dup dup" -> 2 + 2 * 4 = 10.
  Mnemonic m(std::make_shared<const Wordlist>(std::vector<std::string>{"dup", "one", "dup", "three"}));
  // Four words carry 2 bits each, so a strength of 4 asks for two words. The draw 7 lies within 4
  // to 15, and the count starts at 8.
  ScriptedRandom random{{7}};
  m.set_randrange(random.fn());
  EXPECT_EQ(error_text([&] { m.make_seed("standard", 4); }), "Cannot extract same entropy from mnemonic!");
}

// ---------------------------------------------------------------------------
// Seed types

TEST(SeedType, NewPhrasesAndTwoFactorWordCounts) {
  Mnemonic m("en");
  struct Case {
    const char* prefix;
    std::size_t words;
    const char* type;
  };
  // Prefix 101 counts as "2fa" only with 12 words or with 20 and more, so 13 and 19 words give no
  // type although the MAC fits. Prefix 102 has no such rule and accepts 13.
  const std::vector<Case> cases = {
      {"01", 12, "standard"},  {"01", 13, "standard"},    {"100", 12, "segwit"},
      {"100", 24, "segwit"},   {"101", 12, "2fa"},        {"101", 13, ""},
      {"101", 19, ""},         {"101", 20, "2fa"},        {"101", 24, "2fa"},
      {"102", 12, "2fa_segwit"}, {"102", 13, "2fa_segwit"},
  };
  for (const auto& c : cases) {
    const std::string phrase = find_phrase(m, c.prefix, c.words);
    // A fatal check: with another word count the expected type would mean nothing.
    ASSERT_EQ(split_words(phrase).size(), c.words);
    EXPECT_EQ(seed_type(phrase), c.type) << c.prefix << " " << c.words;
    EXPECT_EQ(is_seed(phrase), std::string(c.type) != "") << c.prefix << " " << c.words;
    // Case and spacing do not change the type.
    std::string shouted = phrase;
    std::transform(shouted.begin(), shouted.end(), shouted.begin(), [](unsigned char ch) { return std::toupper(ch); });
    EXPECT_EQ(seed_type("  " + shouted + "\n"), c.type);
  }
}

TEST(SeedType, TwoFactorWordCountIsTakenBeforeNormalisation) {
  // A Chinese phrase reads the same with and without blanks, but the word
  // count of the two-factor rule counts the blanks as typed.
  Mnemonic m("zh");
  const std::string phrase = find_phrase(m, "101", 12);
  std::string closed;
  for (const auto& w : split_words(phrase)) closed += w;
  EXPECT_EQ(normalize_text(phrase), closed);
  EXPECT_TRUE(is_new_seed(closed, "101"));
  EXPECT_EQ(seed_type(phrase), "2fa");
  // Without blanks the phrase counts as a single word, which the two-factor rule refuses although
  // its MAC is the same.
  EXPECT_EQ(seed_type(closed), "");
}

TEST(SeedType, NotSeeds) {
  for (const char* text : {"", "hello world", "abandon"}) {
    EXPECT_EQ(seed_type(text), "") << text;
    EXPECT_FALSE(is_seed(text)) << text;
  }
}

TEST(SeedType, IsNewSeedUsesTheVersionMac) {
  const std::string phrase = "abandon ability able";
  // The expected MAC is worked out here by itself: HMAC-SHA512 with "Seed version" as the key and
  // the normalised phrase as the message, written in hex.
  const std::string mac = bh2u(hmac_oneshot(to_bytes(std::string("Seed version")),
                                            to_bytes(std::string("abandon ability able")), "sha512"));
  // A prefix of any length fits, from the empty one to all 128 digits.
  for (std::size_t len : {0u, 1u, 2u, 3u, 128u}) EXPECT_TRUE(is_new_seed(phrase, mac.substr(0, len))) << len;
  std::string wrong = mac.substr(0, 3);
  // Swaps the last digit for one that is sure to differ, so the first two digits fit and the third
  // alone decides.
  wrong[2] = wrong[2] == '0' ? '1' : '0';
  EXPECT_FALSE(is_new_seed(phrase, wrong));
  EXPECT_TRUE(is_new_seed(" Abandon  ABILITY able ", mac.substr(0, 3)));
}

TEST(SeedType, TwoFactorTypes) {
  struct Case {
    const char* type;
    bool two_factor;
  };
  // The comparison is exact, so "2FA" in capitals is not a two-factor type.
  for (const auto& c : std::vector<Case>{{"2fa", true}, {"2fa_segwit", true}, {"standard", false},
                                         {"segwit", false}, {"old", false}, {"", false}, {"2FA", false}})
    EXPECT_EQ(is_any_2fa_seed_type(c.type), c.two_factor) << c.type;
}

TEST(SeedType, OldHexSeeds) {
  struct Case {
    std::string text;
    bool old;
  };
  // 32 hex digits are 16 bytes. Only 16 or 32 bytes make an old seed, so 30, 34 and 48 digits are
  // refused, as are an odd count and a digit outside hex.
  const std::string h32 = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {h32, true},
      {h32 + h32, true},
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"  " + h32 + "\n", true},
      {h32.substr(0, 30), false},
      {h32 + "00", false},
      {h32 + h32.substr(0, 16), false},
      {h32.substr(0, 31) + "g", false},
      {h32.substr(0, 31), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_old_seed(c.text), c.old) << c.text;
    if (c.old) {
      EXPECT_EQ(seed_type(c.text), "old") << c.text;
      EXPECT_TRUE(is_seed(c.text));
    }
  }
}

// ---------------------------------------------------------------------------
// The legacy list and encoding

std::vector<std::string> synthetic_legacy_words(std::size_t count = LEGACY_WORDLIST_SIZE) {
  // Each word holds its own position, as in "w0007", so expected phrases can be written down from
  // numbers. The count is a parameter for tests that need lists of the wrong length or only the
  // first few words.
  std::vector<std::string> words;
  for (std::size_t i = 0; i < count; ++i) words.push_back(fmt::format("w{:04}", i));
  return words;
}

// Installs the synthetic list for one test at a time. A failed ASSERT in SetUp keeps the test body
// from running without a list, and TearDown removes the list so that later tests don't see it.
class LegacyWords : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(set_legacy_wordlist_for_tests(synthetic_legacy_words())); }
  void TearDown() override { reset_legacy_wordlist_for_tests(); }
};

TEST_F(LegacyWords, KnownGroups) {
  struct Case {
    const char* hex;
    int w1, w2, w3;
  };
  // x = w1 + n*((w2-w1) mod n) + n^2*((w3-w2) mod n), n = 1626.
  const std::vector<Case> cases = {
      {"00000000", 0, 0, 0},          {"00000001", 1, 1, 1},          {"00000659", 1625, 1625, 1625},
      {"0000065a", 0, 1, 1},          {"0000065b", 1, 2, 2},          {"002857a3", 1625, 1624, 1624},
      {"002857a4", 0, 0, 1},          {"80000000", 1058, 1461, 647},  {"deadbeef", 65, 146, 1559},
      {"ffffffff", 489, 1296, 1294},
  };
  // Traced for deadbeef: x = 65 + 81 * 1626 + 1413 * 1626^2, so w1 = 65, w2 = 65 + 81 = 146 and w3
  // = 146 + 1413 = 1559. For 80000000 the last digit is 812, and 1461 + 812 = 2273 wraps round to
  // 647.
  for (const auto& c : cases) {
    const std::vector<std::string> expected = {fmt::format("w{:04}", c.w1), fmt::format("w{:04}", c.w2),
                                               fmt::format("w{:04}", c.w3)};
    EXPECT_EQ(mn_encode(c.hex), expected) << c.hex;
    EXPECT_EQ(mn_decode(expected), c.hex) << c.hex;
  }
  // Upper-case digits read the same; the output is lower case.
  EXPECT_EQ(mn_decode(mn_encode("DEADBEEF")), "deadbeef");
}

TEST_F(LegacyWords, RoundTripOfGroups) {
  constexpr std::uint64_t n = LEGACY_WORDLIST_SIZE;
  // Starts with the ends and the middle of the 32-bit range; the loops add the values where a
  // base-1626 digit carries over.
  std::vector<std::uint64_t> values = {0, 1, 0xffffffff, 0xfffffffe, 0x7fffffff, 0x80000000};
  for (std::uint64_t k : {1u, 2u, 1000u, 1625u, 1626u, 1627u}) {
    for (std::uint64_t base : {k * n, k * n * n}) {
      // 1625 * 1626^2 is 4296298500, just past the largest 32-bit value, so from that k on only
      // the multiples of n remain.
      if (base > 0xffffffff) continue;
      // d = -1 turns into a huge unsigned number, but the sum wraps back to base - 1. That is
      // sound here because base is never below 1626.
      for (std::int64_t d : {-1, 0, 1})
        if (base + d <= 0xffffffff) values.push_back(base + d);
    }
  }
  // The last step lands exactly on 0xffffffff. x has 64 bits, so the next addition goes past the
  // limit and ends the loop; a 32-bit counter would wrap to a small value and never stop.
  for (std::uint64_t x = 0; x <= 0xffffffff; x += 0x10001) values.push_back(x);
  for (std::uint64_t x : values) {
    // Padded to eight digits, because mn_encode refuses a length that isn't a multiple of eight.
    const std::string hex = fmt::format("{:08x}", x);
    const auto words = mn_encode(hex);
    ASSERT_EQ(words.size(), 3u);
    ASSERT_EQ(mn_decode(words), hex) << hex;
  }
}

TEST_F(LegacyWords, SeedsOfTwelveAndTwentyFourWords) {
  const std::string h32 = "0123456789abcdeffedcba9876543210";
  const auto w12 = mn_encode(h32);
  // Each group of 8 hex digits gives 3 words, so 32 digits make 12 words and 64 digits make 24.
  ASSERT_EQ(w12.size(), 12u);
  EXPECT_EQ(mn_decode(w12), h32);
  auto w24 = mn_encode(h32 + h32);
  ASSERT_EQ(w24.size(), 24u);

  auto w15 = w12;
  // A fifth complete group decodes to 40 digits, or 20 bytes, which is neither of the two lengths
  // of an old seed.
  w15.insert(w15.end(), {"w0001", "w0002", "w0003"});
  auto w13 = w12;
  // The odd word is ignored in decoding, so these 13 words still give 32 valid digits. is_old_seed
  // must therefore check the number of words itself and not only the decoded length.
  w13.push_back("w0004");
  auto unknown = w12;
  unknown[5] = "nope";

  struct Case {
    const char* name;
    std::string text;
    bool old;
  };
  const std::vector<Case> cases = {
      {"12 words", join(w12), true},
      {"24 words", join(w24), true},
      {"12 words, spaced", "  " + join(w12, "\t \u3000") + "\n", true},
      {"12 upper-case words", [&] {
         std::string s = join(w12);
         std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::toupper(ch); });
         return s;
       }(),
       true},
      {"15 words", join(w15), false},
      {"13 words", join(w13), false},
      {"11 words", join(std::vector<std::string>(w12.begin(), w12.end() - 1)), false},
      {"a word not in the list", join(unknown), false},
      {"English words", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_old_seed(c.text), c.old) << c.name;
    if (c.old) {
      EXPECT_EQ(seed_type(c.text), "old") << c.name;
    }
  }
  // A remainder of one or two words is ignored.
  EXPECT_EQ(mn_decode(w15), h32 + "00285dff");  // 1 + n*1 + n^2*1
  EXPECT_EQ(mn_decode(std::vector<std::string>(w15.begin(), w15.begin() + 14)), h32);
  EXPECT_EQ(mn_decode(w13), h32);
  // Two words are less than one group, so nothing is decoded and there is no error.
  EXPECT_EQ(mn_decode({"w0001", "w0002"}), "");
}

TEST_F(LegacyWords, Errors) {
  EXPECT_EQ(error_text([] { mn_decode({"w0001", "nope", "w0003"}); }), "'nope' is not in list");
  // Seven and nine digits aren't whole groups of eight.
  EXPECT_THROW(mn_encode("1234567"), ValueError);
  EXPECT_THROW(mn_encode("123456789"), ValueError);
  EXPECT_THROW(mn_encode("1234567g"), ValueError);
  // Has the right length of eight characters, so only a check of each digit refuses it; a general
  // number parser would accept the sign.
  EXPECT_THROW(mn_encode("+1234567"), ValueError);
  EXPECT_TRUE(mn_encode("").empty());
}

TEST_F(LegacyWords, MakeSeedSkipsLegacyPhrases) {
  // A list whose words are also legacy words: a draw whose 12-word phrase
  // decodes as a legacy phrase is passed over.
  auto words = synthetic_legacy_words();
  // Positions 0 to 1625 are legacy words, and the rest are renamed to words the legacy list lacks.
  // Whether a phrase can be read as a legacy one thus depends on its digits.
  words.resize(2048);
  for (std::size_t i = LEGACY_WORDLIST_SIZE; i < words.size(); ++i) words[i] = fmt::format("x{:04}", i);
  Mnemonic m(std::make_shared<const Wordlist>(words));
  const BigInt start = BigInt(1) << 131;  // digits 0 ... 0, 1024: all legacy words
  ScriptedRandom random{{start}};
  m.set_randrange(random.fn());
  const std::string phrase = m.make_seed("standard");
  EXPECT_FALSE(is_old_seed(phrase));
  EXPECT_TRUE(is_new_seed(phrase, "01"));
  // Each number passed over must have a reason: it reads as a legacy phrase or its MAC doesn't
  // have the prefix.
  for (BigInt i = start + 1; i < m.mnemonic_decode(phrase); ++i) {
    const std::string candidate = m.mnemonic_encode(i);
    ASSERT_TRUE(is_old_seed(candidate) || !is_new_seed(candidate, "01"));
  }
  // And at least one legacy candidate with the prefix was passed over for
  // some draw: search one and check make_seed does not return it.
  BigInt i = start;
  std::string legacy_with_prefix;
  // Two hex digits fit one candidate in 256 on average and most of these phrases use legacy words
  // only, so the search ends long before its limit.
  for (int k = 0; k < 100000 && legacy_with_prefix.empty(); ++k, ++i) {
    const std::string candidate = m.mnemonic_encode(i);
    if (is_old_seed(candidate) && is_new_seed(candidate, "01")) legacy_with_prefix = candidate;
  }
  ASSERT_FALSE(legacy_with_prefix.empty());
  // Counting starts one above the draw, so this phrase becomes the very first candidate and would
  // be returned if the legacy check were left out.
  ScriptedRandom just_before{{m.mnemonic_decode(legacy_with_prefix) - 1}};
  m.set_randrange(just_before.fn());
  EXPECT_NE(m.make_seed("standard"), legacy_with_prefix);
}

TEST(LegacyWordlist, RefusedLists) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string reason;
  };
  // Each list breaks one rule at a known position. The messages count from one, so dup[3] and
  // dup[1000] are reported as words 4 and 1001.
  auto dup = synthetic_legacy_words();
  dup[1000] = dup[3];
  auto upper = synthetic_legacy_words();
  upper[7] = "W0007";
  auto accented = synthetic_legacy_words();
  accented[8] = "caf\u00e9";
  auto empty_word = synthetic_legacy_words();
  empty_word[9] = "";
  const std::vector<Case> cases = {
      {"short", synthetic_legacy_words(1625), "it has 1625 words, 1626 needed"},
      {"long", synthetic_legacy_words(1627), "it has 1627 words, 1626 needed"},
      {"none", {}, "it has 0 words, 1626 needed"},
      {"repeated", dup, "words 4 and 1001 are the same"},
      {"upper case", upper, "word 8 is not a lower-case word without accents"},
      {"accent", accented, "word 9 is not a lower-case word without accents"},
      {"empty word", empty_word, "word 10 is not a lower-case word without accents"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(check_legacy_wordlist(c.words, why)) << c.name;
    EXPECT_EQ(why, c.reason) << c.name;
    // Created before the list is set, since the refusal is logged during that call.
    LogCapture logs;
    // A refused list doesn't leave the earlier state in place: from here on the process acts as if
    // it had no legacy list.
    EXPECT_FALSE(set_legacy_wordlist_for_tests(c.words)) << c.name;
    EXPECT_TRUE(logs.contains("legacy word list given for tests refused: " + c.reason)) << c.name;
    // Treated as absent.
    EXPECT_EQ(legacy_wordlist(), nullptr);
    EXPECT_EQ(error_text([] { mn_encode("00000000"); }), "legacy word list not available");
    EXPECT_EQ(error_text([] { mn_decode({"w0000", "w0000", "w0000"}); }), "legacy word list not available");
    EXPECT_FALSE(is_old_seed(join(synthetic_legacy_words(12))));
    // Old seeds written in hex don't need the word list and are still recognised.
    EXPECT_TRUE(is_old_seed("0123456789abcdef0123456789abcdef"));
  }
  // The refused list would otherwise stay in force as "no list" for the tests that follow.
  reset_legacy_wordlist_for_tests();
}

TEST(LegacyWordlist, WithoutTheDataFile) {
  // Drops whatever an earlier test may have set, so that the check below is about the data file
  // alone.
  reset_legacy_wordlist_for_tests();
  if (std::filesystem::exists(resource_path({"wordlist", LEGACY_WORDLIST_FILE})))
    GTEST_SKIP() << "a legacy word list is installed";
  EXPECT_EQ(legacy_wordlist(), nullptr);
  EXPECT_EQ(error_text([] { mn_encode("00000000"); }), "legacy word list not available");
  // Fails even with no words to decode, so the list is asked for before the words are looked at.
  EXPECT_THROW(mn_decode({}), ValueError);
  EXPECT_FALSE(is_old_seed(join(synthetic_legacy_words(12))));
  // Hex seeds of both lengths keep their type without the list, while the 12 legacy words above
  // aren't recognised.
  EXPECT_EQ(seed_type("0123456789abcdef0123456789abcdef"), "old");
  EXPECT_EQ(seed_type("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), "old");
  // The list comes back when installed, and goes on reset.
  ASSERT_TRUE(set_legacy_wordlist_for_tests(synthetic_legacy_words()));
  EXPECT_TRUE(is_old_seed(join(synthetic_legacy_words(12))));
  reset_legacy_wordlist_for_tests();
  // The same phrase was accepted just before the reset, so the answer isn't kept from the time the
  // list was installed.
  EXPECT_FALSE(is_old_seed(join(synthetic_legacy_words(12))));
}

}  // namespace
}  // namespace vantorel
