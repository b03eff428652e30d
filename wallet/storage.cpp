// The wallet file on disk.
#include "wallet/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/ecc.h"
#include "core/simple_config.h"
#include "core/threads.h"
#include "core/json.h"
#include "core/util.h"
#include "wallet/json_db.h"

namespace vantorel {

namespace {

// Part of the key derivation: with another count the same password gives another key, and existing
// encrypted files no longer open.
constexpr std::uint32_t kPasswordIterations = 1024;
constexpr std::size_t kDeflateChunk = 1 << 16;
constexpr std::size_t kInflateChunk = 1 << 20;

constexpr std::string_view kJournalMagic = "VLTCJRN1";
// The journal starts with the 8-byte magic and the 32-byte SHA-256 of the wallet file it extends.
constexpr std::size_t kJournalHeaderSize = 8 + 32;
// Each record starts with its payload length and its checksum, both 32-bit little-endian.
constexpr std::size_t kRecordHeaderSize = 8;

// The raw 32 digest bytes, not hex, as they stand in the journal header.
std::string hash_text(std::string_view bytes) {
  const Bytes digest = sha256(bytes);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Written byte by byte so that the file does not depend on the machine's byte order: 0x01020304
// becomes 04 03 02 01.
void put_le32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_le32(const char* in) {
  std::uint32_t v = 0;
  // The step through unsigned char is needed where char is signed: a byte FF would otherwise widen
  // to FFFFFFFF and overwrite the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// The CRC covers the four length bytes as well as the payload, so a damaged length is noticed even
// when the bytes it spans look plausible.
std::uint32_t record_checksum(const char* length_bytes, std::string_view payload) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(length_bytes), 4);
  // Payloads are far below 4 GiB (a record is one save's changes).
  crc = crc32(crc, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
  return static_cast<std::uint32_t>(crc);
}

// Syncing a new file does not by itself make its directory entry durable; syncing the directory
// does. This is best effort: the caller's data is already on disk, so a failure is not reported.
void sync_directory_of(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string_view magic_of(StorageEncryptionVersion version) {
  switch (version) {
    case StorageEncryptionVersion::USER_PASSWORD: return "BIE1";
    case StorageEncryptionVersion::XPUB_PASSWORD: return "BIE2";
    case StorageEncryptionVersion::PLAINTEXT: break;
  }
  throw std::logic_error("a plaintext storage has no encryption magic");
}

// -1 outside the alphabet, -2 for the padding character.
constexpr std::array<signed char, 256> kBase64Values = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  t[static_cast<unsigned char>('=')] = -2;
  return t;
}();

int base64_value(unsigned char c) { return kBase64Values[c]; }

// Lenient base64: characters outside the alphabet are skipped, a complete
// padding ends the data, and a last group of one, two or three characters
// without padding is an error.  Decodes at most `limit` bytes into `out`
// (all of them when `limit` is npos) but always checks the whole text.
bool lenient_base64_decode(std::string_view text, Bytes& out, std::size_t limit = std::string::npos) {
  // quad_pos counts the characters taken in the current group of four, and `left` holds the bits
  // of the last one that have not been put out yet.
  int quad_pos = 0;
  int pads = 0;
  std::uint32_t left = 0;
  auto emit = [&](std::uint8_t b) {
    if (out.size() < limit) out.push_back(b);
  };
  for (char ch : text) {
    const int v = base64_value(static_cast<unsigned char>(ch));
    if (v == -2) {
      // Padding counts only after two characters of a group: "QQ==" ends at 2 + 2 and "QUI=" at 3
      // + 1. An earlier '=' is skipped, and a later alphabet character resets the count.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return true;
      continue;
    }
    if (v < 0) continue;
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = static_cast<std::uint32_t>(v);
        quad_pos = 1;
        break;
      case 1:
        // Traced for "QklF" (16, 36, 37, 5): 16 << 2 | 36 >> 4 is 66, 'B', leaving 4; 4 << 4 | 37
        // >> 2 is 73, 'I', leaving 1; 1 << 6 | 5 is 69, 'E'.
        emit(static_cast<std::uint8_t>((left << 2) | (static_cast<std::uint32_t>(v) >> 4)));
        left = static_cast<std::uint32_t>(v) & 0x0F;
        quad_pos = 2;
        break;
      case 2:
        emit(static_cast<std::uint8_t>((left << 4) | (static_cast<std::uint32_t>(v) >> 2)));
        left = static_cast<std::uint32_t>(v) & 0x03;
        quad_pos = 3;
        break;
      default:
        emit(static_cast<std::uint8_t>((left << 6) | static_cast<std::uint32_t>(v)));
        quad_pos = 0;
        break;
    }
  }
  // True for an empty text too, since no group was begun.
  return quad_pos == 0;
}

// Whether the text holds only the base64 alphabet, padding and blanks (the
// form the envelope decoder takes as it is).
bool is_clean_base64(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Only -1 marks a foreign character; padding is -2 and passes.
    if (base64_value(c) != -1 || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
        c == '\f')
      continue;
    return false;
  }
  return true;
}

Bytes zlib_compress(std::string_view text) {
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("zlib: deflateInit failed");
  Bytes out;
  // Reserved at the bound once; only what is written becomes resident.
  out.reserve(deflateBound(&zs, static_cast<uLong>(std::min<std::size_t>(text.size(), 1ul << 40))));
  std::array<std::uint8_t, kDeflateChunk> buffer;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  std::size_t remaining = text.size();
  int flush = Z_NO_FLUSH;
  int rc = Z_OK;
  do {
    if (zs.avail_in == 0 && remaining > 0) {
      // avail_in is narrower than size_t on 64-bit systems, so the input is handed over in pieces
      // of at most 1 GiB. deflate advances next_in itself, and the pieces follow each other in
      // memory.
      const auto take = static_cast<uInt>(std::min<std::size_t>(remaining, 1u << 30));
      zs.avail_in = take;
      remaining -= take;
    }
    // Z_FINISH is set once the last piece has been handed over and stays set on later rounds, as
    // zlib requires until it reports Z_STREAM_END. An empty text starts with it at once.
    flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_out = buffer.data();
    zs.avail_out = static_cast<uInt>(buffer.size());
    rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) {
      // z_stream has no destructor, so its state must be released by hand before throwing.
      deflateEnd(&zs);
      throw std::runtime_error("zlib: deflate failed");
    }
    out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - zs.avail_out));
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  return out;
}

