/*
 * Drives WalletStorage through real files in temporary directories and compares both what the
 * object reports and the bytes, modes and directory entries left on disk. A typical path is:
 * construct on a path, call set_password or decrypt, read or take the text, write, then open the
 * same path with a second object so that only the disk carries state across. An encrypted file is
 * text compressed with zlib, put in an envelope and encoded as base64; the helpers build those
 * layers one at a time, so a test can damage exactly one. Tests share no files, and the ones that
 * change the umask or the file-size limit, which are process-wide, restore them before they end.
 */
#include "wallet/storage.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/ecc.h"
#include "core/exceptions.h"
#include "core/util.h"
#include "tests/support/test_util.h"

namespace vantorel {
namespace {

using test_support::error_text;
using test_support::TempDir;

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncating lets a loop reuse one path for case after case without remains of a longer earlier
// text. The stream closes when the function returns, so the bytes are in the file before the
// storage under test opens it.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A failed stat gives 0, which none of the expected modes equals, so a missing file shows up as a
// mismatch. The mask 07777 drops the file-type bits: a regular file with st_mode 0100640 comes
// back as 0640.
unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 07777);
}

std::string inflate_all(const Bytes& data) {
  // uncompress cannot grow its output, so the result must fit in this 1 MiB buffer; a longer text
  // would give an error and the throw below. size goes in as the capacity and comes out as the
  // true length, which the final resize uses.
  std::string out(1 << 20, '\0');
  uLongf size = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, data.data(), data.size()) != Z_OK)
    throw std::runtime_error("uncompress failed");
  out.resize(size);
  return out;
}

Bytes deflate_all(std::string_view text) {
  // compressBound is the upper limit for a text of this length, so the buffer cannot be too small.
  // The real length comes back in size, and without the resize the unused tail would follow the
  // stream as extra bytes.
  Bytes out(compressBound(text.size()));
  uLongf size = out.size();
  compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
  out.resize(size);
  return out;
}

// The storage does not interpret this text; it only has to come back byte for byte. Its first ten
// characters serve further down as a document broken off in the middle.
const char* kText = "{\n    \"seed_version\": 33\n}";

// An encrypted file text around arbitrary content (not necessarily zlib).
std::string envelope_of(const Bytes& content, std::string_view password, std::string_view magic = "BIE1") {
  // Goes round encrypt_file_text, which would compress the text first. The MAC is therefore valid
  // whatever the content is, and decryption gets as far as the zlib and UTF-8 steps. The result is
  // already base64 and can be written to a file as it is.
  return WalletStorage::get_eckey_from_password(password).encrypt_message(content, magic);
}

// ---------------------------------------------------------------------------

TEST(WalletStorageKeys, HardwareDerivation) {
  // The path decides which key a device derives, so it belongs to the file format: with another
  // path the key would differ and files encrypted earlier could not be opened.
  EXPECT_EQ(get_derivation_used_for_hw_device_encryption(), "m/5652814'/1112098098'");
}

