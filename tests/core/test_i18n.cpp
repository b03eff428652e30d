/*
 * Translation lookups through _() are checked against small message catalogs that the tests write
 * into a private temporary directory. The fixture points the locale directory there and collects
 * console log lines in log_, so a test can also tell whether a warning was given. A catalog must
 * be written before set_language selects it, and lookups come after that. Language, locale
 * directory and log writer are settings that outlast one test, so TearDown sets them again. The
 * final test reads the language table and needs no fixture.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/i18n.h"
#include "core/logging.h"

using namespace vantorel;
namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Shifting instead of copying memory makes the result independent of the host's byte order.
// 0x950412de goes out as de 12 04 95 in little-endian order and as 95 04 12 de in big-endian
// order.
void put32(std::string& out, std::uint32_t v, bool big_endian) {
  for (int i = 0; i < 4; ++i) {
    int shift = big_endian ? 24 - 8 * i : 8 * i;
    out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

// A GNU message catalog written byte by byte: the 28-byte header (magic,
// revision, count, offsets of the two string tables, an empty hash table),
// the tables of (length, offset) pairs, then the NUL-terminated strings.
// The originals must be sorted, as msgfmt writes them.
std::string make_mo(const Entries& entries, bool big_endian = false) {
  const std::uint32_t n = static_cast<std::uint32_t>(entries.size());
  // The layout follows from the entry count alone, at 8 bytes per entry and table. With one entry
  // the originals start at 28, the translations at 36 and the strings at 44.
  const std::uint32_t originals = 28, translations = originals + 8 * n;
  std::uint32_t offset = translations + 8 * n;
  std::string header, tables_o, tables_t, strings;
  put32(header, 0x950412de, big_endian);
  put32(header, 0, big_endian);  // revision
  put32(header, n, big_endian);
  put32(header, originals, big_endian);
  put32(header, translations, big_endian);
  put32(header, 0, big_endian);  // hash table size
  put32(header, offset, big_endian);
  for (const auto& [id, str] : entries) {
    put32(tables_o, static_cast<std::uint32_t>(id.size()), big_endian);
    // The offset is taken before the text is appended, so it points at the string's first byte.
    // The stored length leaves out the final NUL but counts one inside a plural entry.
    put32(tables_o, offset + static_cast<std::uint32_t>(strings.size()), big_endian);
    strings += id;
    strings.push_back('\0');
  }
  // The translations follow in the same entry order, because a translation is paired with its
  // original by index.
  for (const auto& [id, str] : entries) {
    put32(tables_t, static_cast<std::uint32_t>(str.size()), big_endian);
    put32(tables_t, offset + static_cast<std::uint32_t>(strings.size()), big_endian);
    strings += str;
    strings.push_back('\0');
  }
  return header + tables_o + tables_t + strings;
}

const std::string kHeader =
    "Project-Id-Version: vantorel\nContent-Type: text/plain; charset=UTF-8\n"
    "Plural-Forms: nplurals=2; plural=(n != 1);\n";

// The explicit lengths keep the NUL between singular and plural, where a plain literal would end:
// 7 + 1 + 8 = 16 for the id, and 20 for the translation because ü takes two bytes.
const Entries kGerman{
    {"", kHeader},
    {std::string("%d coin\0%d coins", 16), std::string("%d Münze\0%d Münzen", 20)},
    {"Bitcoin address", "Bitcoin-Adresse"},
    {"Hello", "Hallo"},
    {"Not translated", ""},
    {"Send bitcoin to {}", "Sende bitcoin an {}"},
    {"menu\x04Open", "Öffnen"},
    {"比特币", "比特币钱包"},
};

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("vantorel-i18n-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_ / "locale");
    set_locale_dir((dir_ / "locale").string());
    reset_logging_for_tests();
    // The lambda captures this, so it is valid only while the fixture lives. Each line is copied
    // into log_ because a string_view owns no text.
    set_console_writer_for_tests([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    set_language("xx_XX");  // no catalog: back to identity
    set_locale_dir(VANTOREL_RESOURCE_DIR "/locale");
    reset_logging_for_tests();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write_catalog(const std::string& code, const std::string& bytes) {
    const fs::path d = dir_ / "locale" / code / "LC_MESSAGES";
    fs::create_directories(d);
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a caller goes on to set_language. An older catalog of the same code is replaced.
    std::ofstream(d / "vantorel.mo", std::ios::binary) << bytes;
  }

  fs::path dir_;
  std::vector<std::string> log_;
};

}  // namespace

TEST_F(I18nTest, WithoutCatalogBitcoinWordsBecomeLitecoin) {
  EXPECT_EQ(_("Hello"), "Hello");
  EXPECT_EQ(_(""), "");
  EXPECT_EQ(_("Litecoin address"), "Litecoin address");
  EXPECT_EQ(_("Bitcoin and bitcoin and 比特币"), "Litecoin and litecoin and 莱特币");
}

TEST_F(I18nTest, CatalogLookupWithLitecoinWording) {
  write_catalog("de_DE", make_mo(kGerman));
  set_language("de_DE");
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {"Hello", "Hallo"},
           // The lookup uses the Bitcoin wording; the answer the Litecoin one.
           {"Send litecoin to {}", "Sende litecoin an {}"},
           {"Send bitcoin to {}", "Sende litecoin an {}"},
           {"Litecoin address", "Litecoin-Adresse"},
           {"莱特币", "莱特币钱包"},
           // Singular of a plural entry; context entries are not plain ids;
           // an empty translation is no translation; the header is not a text.
           {"%d coin", "%d Münze"},
           {"Open", "Open"},
           {"Not translated", "Not translated"},
           {"", ""},
           {"Unknown litecoin text", "Unknown litecoin text"},
       }) {
    EXPECT_EQ(_(c.in), c.out) << c.in;
  }
  // Unknown texts and empty translations fall back without a warning.
  EXPECT_TRUE(log_.empty());
}

TEST_F(I18nTest, BigEndianCatalog) {
  write_catalog("fr_FR", make_mo({{"", kHeader}, {"Hello", "Bonjour"}}, /*big_endian=*/true));
  set_language("fr_FR");
  EXPECT_EQ(_("Hello"), "Bonjour");
}