// Z_BUF_ERROR gets its own wording because zlib sets no message for input that simply ends early.
[[noreturn]] void throw_inflate_error(int rc, const z_stream& zs) {
  std::string reason;
  if (rc == Z_BUF_ERROR) {
    reason = "incomplete or truncated stream";
  } else if (zs.msg != nullptr) {
    reason = zs.msg;
  } else {
    reason = "invalid input data";
  }
  throw WalletFileException(fmt::format("Error {} while decompressing data: {}", rc, reason));
}

// Inflates a zlib stream; bytes after its end are ignored.  The output
// goes straight into one text whose capacity is reserved generously up
// front (pages that are never written cost no memory), so that a large
// document is neither copied nor held twice.
std::string zlib_decompress(ByteSpan data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("zlib: inflateInit failed");
  std::string out;
  out.reserve(std::min<std::size_t>(data.size(), std::size_t{1} << 40) * 8 + kInflateChunk);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  while (true) {
    const std::size_t used = out.size();
    // Each round adds 1 MiB of room, inflates into it and cuts off what was not filled: with
    // 1048000 of 1048576 bytes still free, 576 are kept. The reservation above normally keeps the
    // text from moving as it grows.
    out.append(kInflateChunk, '\0');
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(kInflateChunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.erase(used + (kInflateChunk - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    // A full output chunk gives Z_OK and another round. Once the input is used up with no progress
    // possible, inflate returns Z_BUF_ERROR, so a truncated stream cannot loop forever.
    if (rc != Z_OK) {
      // Z_BUF_ERROR: the input ended before the stream did.
      inflateEnd(&zs);
      throw_inflate_error(rc, zs);
    }
  }
  inflateEnd(&zs);
  return out;
}

// "'utf-8' codec can't decode byte 0xff in position 3: invalid utf-8 data".
std::string utf8_error_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && utf8_decode(text, pos)) {
  }
  return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid utf-8 data",
                     pos < text.size() ? static_cast<unsigned char>(text[pos]) : 0, pos);
}