TEST(WalletStorageKeys, PasswordKeyIsPbkdf2Sha512ReducedModN) {
  // PBKDF2-HMAC-SHA512, empty salt, 1024 iterations, mod n (computed with
  // an independent implementation).
  struct Case {
    std::string password;
    const char* secret_hex;
  };
  // The expected values fix the derivation for good, as any change to it would lock existing
  // files. The last two passwords are non-ASCII and spelled as UTF-8 bytes, which makes the hashed
  // input independent of the encoding of the source file.
  const std::vector<Case> cases = {
      {"", "5c996ed318e5b3ec80ba0f3900fb5dbbf5383f4a623e45dc405933a35cfdfe77"},
      {"hunter2", "29f143b0c40349c197d62dd4c38ff24f1a06199bfc50c431e6b8dc8d8b47a938"},
      {"p\xC3\xA4ssw\xC3\xB6rd", "8f21cfc224ab0f5dfe088c681eb1d52bb6f550023e2ae9eb4f15da5c6146ae0a"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "aab81e5074931f3c3aba08c5dd7f2f9307a14d8918aeea13dbc2e4c62cddc618"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(bh2u(WalletStorage::get_eckey_from_password(c.password).get_secret_bytes()), c.secret_hex);
  }
}

TEST(WalletStorageDetect, Table) {
  // 4 magic bytes and 81 fillers make 85 bytes, the smallest length the round-trip test accepts
  // for an envelope. The fillers are neither a real key nor a real MAC: detection has to decide
  // from the magic alone, before a password is known.
  const std::string bie1 = base64_encode(to_bytes(std::string("BIE1") + std::string(81, 'x')));
  const std::string bie2 = base64_encode(to_bytes(std::string("BIE2") + std::string(81, 'x')));
  std::string noisy;
  // A line break and a star follow each character, so even the encoded magic is broken up.
  // Detection passes only if it drops foreign characters before decoding, not if it compares the
  // start of the raw text.
  for (char c : bie1) {
    noisy.push_back(c);
    noisy += "\n*";
  }
  struct Case {
    const char* name;
    std::string raw;
    StorageEncryptionVersion version;
  };
  // Text that does not decode and text that decodes to some other start both count as PLAINTEXT,
  // without an exception. The short cases sit at the limit: eight characters with two pads decode
  // to 4 bytes, just the length of the magic, while four characters without padding decode to 3
  // bytes, one too few.
  const std::vector<Case> cases = {
      {"empty", "", StorageEncryptionVersion::PLAINTEXT},
      {"plain JSON", kText, StorageEncryptionVersion::PLAINTEXT},
      {"BIE1 envelope", bie1, StorageEncryptionVersion::USER_PASSWORD},
      {"BIE2 envelope", bie2, StorageEncryptionVersion::XPUB_PASSWORD},
      {"foreign characters are skipped", noisy, StorageEncryptionVersion::USER_PASSWORD},
      {"exactly the magic", "QklFMQ==", StorageEncryptionVersion::USER_PASSWORD},
      {"padding ends the data", "QklFMQ==garbage", StorageEncryptionVersion::USER_PASSWORD},
      {"missing padding is an error", "QklFMQ", StorageEncryptionVersion::PLAINTEXT},
      {"one character too many", bie1.substr(0, bie1.size() - 1) + "AAAAA", StorageEncryptionVersion::PLAINTEXT},
      {"too short for the magic", "QklF", StorageEncryptionVersion::PLAINTEXT},
      {"other magic", base64_encode(to_bytes(std::string("BIE3xxxx"))), StorageEncryptionVersion::PLAINTEXT},
      {"the magic as text", "BIE1 is not base64 of BIE1", StorageEncryptionVersion::PLAINTEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WalletStorage::detect_encryption_version(c.raw), c.version);
  }
}

// ---------------------------------------------------------------------------
// Opening.

TEST(WalletStorageOpen, NewFile) {
  TempDir dir;
  WalletStorage s((dir / "w").string());
  EXPECT_FALSE(s.file_exists());
  // A missing file behaves like an empty plaintext one, so a caller can go straight on to write or
  // set_password without a decrypt call. Opening only tests that the place is usable; the wallet
  // file itself comes with the first write.
  EXPECT_EQ(s.read(), "");
  EXPECT_FALSE(s.is_encrypted());
  EXPECT_TRUE(s.is_past_initial_decryption());
  EXPECT_EQ(s.get_encryption_version(), StorageEncryptionVersion::PLAINTEXT);
  EXPECT_EQ(s.basename(), "w");
  EXPECT_FALSE(fs::exists(dir / "w"));
  // Only the probe file was made, and it is gone.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WalletStorageOpen, PlainFileAndStandardizedPath) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "w", kText);
  fs::create_symlink(dir / "sub" / "w", dir / "link");
  // The path goes through both ".." and a symbolic link. path() has to name the link's target, so
  // that two spellings of one wallet lead to the same file and messages and later writes concern
  // the real file.
  WalletStorage s((dir / "sub" / ".." / "link").string());
  EXPECT_EQ(s.path(), fs::canonical(dir / "sub" / "w").string());
  EXPECT_TRUE(s.file_exists());
  EXPECT_EQ(s.read(), kText);
  EXPECT_FALSE(s.is_encrypted());
  EXPECT_TRUE(s.is_past_initial_decryption());
  // A plaintext storage takes any password.
  EXPECT_NO_THROW(s.check_password("anything"));
  EXPECT_NO_THROW(s.decrypt("anything"));
  EXPECT_EQ(s.read(), kText);
}

TEST(WalletStorageOpen, HandCorruptedPlainTextStillOpens) {
  // Refusing a broken document is the database's job; the storage hands
  // the text over as it is.
  TempDir dir;
  // The explicit length 2 is needed: built from the literal alone, the last string would end at
  // its leading NUL and be empty. Both of its bytes are valid UTF-8, so it opens, unlike the
  // invalid text in the next test.
  for (std::string text : {std::string(kText).substr(0, 10), std::string("garbage {{{"), std::string("\x00\x01", 2)}) {
    write_file(dir / "w", text);
    WalletStorage s((dir / "w").string());
    EXPECT_FALSE(s.is_encrypted());
    EXPECT_EQ(s.read(), text);
  }
}

TEST(WalletStorageOpen, Refusals) {
  TempDir dir;
  // 0xC3 starts a two-byte sequence, but 0x28 is no continuation byte. Seven characters come
  // before it, at offsets 0 to 6, which is why the expected message speaks of position 7.
  write_file(dir / "bad-utf8", "{\"a\": \"\xC3\x28\"}");
  fs::create_directory(dir / "a-directory");
  // Mode 0600 makes the FIFO readable for its owner, so a refusal can only come from the kind of
  // file and not from its permissions.
  ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::string error;  // prefix
    bool read_write;    // StorageReadWriteError, else WalletFileException
  };
  const std::vector<Case> cases = {
      {"missing directory", dir / "nope" / "w", "Cannot write file: No such file or directory: ", true},
      {"a directory", dir / "a-directory", "Cannot read file: Is a directory: ", true},
      // Refused without being opened: opening it would wait for a writer.
      {"a FIFO", dir / "a-fifo", "Cannot read file: not a regular file: ", true},
      {"text that is not UTF-8", dir / "bad-utf8",
       "'utf-8' codec can't decode byte 0xc3 in position 7: invalid utf-8 data", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exception type is a template argument and cannot be picked at run time, hence one call
    // for each type. Comparing just a prefix leaves out the path that ends the read and write
    // messages, since it differs from run to run.
    std::string text = c.read_write
                           ? error_text<StorageReadWriteError>([&] { WalletStorage s(c.path.string()); })
                           : error_text<WalletFileException>([&] { WalletStorage s(c.path.string()); });
    EXPECT_EQ(text.substr(0, c.error.size()), c.error);
  }
  // The table compares only message text. The missing directory is opened once more to see that
  // the exception also carries the errno value, which callers can test without parsing the
  // message.
  try {
    WalletStorage s((dir / "nope" / "w").string());
  } catch (const StorageReadWriteError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  // Nothing else was left behind.
  std::size_t entries = 0;
  // Three entries were made above: the invalid text, the directory and the FIFO. A probe file left
  // over from one of the refused openings would raise the count to four.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);
  EXPECT_EQ(read_file(dir / "bad-utf8"), "{\"a\": \"\xC3\x28\"}");
}

// ---------------------------------------------------------------------------
// Encryption.

TEST(WalletStorageEncryption, UserPasswordRoundTrip) {
  TempDir dir;
  const auto path = dir / "w";
  {
    // The inner block ends this object before the file is examined, so the second storage below
    // knows only what reached the disk.
    WalletStorage s(path.string());
    // No decrypt is needed first, because the document of a new file, an empty text, is already
    // readable. The key is set in memory here, and nothing is encrypted until write.
    s.set_password("secret", StorageEncryptionVersion::USER_PASSWORD);
    EXPECT_TRUE(s.is_encrypted_with_user_pw());
    EXPECT_TRUE(s.is_past_initial_decryption());
    EXPECT_EQ(s.pubkey(), WalletStorage::get_eckey_from_password("secret").get_public_key_hex());
    s.write(kText);
  }
  const std::string raw = read_file(path);
  // Base64 on one line, no line end; the envelope holds the zlib stream.
  EXPECT_EQ(raw.find('\n'), std::string::npos);
  const Bytes envelope = base64_decode(raw);
  ASSERT_GE(envelope.size(), 85u);
  EXPECT_EQ(std::string(envelope.begin(), envelope.begin() + 4), "BIE1");
  // Decrypts with the key directly instead of through a WalletStorage. A mistake made the same way
  // in write and decrypt would cancel out in a round trip, but not here.
  const Bytes zlib = WalletStorage::get_eckey_from_password("secret").decrypt_message(raw, "BIE1");
  EXPECT_EQ(inflate_all(zlib), kText);

  WalletStorage s(path.string());
  EXPECT_EQ(s.get_encryption_version(), StorageEncryptionVersion::USER_PASSWORD);
  EXPECT_FALSE(s.is_past_initial_decryption());
  // A locked storage returns an empty text, not the ciphertext. Callers must therefore ask
  // is_past_initial_decryption before they take an empty read for an empty wallet.
  EXPECT_EQ(s.read(), "");
  EXPECT_EQ(error_text<InvalidPassword>([&] { s.decrypt("wrong"); }), "Incorrect password");
  EXPECT_FALSE(s.is_past_initial_decryption());
  EXPECT_FALSE(s.pubkey());
  EXPECT_EQ(error_text<InvalidPassword>([&] { s.check_password("wrong"); }), "Incorrect password");
  // On a locked storage a correct password does more than pass the check: it also decrypts, as the
  // next two lines show. The wrong one just before left the storage locked.
  EXPECT_NO_THROW(s.check_password("secret"));
  EXPECT_TRUE(s.is_past_initial_decryption());
  EXPECT_EQ(s.read(), kText);
  // Once unlocked, the two calls differ: check_password still compares against the key and throws,
  // while decrypt returns at once whatever it is given. Only check_password can be used to confirm
  // a password later on.
  EXPECT_EQ(error_text<InvalidPassword>([&] { s.check_password("wrong"); }), "Incorrect password");
  EXPECT_NO_THROW(s.decrypt("wrong"));  // already decrypted: nothing happens
  EXPECT_EQ(s.read(), kText);
  EXPECT_EQ(read_file(path), raw);  // reading never writes
}

TEST(WalletStorageEncryption, HardwareVersionWritesBie2) {
  TempDir dir;
  const auto path = dir / "w";
  // Two derivations are stacked: "device" gives a key, and the hex text of that key's public half
  // is the password. Passing "device" itself further down must therefore fail.
  const std::string password = WalletStorage::get_eckey_from_password("device").get_public_key_hex();
  {
    WalletStorage s(path.string());
    s.set_password(password, StorageEncryptionVersion::XPUB_PASSWORD);
    EXPECT_TRUE(s.is_encrypted_with_hw_device());
    s.write(kText);
  }
  // The decoded bytes are a temporary that lives until the end of this statement, long enough for
  // the string to copy its first four bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(base64_decode(read_file(path)).data()), 4), "BIE2");
  WalletStorage s(path.string());
  EXPECT_EQ(s.get_encryption_version(), StorageEncryptionVersion::XPUB_PASSWORD);
  EXPECT_TRUE(s.is_encrypted_with_hw_device());
  EXPECT_FALSE(s.is_encrypted_with_user_pw());
  EXPECT_FALSE(s.is_past_initial_decryption());
  EXPECT_EQ(s.read(), "");
  EXPECT_THROW(s.decrypt("device"), InvalidPassword);  // the device's key, not its text
  s.decrypt(password);
  EXPECT_EQ(s.read(), kText);
}

TEST(WalletStorageEncryption, PasswordChanges) {
  TempDir dir;
  const auto path = dir / "w";
  {
    WalletStorage s(path.string());
    s.set_password("one", StorageEncryptionVersion::USER_PASSWORD);
    s.write(kText);
  }
  {
    WalletStorage s(path.string());
    // A locked storage reads as an empty text, so changing the key now and then writing read()
    // would replace the wallet with an empty document. The call is refused until decrypt has
    // succeeded.
    EXPECT_EQ(error_text<VantorelError>([&] { s.set_password("two"); }),
              "storage needs to be decrypted before changing password");
    s.decrypt("one");
    s.set_password("two");  // keeps the version
    EXPECT_EQ(s.get_encryption_version(), StorageEncryptionVersion::USER_PASSWORD);
    // set_password leaves the file alone; the old password keeps opening it until this write saves
    // the document under the new key.
    s.write(s.read());
  }
  {
    WalletStorage s(path.string());
    EXPECT_THROW(s.decrypt("one"), InvalidPassword);
    s.decrypt("two");
    EXPECT_EQ(s.read(), kText);
    s.set_password("");  // an empty password: plaintext
    EXPECT_FALSE(s.is_encrypted());
    EXPECT_FALSE(s.pubkey());
    EXPECT_EQ(s.read(), kText);  // still the document, not the old file text
    s.write(s.read());
  }
  EXPECT_EQ(read_file(path), kText);
  {
    WalletStorage s(path.string());
    s.set_password("three", StorageEncryptionVersion::PLAINTEXT);  // PLAINTEXT wins over a password
    EXPECT_FALSE(s.is_encrypted());
    s.write(kText);
  }
  EXPECT_EQ(read_file(path), kText);
  {
    // Encrypting a plaintext file: the document stays readable.
    WalletStorage s(path.string());
    s.set_password("four", StorageEncryptionVersion::USER_PASSWORD);
    EXPECT_TRUE(s.is_past_initial_decryption());
    EXPECT_EQ(s.read(), kText);
    s.write(s.read());
  }
  WalletStorage s(path.string());
  s.decrypt("four");
  EXPECT_EQ(s.read(), kText);
}

TEST(WalletStorageEncryption, EncryptedEmptyFileDecryptsToEmptyText) {
  TempDir dir;
  const auto path = dir / "w";
  {
    WalletStorage s(path.string());
    s.set_password("pw", StorageEncryptionVersion::USER_PASSWORD);
    // Even an empty text compresses to a stream with a header and a checksum, so the envelope has
    // content. That differs from the "empty zlib stream" case in the next test, where the envelope
    // holds no bytes at all and is refused.
    s.write("");
  }
  WalletStorage s(path.string());
  EXPECT_TRUE(s.is_encrypted());
  s.decrypt("pw");
  EXPECT_EQ(s.read(), "");
}

TEST(WalletStorageEncryption, DamagedFilesAreRefusedAndLeftAlone) {
  TempDir dir;
  const auto path = dir / "w";
  const std::string good = WalletStorage::encrypt_file_text(
      kText, StorageEncryptionVersion::USER_PASSWORD, WalletStorage::get_eckey_from_password("pw"));
  Bytes env = base64_decode(good);

  // Works on a copy, so each case has exactly one changed bit and the intact envelope stays
  // available for the others.
  auto flipped = [&](std::size_t at) {
    Bytes e = env;
    e[at] ^= 0x01;
    return base64_encode(e);
  };
  Bytes bad_point = env;
  // Offset 4 is the first byte after the magic, where the compressed point starts; valid prefixes
  // are 2 and 3. The envelope is then cut to 84 bytes, one below the minimum, to reach the length
  // check.
  bad_point[4] = 0x05;  // no valid compressed-point prefix
  Bytes short_env(env.begin(), env.begin() + 84);
  Bytes bad_utf8 = deflate_all("{\xFF}");
  Bytes zlib_truncated = deflate_all(kText);
  zlib_truncated.resize(zlib_truncated.size() / 2);
  struct Case {
    const char* name;
    std::string raw;
    std::string error;
  };
  // A MAC that does not match cannot tell a wrong password from damage, so the first three cases
  // share one message. Byte 40 lies in the ciphertext, since the magic and the 33-byte point take
  // up offsets 0 to 36. The cases with faulty content need a valid MAC and so go through
  // envelope_of with the right password.
  const std::vector<Case> cases = {
      {"wrong password's envelope", envelope_of(deflate_all(kText), "other"), "Incorrect password"},
      {"flipped ciphertext byte", flipped(40), "Incorrect password"},
      {"flipped MAC byte", flipped(env.size() - 1), "Incorrect password"},
      {"too short", base64_encode(short_env), "invalid ciphertext: length"},
      {"invalid ephemeral key", base64_encode(bad_point), "invalid ciphertext: invalid ephemeral pubkey"},
      {"not a zlib stream", envelope_of(to_bytes(std::string("plain text")), "pw"),
       "Error -3 while decompressing data: incorrect header check"},
      {"truncated zlib stream", envelope_of(zlib_truncated, "pw"),
       "Error -5 while decompressing data: incomplete or truncated stream"},
      {"empty zlib stream", envelope_of(Bytes{}, "pw"),
       "Error -5 while decompressing data: incomplete or truncated stream"},
      {"content not UTF-8", envelope_of(bad_utf8, "pw"),
       "'utf-8' codec can't decode byte 0xff in position 1: invalid utf-8 data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.raw);
    // Opening must succeed for each damaged file, as only the magic is looked at here. The fault
    // appears in decrypt, which has to leave the storage locked and the file untouched, so that it
    // can still be copied or repaired.
    WalletStorage s(path.string());
    ASSERT_EQ(s.get_encryption_version(), StorageEncryptionVersion::USER_PASSWORD);
    EXPECT_EQ(error_text([&] { s.decrypt("pw"); }), c.error);
    EXPECT_FALSE(s.is_past_initial_decryption());
    EXPECT_EQ(s.read(), "");
    EXPECT_EQ(read_file(path), c.raw);
  }
}

TEST(WalletStorageEncryption, FileTextLayer) {
  const ECPrivkey key = WalletStorage::get_eckey_from_password("pw");
  // These static functions turn text into file text and back without a path or an object, so the
  // format can be tested apart from file handling.
  const std::string raw = WalletStorage::encrypt_file_text(kText, StorageEncryptionVersion::XPUB_PASSWORD, key);
  EXPECT_EQ(WalletStorage::decrypt_file_text(raw, StorageEncryptionVersion::XPUB_PASSWORD, key), kText);
  // The magic must match the version.
  EXPECT_EQ(error_text([&] { WalletStorage::decrypt_file_text(raw, StorageEncryptionVersion::USER_PASSWORD, key); }),
            "invalid ciphertext: invalid magic bytes");
  // Characters outside the alphabet are skipped, as detection skips them.
  std::string noisy;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    noisy.push_back(raw[i]);
    // The first insertion comes right after character 0, so the noise falls inside the encoded
    // magic as well as in the body. Detection and decryption must skip the same characters, or a
    // file recognised as encrypted could not be opened.
    if (i % 7 == 0) noisy += "*\r\n";
  }
  EXPECT_EQ(WalletStorage::detect_encryption_version(noisy), StorageEncryptionVersion::XPUB_PASSWORD);
  EXPECT_EQ(WalletStorage::decrypt_file_text(noisy, StorageEncryptionVersion::XPUB_PASSWORD, key), kText);
  // PLAINTEXT has no envelope and no magic, so asking for one is a mistake in the calling code and
  // is reported as a logic_error.
  EXPECT_THROW(WalletStorage::encrypt_file_text(kText, StorageEncryptionVersion::PLAINTEXT, key), std::logic_error);
  // Non-ASCII text survives.
  const std::string euro = "{\"label\": \"\xE2\x82\xAC\"}";
  EXPECT_EQ(WalletStorage::decrypt_file_text(
                WalletStorage::encrypt_file_text(euro, StorageEncryptionVersion::USER_PASSWORD, key),
                StorageEncryptionVersion::USER_PASSWORD, key),
            euro);
}

// ---------------------------------------------------------------------------
// Writing.

TEST(WalletStorageWrite, ModeTable) {
  struct Case {
    const char* name;
    std::optional<unsigned> existing_mode;
    unsigned expected;
  };
  // The 0400 case matters most: for an ordinary user, a save that opened the old file for writing
  // would fail. Replacing the file needs rights on the directory only, and the old mode is carried
  // over to the new file.
  const std::vector<Case> cases = {
      {"new file", std::nullopt, 0600},
      {"kept 0640", 0640u, 0640},
      {"kept 0644", 0644u, 0644},
      {"kept 0400", 0400u, 0400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "w";
    if (c.existing_mode) {
      write_file(path, "old");
      ::chmod(path.c_str(), *c.existing_mode);
    }
    // With this umask, a file created with mode 0644 comes out as 0600. The kept modes can
    // therefore appear only if the save sets them explicitly after creating the file.
    const mode_t old_umask = ::umask(0077);
    WalletStorage s(path.string());
    s.write(kText);
    ::umask(old_umask);
    EXPECT_EQ(file_mode(path), c.expected);
    EXPECT_EQ(read_file(path), kText);
    EXPECT_TRUE(s.file_exists());
    // Only the wallet file is left in the directory.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

TEST(WalletStorageWrite, FileThatAppearedIsNotReplaced) {
  TempDir dir;
  const auto path = dir / "w";
  // The order is the point: the storage records that no file exists, and only then does one turn
  // up. write must notice this and refuse, since the other content was never read and would be
  // lost.
  WalletStorage s(path.string());
  write_file(path, "another program's file");
  EXPECT_EQ(error_text<StorageWriteConflict>([&] { s.write(kText); }),
            "a file appeared at " + path.string() + " after the storage was opened; not replacing it");
  EXPECT_EQ(read_file(path), "another program's file");
  EXPECT_FALSE(s.file_exists());
}

TEST(WalletStorageOpen, TakeTextReleasesIt) {
  TempDir dir;
  write_file(dir / "w", kText);
  WalletStorage s((dir / "w").string());
  // Taking the text empties the storage, so it works once, and a later write(read()) would save an
  // empty document. From here on the caller holds the only copy.
  EXPECT_EQ(s.take_text(), kText);
  EXPECT_EQ(s.read(), "");
  {
    WalletStorage e((dir / "e").string());
    e.set_password("pw", StorageEncryptionVersion::USER_PASSWORD);
    e.write(kText);
  }
  WalletStorage e((dir / "e").string());
  e.decrypt("pw");
  EXPECT_EQ(e.take_text(), kText);
  EXPECT_EQ(e.read(), "");
  EXPECT_NO_THROW(e.check_password("pw"));  // the key is kept, the text is not needed
}

TEST(WalletStorageWrite, AfterTheFirstWriteTheFileIsReplaced) {
  TempDir dir;
  const auto path = dir / "w";
  WalletStorage s(path.string());
  // The first write claims the name, and afterwards the storage treats the file as its own.
  // Without that change of state the second write would be refused like the conflict tested above.
  s.write("one");
  s.write("two");
  EXPECT_EQ(read_file(path), "two");
}

// The file-size limit makes writes fail for any user, root included.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit drops, because its default action ends the process; once
  // ignored, the failing write returns an error instead. Both settings apply to the whole process,
  // so an object of this class should live only as long as the write it disturbs.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    // Only the soft limit is lowered. The hard limit keeps its old value, which lets the
    // destructor raise the soft one again without special rights.
    r.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  // Undoes the steps in reverse: the limit goes back up before the signal regains its old
  // handling, so no write in between can kill the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit old_{};
  sighandler_t previous_;
};

TEST(WalletStorageWrite, FailedWriteLeavesTheOldFile) {
  // 65536 bytes are far beyond the limit of 1024 set below, so the write breaks off with part of
  // the data already out. That is harder to clean up after than a write that fails at its start.
  const std::string big(1 << 16, 'x');
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing file" : "new file");
    TempDir dir;
    const auto path = dir / "w";
    if (existing) write_file(path, "old content");
    WalletStorage s(path.string());
    {
      FileSizeLimit limit(1024);
      std::string text = error_text<StorageReadWriteError>([&] { s.write(big); });
      EXPECT_EQ(text.rfind("Cannot write: File too large: ", 0), 0u) << text;
    }
    // A failed save must leave this flag as it was. If a new file were now counted as existing, or
    // an existing one as new, the later write at the end of the loop would take the wrong course.
    EXPECT_EQ(s.file_exists(), existing);
    if (existing) {
      EXPECT_EQ(read_file(path), "old content");
    } else {
      EXPECT_FALSE(fs::exists(path));  // the claimed name is given back
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, existing ? 1u : 0u);
    // And a later write works.
    s.write(kText);
    EXPECT_EQ(read_file(path), kText);
  }
}

}  // namespace
}  // namespace vantorel