// These bytes do not come from make_mo, so a mistake about the format made there and in the reader
// alike would show up here.
TEST_F(I18nTest, HandWrittenBytes) {
  // One entry "Yes" -> "Ja", little-endian, with no header entry.
  const unsigned char bytes[] = {
      0xde, 0x12, 0x04, 0x95, 0, 0, 0, 0, 1, 0, 0, 0, 28, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0, 0,
      3,    0,    0,    0,    44, 0, 0, 0,  // original: length 3 at 44
      2,    0,    0,    0,    48, 0, 0, 0,  // translation: length 2 at 48
      'Y',  'e',  's',  0,    'J', 'a', 0};
  write_catalog("nl_NL", std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  set_language("nl_NL");
  EXPECT_EQ(_("Yes"), "Ja");
}

TEST_F(I18nTest, OtherCharsetIsConverted) {
  // In ISO-8859-1, 0xfc is ü and 0xdf is ß. The literal is split before "e" because a hex escape
  // would take that letter as a further digit.
  write_catalog("de_CH", make_mo({{"", "Content-Type: text/plain; charset=ISO-8859-1\n"},
                                  {"Greetings", "Gr\xfc\xdf" "e"}}));
  set_language("de_CH");
  EXPECT_EQ(_("Greetings"), "Grüße");
}

TEST_F(I18nTest, LanguageSwitching) {
  write_catalog("de_DE", make_mo(kGerman));
  write_catalog("it", make_mo({{"", kHeader}, {"Hello", "Ciao"}}));
  set_language("de_DE");
  EXPECT_EQ(_("Hello"), "Hallo");
  set_language("");  // keeps the current catalog
  EXPECT_EQ(_("Hello"), "Hallo");
  set_language("it_IT");  // falls back to the language's own catalog
  EXPECT_EQ(_("Hello"), "Ciao");
  set_language("ja_JP");  // none: identity
  EXPECT_EQ(_("Hello"), "Hello");
  EXPECT_TRUE(log_.empty());
}

TEST_F(I18nTest, CodeCannotLeaveTheLocaleDirectory) {
  // This catalog is valid and lies where locale/../evil leads, so a code used unchecked as a path
  // part would make the lookup return "pwned".
  const fs::path outside = dir_ / "evil" / "LC_MESSAGES";
  fs::create_directories(outside);
  std::ofstream(outside / "vantorel.mo", std::ios::binary) << make_mo({{"Hello", "pwned"}});
  for (const char* code : {"../evil", "..", "de/../../evil", "de\nDE"}) {
    set_language(code);
    EXPECT_EQ(_("Hello"), "Hello") << code;
  }
  EXPECT_EQ(log_.size(), 4u);
}

TEST_F(I18nTest, CorruptCatalogsMeanIdentityWithWarning) {
  const std::string good = make_mo({{"", kHeader}, {"Hello", "Hallo"}});
  // Overwrites one 32-bit field of the intact little-endian catalog. The second entry of the
  // originals table, "Hello", has its length at 28 + 8 = 36 and its offset at 40.
  auto with32 = [&](std::size_t at, std::uint32_t v) {
    std::string s = good;
    std::string b;
    put32(b, v, false);
    s.replace(at, 4, b);
    return s;
  };
  const std::vector<std::pair<const char*, std::string>> cases{
      {"empty", ""},
      {"short", good.substr(0, 20)},
      {"bad magic", "\x01\x02\x03\x04" + good.substr(4)},
      {"major revision", with32(4, 0x00020000)},
      {"huge count", with32(8, 0xffffffff)},
      {"tables out of range", with32(12, static_cast<std::uint32_t>(good.size()))},
      {"string length overflow", with32(28 + 8, 0xffffffff)},
      {"string offset out of range", with32(28 + 8 + 4, 0xfffffff0)},
      {"truncated strings", good.substr(0, good.size() - 3)},
  };
  for (const auto& [what, bytes] : cases) {
    set_language("xx_XX");
    // Cleared after the switch away, so that the single line expected below can only come from
    // loading the damaged catalog.
    log_.clear();
    write_catalog("de_DE", bytes);
    set_language("de_DE");
    EXPECT_EQ(_("Hello"), "Hello") << what;
    ASSERT_EQ(log_.size(), 1u) << what;
    EXPECT_EQ(log_[0].rfind("W | i18n | cannot read translation catalog ", 0), 0u) << log_[0];
  }
}

TEST_F(I18nTest, DamagedCatalogsNeverCrash) {
  const std::string good = make_mo(kGerman);
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // Mostly the header and tables, where damage matters.
      std::size_t at = rng() % (rng() % 2 ? 28 + 16 * kGerman.size() : bytes.size());
      bytes[at] = static_cast<char>(rng() & 0xff);
    }
    // Every seventh round also cuts the file, to a length from zero up to one byte less than
    // before.
    if (round % 7 == 0) bytes.resize(rng() % bytes.size());
    write_catalog("de_DE", bytes);
    set_language("de_DE");
    const std::string hello = _("Hello");
    // Damage may hit the text itself, so the wording is left open and only an empty result counts
    // as wrong.
    EXPECT_FALSE(hello.empty());
  }
}