// Takes the error code as an argument because calls made before throwing, such as close, may
// change errno.
[[noreturn]] void throw_storage_error(int code, const std::string& what, const std::string& path) {
  throw StorageReadWriteError(fmt::format("{}: {}: {}", what, std::strerror(code), path), code);
}

std::string read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_storage_error(errno, "Cannot read file", path);
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  // Read straight into the text; a file that grows meanwhile is read on.
  std::string out;
  // The spare byte lets the end of the file be seen without growing the buffer: a 1000-byte file
  // fills 1000 of 1001 bytes, and the next read returns 0. It also gives a start when the size is
  // unknown or 0.
  out.resize(expected + 1);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2 + (1 << 16));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw_storage_error(e, "Cannot read file", path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The buffer's size was only room for reading; the text ends at the bytes really read.
  out.resize(used);
  return out;
}

}  // namespace

std::string get_derivation_used_for_hw_device_encryption() { return "m/5652814'/1112098098'"; }

// Recognises the files that accompany a wallet, so that they are not taken for wallets: temporary
// files by name alone, journals by name and content.
bool is_wallet_side_file(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  for (std::string_view marker : {std::string_view(".tmp."), std::string_view(".tmptest.")}) {
    const std::size_t at = name.rfind(marker);
    // Something must stand before the marker and digits after it: "w.tmp.123" matches, ".tmp.123"
    // and "w.tmp." do not.
    if (at == std::string::npos || at == 0 || at + marker.size() == name.size()) continue;
    if (std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at + marker.size()), name.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  constexpr std::string_view suffix = ".journal";
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  // The magic is checked because a wallet may itself be named with this suffix. O_NONBLOCK keeps
  // the open from waiting when the name belongs to a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[8];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == static_cast<ssize_t>(kJournalMagic.size()) && std::string_view(head, 8) == kJournalMagic;
}

// The order matters: the file's kind is checked before it is read, and its version and hash are
// set before read_journal(), which needs both. An encrypted wallet stays in raw_ until decrypt()
// is called; a missing file is no error, and write() creates it later.
WalletStorage::WalletStorage(const std::string& path) : Logger("storage.WalletStorage") {
  path_ = standardize_path(path);
  struct stat st {};
  file_exists_ = !path_.empty() && ::stat(path_.c_str(), &st) == 0;
  logger().info("wallet path " + path_);
  // Only a regular file is opened: opening or reading a FIFO or a device
  // may block or never end.
  if (file_exists_ && S_ISDIR(st.st_mode)) throw_storage_error(EISDIR, "Cannot read file", path_);
  if (file_exists_ && !S_ISREG(st.st_mode)) {
    throw StorageReadWriteError(fmt::format("Cannot read file: not a regular file: {}", path_), 0);
  }
  try {
    test_read_write_permissions(path_);
  } catch (const FileSystemError& e) {
    throw StorageReadWriteError(e.what(), e.code());
  }
  if (file_exists_) {
    raw_ = read_whole_file(path_);
    if (!is_valid_utf8(raw_)) throw WalletFileException(utf8_error_text(raw_));
    version_ = detect_encryption_version(raw_);
    opened_encrypted_ = version_ != StorageEncryptionVersion::PLAINTEXT;
    // Taken over the bytes as they are on disk, encrypted or not, since that is what a journal
    // header names.
    doc_hash_ = hash_text(raw_);
    doc_size_ = raw_.size();
  }
  read_journal();
}

std::string WalletStorage::journal_path_of(const std::string& wallet_path) { return wallet_path + ".journal"; }

// Loads the records that belong to the present wallet file and stops at the first one that is
// incomplete or fails its checksum. Everything before that point is kept, since each record builds
// on the ones before it.
void WalletStorage::read_journal() {
  const std::string jpath = journal_path();
  struct stat st {};
  // An empty wallet path leaves just the 8-character suffix, which is not a journal of anything.
  // lstat does not follow a symbolic link, so a link fails the regular-file test below.
  if (jpath.size() <= 8 || ::lstat(jpath.c_str(), &st) != 0) return;
  // Only a regular file is a journal; anything else there is left alone.
  if (!S_ISREG(st.st_mode)) {
    logger().warning("not a journal (not a regular file): " + jpath);
    return;
  }
  if (!file_exists_) {
    logger().warning("removing a journal without its wallet file: " + jpath);
    ::unlink(jpath.c_str());
    return;
  }
  std::string bytes = read_whole_file(jpath);
  // The hash keeps changes from being applied twice. If a run stops after write() has replaced the
  // wallet file but before the journal is removed, the old journal names the former hash and is
  // discarded here.
  if (bytes.size() < kJournalHeaderSize || bytes.compare(0, kJournalMagic.size(), kJournalMagic) != 0 ||
      bytes.compare(kJournalMagic.size(), 32, doc_hash_) != 0) {
    logger().warning("removing a stale journal that belongs to another state of the wallet file: " + jpath);
    ::unlink(jpath.c_str());
    return;
  }
  journal_exists_ = true;
  journal_file_size_ = bytes.size();
  std::size_t pos = kJournalHeaderSize;
  while (bytes.size() - pos >= kRecordHeaderSize) {
    const std::uint32_t length = get_le32(bytes.data() + pos);
    const std::uint32_t checksum = get_le32(bytes.data() + pos + 4);
    // The loop condition guarantees 8 bytes at pos, so the subtraction cannot wrap, and the length
    // is checked before it is used. append_journal() never writes an empty payload, so 0 is
    // damage.
    if (length == 0 || length > bytes.size() - pos - kRecordHeaderSize) break;
    const std::string_view payload(bytes.data() + pos + kRecordHeaderSize, length);
    if (record_checksum(bytes.data() + pos, payload) != checksum) break;
    journal_offsets_.push_back(pos);
    journal_payloads_.emplace_back(payload);
    // A first record with a 100-byte payload starts at 40, and the next one at 40 + 8 + 100 = 148.
    pos += kRecordHeaderSize + length;
  }
  journal_size_ = pos;
  // Passing the number of good records cuts none of them; the call only records the warning for
  // the tail.
  if (pos < bytes.size()) drop_journal_from(journal_payloads_.size(), bytes.size());
  // Payloads of a plaintext wallet are already texts. Those of an encrypted one wait for
  // decrypt(), which has the key.
  if (!opened_encrypted_) {
    journal_texts_ = std::move(journal_payloads_);
    journal_payloads_.clear();
  }
}

// Forgets the records from `index` on and sets the warning. The file itself is not shortened here:
// journal_size_ becomes the end of the good part, and the next append_journal() truncates to it.
void WalletStorage::drop_journal_from(std::size_t index, std::size_t file_size) {
  if (index < journal_offsets_.size()) {
    // With records at 40, 148 and 300, an index of 1 sets the end to 148 and keeps the first
    // record.
    journal_size_ = journal_offsets_[index];
    journal_offsets_.resize(index);
    journal_payloads_.resize(std::min(journal_payloads_.size(), index));
  }
  const std::size_t dropped = file_size - journal_size_;
  journal_warning_ = fmt::format(
      "The last save of this wallet was cut off before it was complete: {} bytes of changes that never "
      "reached the disk whole were dropped. The wallet opens as it was at the save before.",
      dropped);
  logger().warning(fmt::format("journal {}: dropped {} bytes after offset {} (a record cut mid-write)",
                               journal_path(), dropped, journal_size_));
}

void WalletStorage::remove_journal_file() {
  const std::string jpath = journal_path();
  struct stat st {};
  if (::lstat(jpath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::unlink(jpath.c_str()) != 0)
      logger().warning(fmt::format("cannot remove {}: {}", jpath, std::strerror(errno)));
  }
  // The state is reset even if the unlink failed. The next append then counts as a new journal,
  // cuts any leftover file to 0 and writes a fresh header.
  journal_exists_ = false;
  journal_size_ = 0;
  journal_file_size_ = 0;
  journal_offsets_.clear();
  journal_payloads_.clear();
}

// An append needs a file on disk with a known hash, an unchanged password and, when encrypted, the
// public key. Once the journal is longer than the document itself, a full write is due, which
// bounds both the disk space and the replay at opening.
bool WalletStorage::can_append_journal() const {
  return file_exists_ && doc_hash_.size() == 32 && !needs_fold_ && is_past_initial_decryption() &&
         journal_size_ <= doc_size_;
}

// Adds one record and returns only when it is synced. Callers must ask can_append_journal() first,
// as a refusal here is a logic error.
void WalletStorage::append_journal(std::string_view record) {
  if (!can_append_journal()) throw std::logic_error("the wallet file cannot take a journal record now");
  ScopedProfiler timer("WalletStorage.append_journal");
  // Each record is encrypted on its own, so decrypt() can open the earlier ones even when a later
  // one is damaged.
  std::string payload = pubkey_ ? encrypt_file_text(record, version_, ECPubkey(bfh(*pubkey_))) : std::string(record);
  if (payload.empty() || payload.size() > 0xFFFFFFF0u) throw std::logic_error("journal record of unusable size");

  std::string frame;
  const bool create = !journal_exists_;
  frame.reserve((create ? kJournalHeaderSize : 0) + kRecordHeaderSize + payload.size());
  // The header goes out in the same frame as the first record, so a new journal needs a single
  // sync.
  if (create) {
    frame += kJournalMagic;
    frame += doc_hash_;
  }
  char head[kRecordHeaderSize];
  put_le32(head, static_cast<std::uint32_t>(payload.size()));
  // The length must already be in `head`, because the checksum covers it.
  put_le32(head + 4, record_checksum(head, payload));
  frame.append(head, kRecordHeaderSize);
  frame += payload;

  const std::string jpath = journal_path();
  // No O_TRUNC, since the earlier records must survive. O_NOFOLLOW refuses a symbolic link placed
  // under the journal's name.
  int fd = ::open(jpath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_storage_error(errno, "Cannot write file", jpath);
  const std::size_t start = create ? 0 : journal_size_;
  auto fail = [&](const char* what) {
    const int e = errno;
    ::close(fd);
    throw_storage_error(e, what, jpath);
  };
  // A tail left by a failed append (or a dropped damaged record) goes
  // first, so that the new record follows the durable part directly.
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("Cannot access file");
  if (static_cast<std::size_t>(st.st_size) != start && ::ftruncate(fd, static_cast<off_t>(start)) != 0)
    fail("Cannot write file");
  std::size_t done = 0;
  // pwrite may write less than asked, or be interrupted by a signal, so the loop goes on from the
  // bytes already done.
  while (done < frame.size()) {
    const ssize_t n = ::pwrite(fd, frame.data() + done, frame.size() - done, static_cast<off_t>(start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write file");
    }
    done += static_cast<std::size_t>(n);
  }
  // The in-memory state below changes only after this sync succeeds. After a failure journal_size_
  // still marks the old end, and the next append cuts off whatever was written past it.
  if (::fdatasync(fd) != 0) fail("Cannot write file");
  ::close(fd);
  if (create) sync_directory_of(jpath);
  journal_exists_ = true;
  journal_size_ = start + frame.size();
  journal_file_size_ = journal_size_;
}

// Hands the records to the caller and leaves none behind, so read() and take_text() will not
// replay them as well.
std::vector<std::string> WalletStorage::take_journal() {
  std::vector<std::string> out;
  out.swap(journal_texts_);
  return out;
}

WalletStorage::~WalletStorage() = default;

std::string WalletStorage::basename() const { return std::filesystem::path(path_).filename().string(); }

// Merges the waiting records into the text on first use. The records are swapped out before
// anything is parsed, so they are replayed at most once, even when parsing or replay throws.
void WalletStorage::apply_pending_journal() const {
  if (journal_texts_.empty()) return;
  std::vector<std::string> records;
  records.swap(journal_texts_);
  // The merged text replaces the one in memory only. doc_hash_ and doc_size_ still describe the
  // file on disk, which the journal there extends.
  std::string& text = opened_encrypted_ ? decrypted_ : raw_;
  json doc = json_decode(text);
  if (!doc.is_object() || doc.empty()) {
    logger().warning("the journal cannot be replayed: the wallet file is not a JSON map");
    return;
  }
  replay_journal(doc, records);
  JsonWriteOptions options;
  options.indent = 4;
  options.sort_keys = true;
  options.ensure_ascii = true;
  options.decimals_as_text = true;
  text = json_dumps(doc, options);
}

// opened_encrypted_ tells which member got the text at opening. set_password() leaves it alone, so
// the text is still found after encryption is turned on or off.
const std::string& WalletStorage::read() const {
  apply_pending_journal();
  return opened_encrypted_ ? decrypted_ : raw_;
}

// Moves the text out instead of copying it; a later read() finds it empty.
std::string WalletStorage::take_text() {
  apply_pending_journal();
  std::string out;
  out.swap(opened_encrypted_ ? decrypted_ : raw_);
  return out;
}

bool WalletStorage::is_past_initial_decryption() const { return !is_encrypted() || pubkey_.has_value(); }

StorageEncryptionVersion WalletStorage::detect_encryption_version(std::string_view raw) {
  // The first four bytes decide; only a text that announces an envelope
  // needs the check of the whole text (a plain document never does).
  Bytes head;
  // 64 characters decode to up to 48 bytes, so the four needed are normally found without going
  // through a large document.
  lenient_base64_decode(raw.substr(0, std::min<std::size_t>(raw.size(), 64)), head, 4);
  const std::string_view magic(reinterpret_cast<const char*>(head.data()), head.size());
  StorageEncryptionVersion version = StorageEncryptionVersion::PLAINTEXT;
  if (magic == "BIE1") version = StorageEncryptionVersion::USER_PASSWORD;
  if (magic == "BIE2") version = StorageEncryptionVersion::XPUB_PASSWORD;
  if (version == StorageEncryptionVersion::PLAINTEXT) {
    // The magic may come later when the start holds foreign characters.
    if (head.size() == 4) return version;
    // Fewer than four bytes came out of the start, so the search begins again over the whole text.
    head.clear();
    lenient_base64_decode(raw, head, 4);
    const std::string_view later(reinterpret_cast<const char*>(head.data()), head.size());
    if (later == "BIE1") version = StorageEncryptionVersion::USER_PASSWORD;
    if (later == "BIE2") version = StorageEncryptionVersion::XPUB_PASSWORD;
    if (version == StorageEncryptionVersion::PLAINTEXT) return version;
  }
  Bytes none;
  // A limit of 0 stores nothing and only checks that the text is complete base64. A document that
  // merely starts like an envelope counts as plaintext.
  if (!lenient_base64_decode(raw, none, 0)) return StorageEncryptionVersion::PLAINTEXT;
  return version;
}

// Derives the key from the password with PBKDF2. The same password gives the same key, which is
// why check_password() can compare public keys instead of storing the password.
ECPrivkey WalletStorage::get_eckey_from_password(std::string_view password) {
  const ByteSpan pw(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  Bytes secret = pbkdf2_hmac("sha512", pw, ByteSpan(), kPasswordIterations, 64);
  ECPrivkey key = ECPrivkey::from_arbitrary_size_secret(secret);
  std::fill(secret.begin(), secret.end(), 0);
  return key;
}

// Undoes encrypt_file_text() in reverse order: decrypt, inflate, then check that the result is
// UTF-8. Used for the wallet file and for each journal record; any failing step throws.
std::string WalletStorage::decrypt_file_text(std::string_view raw, StorageEncryptionVersion version,
                                             const ECPrivkey& key) {
  const std::string_view magic = magic_of(version);
  Bytes compressed;
  if (is_clean_base64(raw)) {
    compressed = key.decrypt_message(raw, magic);
  } else {
    Bytes envelope;
    // Foreign characters are dropped by decoding leniently and encoding again, so the decryption
    // gets clean base64.
    lenient_base64_decode(raw, envelope);
    compressed = key.decrypt_message(base64_encode(envelope), magic);
  }
  std::string text = zlib_decompress(compressed);
  if (!is_valid_utf8(text)) throw WalletFileException(utf8_error_text(text));
  return text;
}

// Compression comes first because encrypted bytes no longer shrink. Only the public key is needed,
// so saving does not require the password.
std::string WalletStorage::encrypt_file_text(std::string_view text, StorageEncryptionVersion version,
                                             const ECPubkey& pubkey) {
  const std::string_view magic = magic_of(version);
  const Bytes compressed = zlib_compress(text);
  return pubkey.encrypt_message(compressed, magic);
}

// Opens the wallet text first and its journal records after it; does nothing when that is already
// done.
void WalletStorage::decrypt(std::string_view password) {
  if (is_past_initial_decryption()) return;
  const ECPrivkey key = get_eckey_from_password(password);
  std::string text;
  // Throws on a failed decryption before any member has changed, so the call can be repeated with
  // another password.
  if (!raw_.empty()) text = decrypt_file_text(raw_, version_, key);
  pubkey_ = key.get_public_key_hex();
  decrypted_ = std::move(text);
  // The envelope is not needed any more: writing encrypts afresh.
  std::string().swap(raw_);
  // The journal's records, with the same key.  One that does not decrypt
  // was damaged: it and the rest are dropped.
  for (std::size_t i = 0; i < journal_payloads_.size(); ++i) {
    try {
      journal_texts_.push_back(decrypt_file_text(journal_payloads_[i], version_, key));
    } catch (const std::exception&) {
      // The records from i on are given up, while those already decrypted stay in journal_texts_
      // and are replayed.
      drop_journal_from(i, journal_file_size_);
      break;
    }
  }
  journal_payloads_.clear();
}

std::string WalletStorage::encrypt_before_writing(std::string_view text) const {
  if (!pubkey_) return std::string(text);
  return encrypt_file_text(text, version_, ECPubkey(bfh(*pubkey_)));
}

// An unencrypted storage accepts any password here. On a storage still locked, decrypt() runs
// first and may throw its own error; the comparison below covers one that is already open.
void WalletStorage::check_password(std::string_view password) {
  if (!is_encrypted()) return;
  if (!is_past_initial_decryption()) decrypt(password);
  if (!pubkey_ || *pubkey_ != get_eckey_from_password(password).get_public_key_hex()) throw InvalidPassword();
}

void WalletStorage::set_password(std::string_view password, std::optional<StorageEncryptionVersion> enc_version) {
  if (!is_past_initial_decryption())
    throw VantorelError("storage needs to be decrypted before changing password");
  // Without an explicit version the present one is kept. A plaintext storage therefore stays
  // plaintext even with a password, unless a version is named; an empty password turns encryption
  // off.
  const StorageEncryptionVersion version = enc_version.value_or(version_);
  if (!password.empty() && version != StorageEncryptionVersion::PLAINTEXT) {
    pubkey_ = get_eckey_from_password(password).get_public_key_hex();
    version_ = version;
  } else {
    pubkey_.reset();
    version_ = StorageEncryptionVersion::PLAINTEXT;
  }
  // The journal's records are encrypted for the old form: the next save
  // writes the whole file.
  needs_fold_ = true;
}

// Replaces the whole wallet file and retires the journal. The file is written before the hash is
// updated and the journal removed, so a failed write leaves the old state and its journal in
// force.
void WalletStorage::write(std::string_view data) {
  ScopedProfiler timer("WalletStorage.write");
  // A plaintext file is the text itself: no copy of a large document.
  std::string encrypted;
  if (pubkey_) encrypted = encrypt_before_writing(data);
  const std::string_view text = pubkey_ ? std::string_view(encrypted) : data;

  unsigned mode = 0600;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    // An existing file keeps its permission bits, set-id and sticky bits included; a new one gets
    // 0600.
    mode = static_cast<unsigned>(st.st_mode & 07777);
  } else if (errno != ENOENT) {
    throw_storage_error(errno, "Cannot access file", path_);
  }

  // Opened for a missing file: claim the name exclusively, so that a file
  // that appeared since is never replaced.  The claim is an empty file of
  // mode 0600 that the rename below replaces.
  bool claimed = false;
  struct stat claim {};
  if (!file_exists_) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST)
        throw StorageWriteConflict("a file appeared at " + path_ + " after the storage was opened; not replacing it");
      throw_storage_error(errno, "Cannot create file", path_);
    }
    ::fstat(fd, &claim);
    ::close(fd);
    claimed = true;
  }
  try {
    atomic_write_file(path_, text, mode);
  } catch (const FileSystemError& e) {
    if (claimed) {
      struct stat now {};
      // The claim is removed only if the name still leads to the same inode and it is still empty;
      // a file that has taken its place since is kept.
      if (::lstat(path_.c_str(), &now) == 0 && now.st_ino == claim.st_ino && now.st_dev == claim.st_dev &&
          now.st_size == 0)
        ::unlink(path_.c_str());
    }
    throw StorageReadWriteError(e.what(), e.code());
  }
  file_exists_ = true;
  // Hashes the text as written, encrypted when a key is set, so that the next journal header
  // matches the bytes the constructor will read.
  doc_hash_ = hash_text(text);
  doc_size_ = text.size();
  needs_fold_ = false;
  // The journal is folded into the file just written.
  remove_journal_file();
  logger().info("saved " + path_);
}

}  // namespace vantorel