TEST_F(I18nTest, ConcurrentLookupsWhileSwitching) {
  write_catalog("de_DE", make_mo(kGerman));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string r = _("Hello");
        if (r != "Hello" && r != "Hallo") ++bad;
      }
    });
  }
  // Odd rounds load German and even rounds return to identity, so a reader may see either text but
  // nothing in between.
  for (int i = 0; i < 200; ++i) set_language(i % 2 ? "de_DE" : "xx_XX");
  stop = true;
  // The threads hold references to stop and bad, so they must end before these locals do, and
  // before bad is read.
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(I18nLanguages, Table) {
  const auto& table = languages();
  ASSERT_EQ(table.size(), 36u);
  std::string codes;
  // The first entry has an empty code, which is why the expected text begins with a space.
  for (const auto& [code, name] : table) codes += code + " ";
  EXPECT_EQ(codes,
            " ar_SA bg_BG cs_CZ da_DK de_DE el_GR eo_UY en_UK es_ES fa_IR fr_FR hu_HU hy_AM id_ID "
            "it_IT ja_JP ky_KG lv_LV nb_NO nl_NL pl_PL pt_BR pt_PT ro_RO ru_RU sk_SK sl_SI sv_SE "
            "ta_IN th_TH tr_TR uk_UA vi_VN zh_CN zh_TW ");
  EXPECT_EQ(table.front().second, "Default");
  EXPECT_EQ(table[7].second, "Esperanto");
  EXPECT_EQ(table[8].second, "English");
  EXPECT_EQ(table[19].second, "Norwegian Bokmal");
  EXPECT_EQ(table[22].second, "Brasilian");
  EXPECT_EQ(table[34].second, "Chinese Simplified");
  EXPECT_EQ(table.back().second, "Chinese Traditional");
}
