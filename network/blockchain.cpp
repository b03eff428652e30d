/*
 * Keeps block headers in one file per chain, checks new ones and decides which branch leads.
 * read_blockchains rebuilds the registry from disk; after that connect_chunk verifies and saves
 * runs of headers, while fork starts a side chain and save_header extends one by a header. Saving
 * ends in swap_with_parent, which exchanges a fork with its parent once the fork has more work,
 * through a journal that survives a crash. A chain's own lock guards its file and size, and
 * blockchains_lock guards the registry and the forkpoint, parent and hashes of the chains. Where
 * both are held, the chain lock is taken first.
 */
#include "network/blockchain.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/json.h"
#include "core/simple_config.h"
#include "core/threads.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

NamedLogger& module_logger() { return get_logger("blockchain"); }

// ---- Process-wide chain-work cache.
std::mutex chainwork_mutex;
// Total work up to a header, keyed by that header's hash, so chains that share history share the
// entries. The seed gives the null hash, which stands for the height before genesis, a total of 0;
// walk_chainwork relies on it to end its search. This cache and the next one share
// chainwork_mutex.
std::map<std::string, Target>& chainwork_cache() {
  static std::map<std::string, Target> cache{{NULL_HASH_HEX, Target(0)}};
  return cache;
}

// The same from the headers' own bits, for the test networks (where the
// chunk targets are not checked, so get_chainwork counts heights).
std::map<std::string, Target>& real_chainwork_cache() {
  static std::map<std::string, Target> cache{{NULL_HASH_HEX, Target(0)}};
  return cache;
}

std::optional<Target> cached_in(std::map<std::string, Target>& cache, const std::string& hash) {
  std::lock_guard guard(chainwork_mutex);
  auto it = cache.find(hash);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

// Lookup and store lock separately, so two threads may work out the same total at once. That is
// harmless, as the hash fixes the whole history below it and both store the same number.
void store_in(std::map<std::string, Target>& cache, const std::string& hash, const Target& work) {
  std::lock_guard guard(chainwork_mutex);
  cache[hash] = work;
}

// ---- Chain rules.
// The rules in force and the network they were made for: a change of the
// active network (tests switch) brings that network's own rules.
std::mutex rules_mutex;
std::shared_ptr<const ChainRules> current_rules;
// The address of the network object serves as its identity: chain_rules compares it with the
// current one to notice a switch, so both variables must change together under rules_mutex.
const AbstractNet* rules_net = nullptr;

bool is_hex_digits(const std::string& text, std::size_t length) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// 32 bytes in internal order from display-order hex.
void put_hash(std::uint8_t* out, const std::optional<std::string>& hex, const char* field) {
  // An absent hash is written as the null hash, which is how a header without a predecessor is
  // stored. A text that is not exactly 64 hex digits raises ValueError before anything is written.
  const std::string& text = hex ? *hex : NULL_HASH_HEX;
  if (!is_hex_digits(text, 64)) throw ValueError(std::string(field) + " must be 64 hexadecimal digits");
  Bytes raw = bfh(text);
  std::reverse_copy(raw.begin(), raw.end(), out);
}

std::string reversed_hex(const std::uint8_t* data, std::size_t n) {
  Bytes copy(data, data + n);
  std::reverse(copy.begin(), copy.end());
  return bh2u(copy);
}

void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Shortens hashes for file names and for get_name. An all-zero text becomes empty; pad_hash undoes
// the stripping for a 64-digit hash, so "ab" comes back as 62 zeros followed by "ab".
std::string lstrip_zeros(const std::string& text) {
  std::size_t i = text.find_first_not_of('0');
  return i == std::string::npos ? std::string() : text.substr(i);
}

std::string pad_hash(const std::string& text) {
  return text.size() >= 64 ? text : std::string(64 - text.size(), '0') + text;
}

// Rounds towards minus infinity, where C++ division rounds towards zero. floor_div(-1, 10) first
// gets quotient 0 with remainder -1, then steps down to -1, so height -1 falls in chunk -1 and not
// in chunk 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string target_text(const Target& t) { return t.str(); }

// A record of zeros means that no header has been stored there: the checkpointed part of the main
// file is pre-sized with zeros, and read_raw_headers fills gaps the same way.
bool is_zero_record(ByteSpan data) {
  return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
}

FileSystemError file_not_found(const std::string& text) { return FileSystemError(ENOENT, text); }

std::string headers_dir_of(const SimpleConfig& config) { return get_headers_dir(config); }

constexpr char kMainFileName[] = "blockchain_headers";
constexpr char kSwapJournalName[] = "blockchain_headers_swap";

// A fork's file relative to the headers directory.
std::string chain_file_name(std::int64_t forkpoint, const std::string& prev_hash, const std::string& first_hash) {
  // The name carries the forkpoint, the hash before it and the hash of the first header, so
  // read_blockchains can find the parent and check the contents from the name alone. When a swap
  // changes the first header, the file has to be renamed as well.
  return "forks/fork2_" + std::to_string(forkpoint) + "_" + lstrip_zeros(prev_hash) + "_" + lstrip_zeros(first_hash);
}

// ---- Crash-consistent swaps.
//
// A swap writes the parent's headers over the fork's file, the fork's headers
// over the parent's file from the forkpoint on, and renames the fork's file
// after the parent's new first header.  Torn halfway, the files could hold
// the branches mixed.  So the swap first commits a journal of both new
// contents (written to a temporary file, synced, renamed into place), then
// applies it; the journal goes when all is applied and synced.  Applying is
// idempotent, and the next start applies a journal that is still there.
//
// Journal layout (integers little-endian): "VLTCSWP1"; the fork's file name,
// the parent's file name and the fork file's new name (each a u32 length and
// the bytes, relative to the headers directory); the parent offset (u64); the
// fork file's new contents and the parent's new tail (each a u64 length and
// the bytes); the SHA-256 of everything before it.

constexpr char kJournalMagic[] = "VLTCSWP1";

// File names are relative to the headers directory. The two byte strings hold complete new
// contents, not differences, so writing them again from the start gives the same result however
// far an earlier try came.
struct SwapJournal {
  std::string fork_file;
  std::string parent_file;
  std::string renamed_fork_file;
  std::uint64_t parent_offset = 0;
  Bytes fork_contents;
  Bytes parent_tail;
};

std::mutex swap_hook_mutex;
std::function<void(std::string_view)>& swap_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// The hook is copied under the mutex and called outside it, so a slow hook does not block
// set_swap_fault_hook. An exception from the hook passes through to the caller and stops the swap
// at that step.
void swap_step(std::string_view step) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard guard(swap_hook_mutex);
    hook = swap_hook();
  }
  if (hook) hook(step);
}

// Names a journal may carry: the main file or a fork file, nothing else.
bool is_chain_file_name(const std::string& name, bool main_allowed) {
  if (main_allowed && name == kMainFileName) return true;
  const std::string prefix = "forks/fork2_";
  if (name.rfind(prefix, 0) != 0 || name.size() > prefix.size() + 160) return false;
  // With hex digits and underscores as the whole alphabet, the rest of a name can hold neither a
  // slash nor a dot, so it cannot point outside the forks directory. The limit of 160 leaves room
  // for two 64-digit hashes, two underscores and the forkpoint.
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
  });
}

void put_le(Bytes& out, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes encode_journal(const SwapJournal& j) {
  Bytes out(kJournalMagic, kJournalMagic + 8);
  for (const std::string* name : {&j.fork_file, &j.parent_file, &j.renamed_fork_file}) {
    put_le(out, name->size(), 4);
    out.insert(out.end(), name->begin(), name->end());
  }
  put_le(out, j.parent_offset, 8);
  for (const Bytes* data : {&j.fork_contents, &j.parent_tail}) {
    put_le(out, data->size(), 8);
    out.insert(out.end(), data->begin(), data->end());
  }
  // The digest covers the magic, the names, the offset and both contents, so decode_journal can
  // tell a truncated or altered journal from a whole one.
  const Bytes digest = sha256(out);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// None for anything but a whole journal of ours.
std::optional<SwapJournal> decode_journal(ByteSpan data) {
  // The shortest input looked at is 40 bytes, the magic plus the digest. This also guarantees that
  // `body` has at least 8 bytes, so starting to read at position 8 cannot run past its end.
  if (data.size() < 8 + 32 || !std::equal(data.begin(), data.begin() + 8, kJournalMagic)) return std::nullopt;
  const ByteSpan body = data.first(data.size() - 32);
  const Bytes digest = sha256(body);
  if (!std::equal(digest.begin(), digest.end(), data.end() - 32)) return std::nullopt;
  std::size_t pos = 8;
  auto take_le = [&](int size) -> std::optional<std::uint64_t> {
    // `pos` never exceeds the body size, so the subtraction cannot wrap. Comparing what is left
    // with what is wanted, and not `pos + size` with the end, also keeps a huge length field from
    // overflowing in take_bytes below.
    if (body.size() - pos < static_cast<std::size_t>(size)) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(body[pos + i]) << (8 * i);
    pos += static_cast<std::size_t>(size);
    return v;
  };
  auto take_bytes = [&](int length_size) -> std::optional<Bytes> {
    const auto n = take_le(length_size);
    if (!n || body.size() - pos < *n) return std::nullopt;
    Bytes out(body.begin() + static_cast<std::ptrdiff_t>(pos), body.begin() + static_cast<std::ptrdiff_t>(pos + *n));
    pos += static_cast<std::size_t>(*n);
    return out;
  };
  SwapJournal j;
  for (std::string* name : {&j.fork_file, &j.parent_file, &j.renamed_fork_file}) {
    const auto raw = take_bytes(4);
    if (!raw) return std::nullopt;
    name->assign(raw->begin(), raw->end());
  }
  const auto offset = take_le(8);
  auto fork_contents = take_bytes(8);
  auto parent_tail = take_bytes(8);
  // Bytes left over between the last field and the digest make the journal invalid, just as
  // missing ones do.
  if (!offset || !fork_contents || !parent_tail || pos != body.size()) return std::nullopt;
  j.parent_offset = *offset;
  j.fork_contents = std::move(*fork_contents);
  j.parent_tail = std::move(*parent_tail);
  // Even with a correct digest the values must make sense: three acceptable names, the fork file
  // distinct from both others, and offset and contents in whole header records. The bound of 2^40
  // on the offset keeps the later conversion to a signed file offset in range.
  if (!is_chain_file_name(j.fork_file, false) || !is_chain_file_name(j.renamed_fork_file, false) ||
      !is_chain_file_name(j.parent_file, true) || j.fork_file == j.renamed_fork_file ||
      j.fork_file == j.parent_file || j.parent_offset % HEADER_SIZE != 0 ||
      j.parent_offset > (std::uint64_t{1} << 40) || j.fork_contents.size() % HEADER_SIZE != 0 ||
      j.parent_tail.size() % HEADER_SIZE != 0)
    return std::nullopt;
  return j;
}

FileSystemError errno_error(const std::string& what, const std::string& path, int err) {
  return FileSystemError(err, what + " " + path + ": " + std::strerror(err));
}

// Writes all of `data` at `offset`; false (errno set) on failure.
bool pwrite_all(int fd, ByteSpan data, std::int64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    // pwrite may store fewer bytes than asked or be interrupted by a signal. The loop goes on from
    // the bytes already written, so success means that the whole span reached the file.
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces the file's contents from `offset` on with `data` and syncs it.
void replace_file_tail(const std::string& path, ByteSpan data, std::int64_t offset, bool create) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) throw errno_error("cannot open", path, errno);
  // errno is saved before close, which may overwrite it, so the error reports the call that
  // failed.
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    return errno_error(what, path, err);
  };
  // Cutting the file first drops old records beyond the new tail. Without it, replacing 7 records
  // by 5 would leave 2 stale ones at the end, and update_size would count them as headers.
  if (::ftruncate(fd, offset) != 0) throw fail("cannot truncate");
  if (!pwrite_all(fd, data, offset)) throw fail("cannot write");
  if (::fsync(fd) != 0) throw fail("cannot sync");
  ::close(fd);
}

// On POSIX systems a rename is durable only once the directory holding the name has been synced,
// so syncing the file alone is not enough. EINVAL is accepted because some file systems do not
// support syncing a directory.
void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw errno_error("cannot open", dir, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) throw errno_error("cannot sync", dir, err);
}

void rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw errno_error("cannot rename", from, errno);
}

// The order makes the commit atomic: the temporary file is complete and synced before the rename
// gives it the real name, and the directory sync makes that name durable. The chain files may be
// touched only after this returns; a crash before the rename leaves just a .tmp file, which the
// next start removes.
void write_journal(const std::string& dir, const SwapJournal& j) {
  const std::string path = (fs::path(dir) / kSwapJournalName).string();
  const std::string tmp = path + ".tmp";
  replace_file_tail(tmp, encode_journal(j), 0, true);
  rename_file(tmp, path);
  sync_directory(dir);
  swap_step("journal written");
}

// Brings both files to the journal's state, whatever part of it they
// reached already, then drops the journal.
void apply_journal(const std::string& dir, const SwapJournal& j) {
  const fs::path base(dir);
  const std::string fork_path = (base / j.fork_file).string();
  const std::string renamed_path = (base / j.renamed_fork_file).string();
  const std::string parent_path = (base / j.parent_file).string();
  std::error_code ec;
  // A missing fork file is taken to mean that an earlier try already got past the rename. The
  // contents then go to the new name, created if need be, and the rename below is skipped.
  const bool renamed = !fs::exists(fork_path, ec);
  replace_file_tail(renamed ? renamed_path : fork_path, j.fork_contents, 0, renamed);
  swap_step("fork file written");
  replace_file_tail(parent_path, j.parent_tail, static_cast<std::int64_t>(j.parent_offset), false);
  swap_step("parent file written");
  if (!renamed) {
    rename_file(fork_path, renamed_path);
    sync_directory((base / "forks").string());
  }
  swap_step("fork file renamed");
  // The journal is removed last, when both chain files are written, synced and named. ENOENT is no
  // error, since the goal is that the journal be gone.
  if (::unlink((base / kSwapJournalName).c_str()) != 0 && errno != ENOENT)
    throw errno_error("cannot remove", (base / kSwapJournalName).string(), errno);
  sync_directory(dir);
}

// At start: completes a swap that a crash interrupted after its journal was
// committed; a journal that was never committed is dropped.
void recover_interrupted_swap(const std::string& dir) {
  const fs::path path = fs::path(dir) / kSwapJournalName;
  std::error_code ec;
  // A .tmp file was never renamed into place, so no chain file was changed on its account and it
  // can go without being read.
  fs::remove(path.string() + ".tmp", ec);
  if (!fs::exists(path, ec)) return;
  Bytes data;
  {
    std::ifstream in(path, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::optional<SwapJournal> journal = decode_journal(data);
  if (!journal) {
    module_logger().warning("[blockchain] dropping an unreadable swap journal");
  } else {
    module_logger().info("[blockchain] completing an interrupted swap of " + journal->fork_file + " and " +
                         journal->parent_file);
    // apply_journal removes the journal itself, so success returns at once. A failure is logged
    // and falls through to the removal below, and read_blockchains goes on with the files as they
    // are.
    try {
      apply_journal(dir, *journal);
      return;
    } catch (const std::exception& e) {
      module_logger().warning(std::string("[blockchain] cannot complete the interrupted swap: ") + e.what());
    }
  }
  fs::remove(path, ec);
}

// Accepts a non-negative integer, an integral decimal, a string of digits or a 0x hex string.
// Other input, including a negative number, a fraction, an empty string or a conversion that
// throws, gives no value, so callers have one failure case to handle.
std::optional<Target> parse_target(const json& value) {
  try {
    if (value.is_number_unsigned()) return Target(value.get<std::uint64_t>());
    if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if (v < 0) return std::nullopt;
      return Target(v);
    }
    if (is_json_decimal(value)) {
      Decimal d = json_to_decimal(value);
      if (!d.is_finite() || !d.is_integer() || d.is_signed()) return std::nullopt;
      return d.to_integer();
    }
    if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      if (s.empty()) return std::nullopt;
      if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        if (!is_hex_digits(s.substr(2), s.size() - 2)) return std::nullopt;
        return Target(s);
      }
      if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
      return Target(s);
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Constants and errors

const Target& MAX_TARGET() {
  static const Target value("0x00000fffff000000000000000000000000000000000000000000000000000000");
  return value;
}

const Target& FIRST_PERIOD_TARGET() {
  static const Target value("0x00000ffff0000000000000000000000000000000000000000000000000000000");
  return value;
}

// The height is kept as a number besides the message, so a handler can tell which header was
// absent.
MissingHeader::MissingHeader(std::int64_t height) : BlockchainError(std::to_string(height)), height_(height) {}

// ---------------------------------------------------------------------------
// Header records

Bytes serialize_header(const BlockHeader& header) {
  // The layout is the 80-byte record that is hashed and stored: version at 0, previous hash at 4,
  // merkle root at 36, then time, bits and nonce at 68, 72 and 76, integers little-endian. Hashes
  // are reversed from display order, so the result can be hashed as it stands. The height is not
  // part of the record; deserialize_header takes it from the caller.
  Bytes out(HEADER_SIZE);
  put_u32(out.data(), header.version);
  put_hash(out.data() + 4, header.prev_block_hash, "prev_block_hash");
  put_hash(out.data() + 36, header.merkle_root, "merkle_root");
  put_u32(out.data() + 68, header.timestamp);
  put_u32(out.data() + 72, header.bits);
  put_u32(out.data() + 76, header.nonce);
  return out;
}

BlockHeader deserialize_header(ByteSpan data, std::int64_t height) {
  if (data.empty()) throw InvalidHeader("Invalid header: " + bh2u(data));
  if (data.size() != HEADER_SIZE) throw InvalidHeader("Invalid header length: " + std::to_string(data.size()));
  BlockHeader h;
  h.version = get_u32(data.data());
  h.prev_block_hash = reversed_hex(data.data() + 4, 32);
  h.merkle_root = reversed_hex(data.data() + 36, 32);
  h.timestamp = get_u32(data.data() + 68);
  h.bits = get_u32(data.data() + 72);
  h.nonce = get_u32(data.data() + 76);
  h.block_height = height;
  return h;
}

std::string hash_raw_header(ByteSpan data) {
  Bytes digest = sha256d(data);
  return reversed_hex(digest.data(), digest.size());
}

// No header hashes to the null hash, so comparing the result with a real block hash simply fails
// and callers need no separate test for absence.
std::string hash_header(const std::optional<BlockHeader>& header) {
  if (!header) return NULL_HASH_HEX;
  return hash_raw_header(serialize_header(*header));
}

namespace {

// scrypt's mixing function for r = 1: Salsa20/8 over 64-byte blocks.
inline std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

// Four double rounds, each a pass over the columns of the 4 by 4 word matrix and then one over its
// rows. A statement uses words changed just before it, so the order of the lines is part of the
// function.
void salsa20_8(std::uint32_t b[16]) {
  std::uint32_t x[16];
  std::memcpy(x, b, sizeof x);
  for (int i = 0; i < 8; i += 2) {
    x[4] ^= rotl(x[0] + x[12], 7);
    x[8] ^= rotl(x[4] + x[0], 9);
    x[12] ^= rotl(x[8] + x[4], 13);
    x[0] ^= rotl(x[12] + x[8], 18);
    x[9] ^= rotl(x[5] + x[1], 7);
    x[13] ^= rotl(x[9] + x[5], 9);
    x[1] ^= rotl(x[13] + x[9], 13);
    x[5] ^= rotl(x[1] + x[13], 18);
    x[14] ^= rotl(x[10] + x[6], 7);
    x[2] ^= rotl(x[14] + x[10], 9);
    x[6] ^= rotl(x[2] + x[14], 13);
    x[10] ^= rotl(x[6] + x[2], 18);
    x[3] ^= rotl(x[15] + x[11], 7);
    x[7] ^= rotl(x[3] + x[15], 9);
    x[11] ^= rotl(x[7] + x[3], 13);
    x[15] ^= rotl(x[11] + x[7], 18);
    x[1] ^= rotl(x[0] + x[3], 7);
    x[2] ^= rotl(x[1] + x[0], 9);
    x[3] ^= rotl(x[2] + x[1], 13);
    x[0] ^= rotl(x[3] + x[2], 18);
    x[6] ^= rotl(x[5] + x[4], 7);
    x[7] ^= rotl(x[6] + x[5], 9);
    x[4] ^= rotl(x[7] + x[6], 13);
    x[5] ^= rotl(x[4] + x[7], 18);
    x[11] ^= rotl(x[10] + x[9], 7);
    x[8] ^= rotl(x[11] + x[10], 9);
    x[9] ^= rotl(x[8] + x[11], 13);
    x[10] ^= rotl(x[9] + x[8], 18);
    x[12] ^= rotl(x[15] + x[14], 7);
    x[13] ^= rotl(x[12] + x[15], 9);
    x[14] ^= rotl(x[13] + x[12], 13);
    x[15] ^= rotl(x[14] + x[13], 18);
  }
  // Adding the input words back makes the mixing hard to invert; without this step the result
  // would not be Salsa20/8.
  for (int i = 0; i < 16; ++i) b[i] += x[i];
}

// BlockMix with r = 1 over the 32 words of x.
void block_mix(std::uint32_t x[32]) {
  std::uint32_t y[16];
  // The second half is mixed with the first and becomes the new first half. Overwriting the first
  // half is fine at that point, as the second round needs only the old second half, still
  // untouched in x[16..31], and the running block y.
  for (int i = 0; i < 16; ++i) y[i] = x[16 + i] ^ x[i];
  salsa20_8(y);
  std::memcpy(x, y, sizeof y);
  for (int i = 0; i < 16; ++i) y[i] ^= x[16 + i];
  salsa20_8(y);
  std::memcpy(x + 16, y, sizeof y);
}

constexpr char kScryptTestVector[] = "161d0876f3b93b1048cda1bdeaa7332ee210f7131b42013cb43913a6553a4b69";

// Tries the library once on 80 zero bytes with the parameters used for headers. A wrong result
// counts the same as an exception: the library is not used and pow_hash_fallback does the work.
bool probe_scrypt_library() {
  try {
    const Bytes zeros(HEADER_SIZE, 0);
    return bh2u(scrypt(zeros, zeros, 1024, 1, 1, 32)) == kScryptTestVector;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool scrypt_library_available() {
  static const bool available = probe_scrypt_library();
  return available;
}

// Computes scrypt with N = 1024, r = 1, p = 1 from OpenSSL's PBKDF2 and the mixing above, for when
// the library is unusable. The header is both password and salt. PBKDF2 expands it to 128 bytes,
// the mixing stirs them, and a second PBKDF2 with the mixed block as salt gives the 32-byte hash.
Bytes pow_hash_fallback(ByteSpan header) {
  if (header.size() != HEADER_SIZE) throw ValueError("header must be 80 bytes");
  constexpr int N = 1024;
  std::uint8_t block[128];
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(header.data()), HEADER_SIZE, header.data(), HEADER_SIZE, 1,
                        EVP_sha256(), sizeof block, block) != 1)
    throw ValueError("PBKDF2 failed");
  std::uint32_t x[32];
  for (int i = 0; i < 32; ++i) x[i] = get_u32(block + 4 * i);
  std::vector<std::uint32_t> v(static_cast<std::size_t>(N) * 32);
  // Records each of the 1024 successive states, 128 bytes apiece and so 128 KiB in total; the
  // second loop reads them back in an order that depends on the data.
  for (int i = 0; i < N; ++i) {
    std::memcpy(&v[static_cast<std::size_t>(i) * 32], x, sizeof x);
    block_mix(x);
  }
  for (int i = 0; i < N; ++i) {
    // The index is the first word of the second 64-byte half, reduced to 0..1023. The mask does
    // this only because N is a power of two.
    const std::uint32_t* vj = &v[static_cast<std::size_t>(x[16] & (N - 1)) * 32];
    for (int k = 0; k < 32; ++k) x[k] ^= vj[k];
    block_mix(x);
  }
  for (int i = 0; i < 32; ++i) put_u32(block + 4 * i, x[i]);
  Bytes out(32);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(header.data()), HEADER_SIZE, block, sizeof block, 1,
                        EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1)
    throw ValueError("PBKDF2 failed");
  return out;
}

Bytes pow_hash_raw_header(ByteSpan data) {
  if (!scrypt_library_available()) return pow_hash_fallback(data);
  return scrypt(data, data, 1024, 1, 1, 32);
}

Bytes pow_hash_header(const BlockHeader& header) { return pow_hash_raw_header(serialize_header(header)); }

// The hash is a little-endian number, so the loop starts at the last byte, the most significant
// one. The result is what gets compared with a target.
Target pow_hash_as_num(ByteSpan data) {
  Bytes pow = pow_hash_raw_header(data);
  Target n = 0;
  for (auto it = pow.rbegin(); it != pow.rend(); ++it) n = (n << 8) | *it;
  return n;
}

// ---------------------------------------------------------------------------
// Proof of work of many headers

namespace {

std::atomic<unsigned> max_pow_threads_setting{0};

// Headers a worker takes at a time: few enough that the threads stay busy to
// the end of a chunk, enough to keep the shared counter cold.
constexpr std::size_t kPowBatch = 8;

// `target` as 32 little-endian bytes, the order the proof-of-work hash is read in.
std::array<std::uint8_t, 32> target_le_bytes(const Target& target) {
  // Takes the lowest byte first, so index 31 holds the most significant byte, as in the hash.
  // Converting the target once lets the workers compare bytes without big-number arithmetic for
  // each header.
  std::array<std::uint8_t, 32> out{};
  Target t = target;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(static_cast<unsigned>(t & 0xff));
    t >>= 8;
  }
  return out;
}

// Whether a proof-of-work hash (little-endian) is above the target.
bool exceeds(const Bytes& pow, const std::array<std::uint8_t, 32>& target) {
  // Compares from the most significant byte down; the first difference decides. Equal values are
  // not above the target, so a hash that just meets it is accepted, as in verify_header.
  for (std::size_t i = 32; i-- > 0;)
    if (pow[i] != target[i]) return pow[i] > target[i];
  return false;
}

}  // namespace

void set_swap_fault_hook(std::function<void(std::string_view step)> hook) {
  std::lock_guard guard(swap_hook_mutex);
  swap_hook() = std::move(hook);
}

void set_max_pow_threads(unsigned threads) { max_pow_threads_setting.store(threads); }

unsigned max_pow_threads() {
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. A setting
  // of 0 means no cap, and a cap above the hardware's count has no effect.
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const unsigned cap = max_pow_threads_setting.load();
  return cap == 0 ? hardware : std::min(cap, hardware);
}

std::optional<std::size_t> find_insufficient_pow(ByteSpan headers, const Target& target) {
  // Returns the index of the first header whose hash is above the target, or no value if none is.
  // The target must fit in 256 bits, since target_le_bytes would silently drop higher bits.
  if (target < 0 || target >= (Target(1) << 256)) throw ValueError("target out of range: " + target.str());
  const std::size_t count = headers.size() / HEADER_SIZE;
  const auto limit = target_le_bytes(target);
  // Headers are taken in batches in increasing order; `first_bad` only
  // decreases, and every header below its final value has been checked.
  std::atomic<std::size_t> next{0};
  // Starts at `count`, meaning that none was found. It doubles as the stop signal, because workers
  // give up once they reach an index at or past it.
  std::atomic<std::size_t> first_bad{count};
  std::mutex error_mutex;
  std::exception_ptr error;
  std::size_t error_at = count;
  auto work = [&] {
    while (true) {
      // Hands out disjoint ranges without a lock. With 20 headers and batches of 8 the workers get
      // 0..7, 8..15 and 16..19; the next draw returns 24 and ends the worker.
      const std::size_t begin = next.fetch_add(kPowBatch);
      if (begin >= first_bad.load()) return;
      const std::size_t end = std::min(begin + kPowBatch, count);
      for (std::size_t i = begin; i < end; ++i) {
        std::size_t bad = first_bad.load();
        if (i >= bad) return;
        try {
          if (!exceeds(pow_hash_raw_header(headers.subspan(i * HEADER_SIZE, HEADER_SIZE)), limit)) continue;
        } catch (...) {
          // A header whose hash cannot be computed counts as a bad one at its index. Keeping the
          // exception of the lowest index makes the outcome independent of thread timing.
          std::lock_guard guard(error_mutex);
          if (i < error_at) {
            error_at = i;
            error = std::current_exception();
          }
        }
        // Lowers first_bad to i unless another worker already stored something smaller. A failed
        // exchange reloads `bad`, so the condition is tested against the current value each time
        // round.
        while (i < bad && !first_bad.compare_exchange_weak(bad, i)) {
        }
        return;
      }
    }
  };
  // No more threads than batches: 20 headers make 3 batches, so at most 3 threads. The calling
  // thread is one of them and helpers start from 1, so a short input runs without creating a
  // thread.
  const unsigned threads =
      static_cast<unsigned>(std::min<std::size_t>(max_pow_threads(), (count + kPowBatch - 1) / kPowBatch));
  {
    std::vector<Thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back("pow_verify", Thread::Body(work), true);
    work();
    for (auto& helper : helpers) helper.join();
  }
  const std::size_t bad = first_bad.load();
  // The exception is rethrown only if its header is the first bad one. If header 3 fails its
  // target and hashing header 9 threw, the answer is 3 and the exception is dropped.
  if (error && error_at == bad) std::rethrow_exception(error);
  if (bad < count) return bad;
  return std::nullopt;
}

// Expands the compact form: the top byte is the length in bytes, the other three the leading
// digits. 0x1e0ffff0 has length 30, so 0x0ffff0 is shifted left by 8 * 27 = 216 bits. Lengths or
// digits outside the ranges below raise BlockchainError; work_of_bits is the lenient counterpart
// that returns 0.
Target bits_to_target(std::uint32_t bits) {
  const std::uint32_t exponent = bits >> 24;
  const std::uint32_t mantissa = bits & 0xffffff;
  if (exponent < 0x03 || exponent > 0x1e) throw BlockchainError("First part of bits should be in [0x03, 0x1e]");
  if (mantissa < 0x8000 || mantissa > 0x7fffff)
    throw BlockchainError("Second part of bits should be in [0x8000, 0x7fffff]");
  return Target(mantissa) << (8 * (exponent - 3));
}

// Gives the compact form, keeping the three leading bytes and dropping the rest: 0x12345678 has
// four significant bytes, so it becomes 0x04123456, which expands back to 0x12345600. Targets of
// 2^248 or more are refused, as they would not fit the 31 bytes used here.
std::uint32_t target_to_bits(const Target& target) {
  if (target < 0 || target >= (Target(1) << 248)) {
    throw ValueError("target out of range: " + target_text(target));
  }
  // 31 big-endian bytes.
  std::uint8_t bytes[31];
  Target t = target;
  for (int i = 30; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(static_cast<unsigned>(t & 0xff));
    t >>= 8;
  }
  int start = 0;
  while (31 - start > 3 && bytes[start] == 0) ++start;
  std::uint32_t exponent = static_cast<std::uint32_t>(31 - start);
  std::uint32_t mantissa = static_cast<std::uint32_t>(bytes[start]) << 16 |
                           static_cast<std::uint32_t>(bytes[start + 1]) << 8 | bytes[start + 2];
  // Bit 23 of the compact form is a sign bit, so digits that would set it move down one byte and
  // the length grows by one. 0x800000 first gives length 3 and digits 0x800000, then length 4 and
  // digits 0x8000, that is 0x04008000.
  if (mantissa >= 0x800000) {
    mantissa >>= 8;
    exponent += 1;
  }
  return exponent << 24 | mantissa;
}

// The expected number of hashes needed to meet the target, 2^256 / (target + 1) rounded down. For
// target 2^255 - 1 the division gives 1 and the added 1 makes 2: half of the hashes qualify.
Target work_of_target(const Target& target) {
  static const Target two_256 = Target(1) << 256;
  return (two_256 - target - 1) / (target + 1) + 1;
}

Target work_of_bits(std::uint32_t bits) {
  const std::uint32_t exponent = bits >> 24;
  const std::uint32_t mantissa = bits & 0x007fffff;
  // The sign bit makes a negative target; a node counts no work for it.
  if ((bits & 0x00800000) != 0 || mantissa == 0) return 0;
  Target target = mantissa;
  // A length below 3 shifts digits out on the right: 0x02123456 means 0x1234. The right shift can
  // leave 0 and the left shift can pass 2^256; both count as no work in the check below.
  if (exponent <= 3) {
    target >>= 8 * (3 - exponent);
  } else {
    target <<= 8 * (exponent - 3);
  }
  static const Target two_256 = Target(1) << 256;
  if (target == 0 || target >= two_256) return 0;
  return work_of_target(target);
}

// ---------------------------------------------------------------------------
// Checkpoints

Checkpoints parse_checkpoints(const json& value, const std::string& what) {
  // One bad entry rejects the whole list, because an entry's position decides which chunk it
  // describes and skipping one would shift the rest. A null value gives an empty list without a
  // warning, and so does a bad list when `what` is empty.
  Checkpoints out;
  auto fail = [&](const std::string& why) {
    if (!what.empty()) module_logger().warningf("ignoring checkpoints of {}: {}", what, why);
    return Checkpoints{};
  };
  if (!value.is_array()) return value.is_null() ? out : fail("not a list");
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json& entry = value[i];
    if (!entry.is_array() || entry.size() != 3) return fail(fmt::format("entry {} is not a triple", i));
    if (!entry[0].is_string() || !is_hex_digits(entry[0].get<std::string>(), 64))
      return fail(fmt::format("entry {} has no valid hash", i));
    std::optional<Target> target = parse_target(entry[1]);
    if (!target || *target > MAX_TARGET() * 16) return fail(fmt::format("entry {} has no valid target", i));
    if (!entry[2].is_number_integer() || entry[2].get<std::int64_t>() < 0 ||
        entry[2].get<std::int64_t>() > 0xffffffffLL)
      return fail(fmt::format("entry {} has no valid timestamp", i));
    Checkpoint cp;
    cp.hash = entry[0].get<std::string>();
    // Hashes are compared as text elsewhere, for instance in check_hash, so a list written in
    // capitals has to be brought to lower case here.
    std::transform(cp.hash.begin(), cp.hash.end(), cp.hash.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    cp.target = *target;
    cp.timestamp = static_cast<std::uint32_t>(entry[2].get<std::int64_t>());
    out.push_back(std::move(cp));
  }
  return out;
}

std::shared_ptr<const Checkpoints> network_checkpoints() {
  return std::make_shared<const Checkpoints>(parse_checkpoints(net().CHECKPOINTS(), net().NET_NAME));
}

// ---------------------------------------------------------------------------
// Registry

std::recursive_mutex blockchains_lock;
BlockchainMap blockchains;

std::shared_ptr<Blockchain> BlockchainMap::get(const std::string& id) const {
  std::lock_guard guard(blockchains_lock);
  for (const auto& [key, chain] : entries_)
    if (key == id) return chain;
  return nullptr;
}

bool BlockchainMap::contains(const std::string& id) const { return get(id) != nullptr; }

// Replaces the chain in place when the id is known, else appends it. Entries thus keep their order
// of insertion, which decides which chain the searches over values() meet first.
void BlockchainMap::set(const std::string& id, std::shared_ptr<Blockchain> chain) {
  std::lock_guard guard(blockchains_lock);
  for (auto& entry : entries_) {
    if (entry.first == id) {
      entry.second = std::move(chain);
      return;
    }
  }
  entries_.emplace_back(id, std::move(chain));
}

void BlockchainMap::erase(const std::string& id) {
  std::lock_guard guard(blockchains_lock);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == id; });
}

void BlockchainMap::clear() {
  std::lock_guard guard(blockchains_lock);
  entries_.clear();
}

std::size_t BlockchainMap::size() const {
  std::lock_guard guard(blockchains_lock);
  return entries_.size();
}

// Returns a copy made under the lock. Callers can walk it without holding blockchains_lock while
// chains are added or erased, and the shared pointers keep its chains alive meanwhile.
std::vector<std::pair<std::string, std::shared_ptr<Blockchain>>> BlockchainMap::items() const {
  std::lock_guard guard(blockchains_lock);
  return entries_;
}

std::vector<std::shared_ptr<Blockchain>> BlockchainMap::values() const {
  std::lock_guard guard(blockchains_lock);
  std::vector<std::shared_ptr<Blockchain>> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.second);
  return out;
}

void clear_chainwork_cache() {
  std::lock_guard guard(chainwork_mutex);
  // The null-hash seed is put back instead of leaving the maps empty, so both caches return to
  // their starting state.
  chainwork_cache() = {{NULL_HASH_HEX, Target(0)}};
  real_chainwork_cache() = {{NULL_HASH_HEX, Target(0)}};
}

// ---------------------------------------------------------------------------
// Chain rules

namespace {

ChainRules network_rules() {
  ChainRules rules;
  if (!net().MINIMUM_CHAIN_WORK.empty()) rules.minimum_work = Target("0x" + net().MINIMUM_CHAIN_WORK);
  rules.checkpoint_hashes = net().CHECKPOINT_HASHES();
  return rules;
}

}  // namespace

std::shared_ptr<const ChainRules> chain_rules() {
  std::lock_guard guard(rules_mutex);
  // Rebuilds the rules on first use and after a switch of the active network. Callers get a shared
  // pointer to constant rules, so a set they already hold stays valid and unchanged when it is
  // replaced here.
  if (!current_rules || rules_net != &net()) {
    current_rules = std::make_shared<const ChainRules>(network_rules());
    rules_net = &net();
  }
  return current_rules;
}

void set_chain_rules(ChainRules rules) {
  auto value = std::make_shared<const ChainRules>(std::move(rules));
  std::lock_guard guard(rules_mutex);
  current_rules = std::move(value);
  rules_net = &net();
}

std::optional<std::string> conflicting_checkpoint_hash(std::int64_t height, const std::string& header_hash) {
  // Gives a value only when the height is listed with another hash; the value is the listed hash.
  // An unlisted height and a matching hash both give no value, so the result alone does not tell
  // whether the height was listed.
  const auto rules = chain_rules();
  auto listed = rules->checkpoint_hashes.find(height);
  if (listed == rules->checkpoint_hashes.end() || listed->second == header_hash) return std::nullopt;
  return listed->second;
}

ChainRules chain_rules_for(const SimpleConfig& config) {
  ChainRules rules = network_rules();
  // The two settings read below take effect on regtest alone; on other networks the configuration
  // cannot change the minimum work or the listed hashes. A setting that does not parse is logged
  // and leaves the network's own value in place.
  if (net().NET_NAME != "regtest") return rules;
  const json work = config.get("regtest_minimum_chain_work");
  if (!work.is_null()) {
    if (std::optional<Target> value = parse_target(work)) {
      rules.minimum_work = *value;
    } else {
      module_logger().warning("ignoring regtest_minimum_chain_work: not a non-negative number");
    }
  }
  const json hashes = config.get("regtest_checkpoint_hashes");
  if (!hashes.is_null()) {
    std::string error;
    std::map<std::int64_t, std::string> parsed = parse_checkpoint_hashes(hashes, &error);
    if (error.empty()) {
      rules.checkpoint_hashes = std::move(parsed);
    } else {
      module_logger().warning("ignoring regtest_checkpoint_hashes: " + error);
    }
  }
  return rules;
}

// ---------------------------------------------------------------------------
// Blockchain

Blockchain::Blockchain(const SimpleConfig& config, std::int64_t forkpoint, std::shared_ptr<Blockchain> parent,
                       std::string forkpoint_hash, std::optional<std::string> prev_hash,
                       std::shared_ptr<const Checkpoints> checkpoints)
    : Logger("blockchain.Blockchain"),
      config_(&config),
      checkpoints_(checkpoints ? std::move(checkpoints) : network_checkpoints()),
      forkpoint_(forkpoint),
      parent_(std::move(parent)),
      forkpoint_hash_(std::move(forkpoint_hash)),
      prev_hash_(std::move(prev_hash)) {
  // Forkpoint 0 marks the main chain and is exempt from the checkpoint limit. Other chains must
  // start above max_checkpoint, which is at least 0. The configuration is kept as a pointer, so it
  // must outlive the chain.
  if (forkpoint_ < 0) throw ValueError("forkpoint must not be negative: " + std::to_string(forkpoint_));
  if (forkpoint_ != 0 && forkpoint_ <= max_checkpoint())
    throw BlockchainError("cannot fork below max checkpoint. forkpoint: " + std::to_string(forkpoint_));
  if (!is_hex_digits(forkpoint_hash_, 64)) throw ValueError("forkpoint hash must be 64 hexadecimal digits");
  if (prev_hash_ && !is_hex_digits(*prev_hash_, 64)) throw ValueError("previous hash must be 64 hexadecimal digits");
  update_size();
}

Blockchain::~Blockchain() = default;

std::string Blockchain::diagnostic_name() const { return std::to_string(forkpoint()); }

std::int64_t Blockchain::forkpoint() const {
  std::lock_guard guard(blockchains_lock);
  return forkpoint_;
}

std::shared_ptr<Blockchain> Blockchain::parent() const {
  std::lock_guard guard(blockchains_lock);
  return parent_;
}

std::string Blockchain::get_id() const {
  std::lock_guard guard(blockchains_lock);
  return forkpoint_hash_;
}

std::optional<std::string> Blockchain::get_prev_hash() const {
  std::lock_guard guard(blockchains_lock);
  return prev_hash_;
}

// The last height covered by the list: two checkpoints cover 0 to 2 * CHUNK_SIZE - 1. With an
// empty list the formula would give -1, and the floor makes it 0, the genesis block.
std::int64_t Blockchain::max_checkpoint() const {
  const auto n = static_cast<std::int64_t>(checkpoints_->size());
  return std::max<std::int64_t>(0, n * CHUNK_SIZE - 1);
}

std::string Blockchain::relative_path() const {
  std::lock_guard guard(blockchains_lock);
  // Having no parent is what makes a chain the main one, so a swap that changes parent_ also
  // changes which file a chain object uses. No open file or path is kept between calls for that
  // reason.
  if (!parent_) return kMainFileName;
  return chain_file_name(forkpoint_, prev_hash_.value_or(""), forkpoint_hash_);
}

std::string Blockchain::path() const { return (fs::path(headers_dir_of(*config_)) / relative_path()).string(); }

std::int64_t Blockchain::file_size_records() const {
  std::error_code ec;
  const auto length = fs::file_size(path(), ec);
  if (ec) return 0;
  // The division rounds down, so a partly written last record is not counted. A file that is
  // missing or cannot be examined counts as empty.
  return static_cast<std::int64_t>(length / HEADER_SIZE);
}

std::int64_t Blockchain::size() const {
  std::lock_guard guard(lock_);
  return size_;
}

std::int64_t Blockchain::height() const {
  std::lock_guard guard(lock_);
  // size_ counts the records in this chain's own file, which starts at the forkpoint. A fork from
  // 100 holding 7 headers has height 106; an empty main chain has height -1.
  return forkpoint() + size_ - 1;
}

void Blockchain::update_size() {
  std::lock_guard guard(lock_);
  size_ = file_size_records();
}

// Returns fewer bytes than asked when the file ends early or cannot be read, and none when it
// cannot be opened. Callers must therefore check the size of the result.
Bytes Blockchain::read_file_range(std::int64_t offset, std::int64_t length) const {
  const std::string p = path();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  Bytes out(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

std::optional<BlockHeader> Blockchain::read_header(std::int64_t height) const {
  // Finds the header in this chain's file or, below the forkpoint, in its ancestors. A height
  // outside the chain or a record still blank gives no value; a file shorter than its recorded
  // size raises BlockchainError.
  std::shared_ptr<Blockchain> below;
  Bytes data;
  {
    std::lock_guard guard(lock_);
    if (height < 0) return std::nullopt;
    std::int64_t own_start;
    {
      std::lock_guard registry(blockchains_lock);
      own_start = forkpoint_;
      if (height < own_start) below = parent_;
    }
    if (!below) {
      if (height > own_start + size_ - 1) return std::nullopt;
      data = read_file_range((height - own_start) * HEADER_SIZE, HEADER_SIZE);
      if (data.size() != HEADER_SIZE) {
        // The file lost records behind our back: take its real size, so
        // that the chain stops claiming headers it does not hold.
        size_ = file_size_records();
        throw BlockchainError(fmt::format("Expected to read a full header. This was only {} bytes", data.size()));
      }
    }
  }
  // The parent is asked after both locks are released, so this call does not hold its own chain's
  // lock while waiting for the parent's. The shared pointer keeps the parent alive.
  if (below) return below->read_header(height);
  if (data.empty() || is_zero_record(data)) return std::nullopt;
  return deserialize_header(data, height);
}

std::optional<BlockHeader> Blockchain::header_at_tip() const {
  // height() and read_header() take the same lock again, so lock_ has to be recursive. Holding it
  // across both keeps the tip from moving between them.
  std::lock_guard guard(lock_);
  return read_header(height());
}

std::string Blockchain::get_hash(std::int64_t height) const {
  // Heights answered without the file come first: -1 is the null hash before genesis, 0 the
  // network's constant, and the last height of a checkpointed chunk comes from the list. For
  // instance 2 * CHUNK_SIZE - 1 divided by CHUNK_SIZE is 1, the second entry. The checkpointed
  // region thus works before its headers have been fetched.
  if (height == -1) return NULL_HASH_HEX;
  if (height == 0) return net().GENESIS;
  if (height > 0 && height <= max_checkpoint() && (height + 1) % CHUNK_SIZE == 0)
    return (*checkpoints_)[static_cast<std::size_t>(height / CHUNK_SIZE)].hash;
  std::optional<BlockHeader> header = read_header(height);
  if (!header) throw MissingHeader(height);
  return hash_header(header);
}

bool Blockchain::check_hash(std::int64_t height, const std::string& header_hash) const {
  // Any failure to get the hash, a missing header as well as a read error, counts as no match, so
  // the searches over chains can call this without handling exceptions.
  try {
    return get_hash(height) == header_hash;
  } catch (...) {
    return false;
  }
}

bool Blockchain::check_header(const std::optional<BlockHeader>& header) const {
  if (!header) return false;
  return check_hash(header->block_height, hash_header(header));
}

std::uint32_t Blockchain::get_timestamp(std::int64_t height) const {
  const auto n = static_cast<std::int64_t>(checkpoints_->size());
  if (height >= 0 && height < n * CHUNK_SIZE && (height + 1) % CHUNK_SIZE == 0)
    return (*checkpoints_)[static_cast<std::size_t>(height / CHUNK_SIZE)].timestamp;
  std::optional<BlockHeader> header = read_header(height);
  if (!header) throw MissingHeader(height);
  return header->timestamp;
}

Target Blockchain::get_target(std::int64_t index) const {
  // Gives the target that the chunk after `index` must meet, so index -1 serves chunk 0. On test
  // networks the result is 0, a marker that no target is enforced there.
  if (net().TESTNET) return 0;
  if (index == -1) return FIRST_PERIOD_TARGET();
  if (index < -1) throw ValueError("no target for chunk index " + std::to_string(index));
  if (index < static_cast<std::int64_t>(checkpoints_->size()))
    return (*checkpoints_)[static_cast<std::size_t>(index)].target;
  // The measured span starts at the last header of the previous chunk, so it covers CHUNK_SIZE
  // intervals: for index 1 from height CHUNK_SIZE - 1 to 2 * CHUNK_SIZE - 1. Index 0 has no such
  // header and starts at genesis, one interval fewer.
  const std::int64_t first_height = index == 0 ? 0 : index * CHUNK_SIZE - 1;
  const std::int64_t first_timestamp = get_timestamp(first_height);
  const std::int64_t last_height = index * CHUNK_SIZE + CHUNK_SIZE - 1;
  std::optional<BlockHeader> last = read_header(last_height);
  if (!last) throw MissingHeader(last_height);
  std::int64_t timespan = static_cast<std::int64_t>(last->timestamp) - first_timestamp;
  // The clamp limits how far one adjustment can move, whatever the timestamps say, and also takes
  // care of a negative span. Within the limits, a chunk mined in half of TARGET_TIMESPAN halves
  // the target, doubling the difficulty.
  timespan = std::clamp(timespan, MIN_TIMESPAN, MAX_TIMESPAN);
  Target target = bits_to_target(last->bits) * timespan / TARGET_TIMESPAN;
  target = std::min(MAX_TARGET(), target);
  // The trip through the compact form drops the digits a header cannot express. Without it the
  // target would be slightly larger than the one miners work against.
  return bits_to_target(target_to_bits(target));
}

namespace {

// The steps of a header check before its proof of work, in their order.
// Returns the header's hash.
std::string verify_header_links(const BlockHeader& header, ByteSpan raw, const std::string& prev_hash,
                                const Target& target, const std::optional<std::string>& expected_header_hash) {
  // The hash is returned so that verify_chunk can use it as the next header's previous hash
  // without computing it twice. On test networks the check ends after the links, and the bits are
  // not compared.
  std::string own_hash = hash_raw_header(raw);
  if (expected_header_hash && *expected_header_hash != own_hash)
    throw BlockchainError(fmt::format("hash mismatches with expected: {} vs {}", *expected_header_hash, own_hash));
  const std::string header_prev = header.prev_block_hash.value_or(NULL_HASH_HEX);
  if (prev_hash != header_prev)
    throw BlockchainError(fmt::format("prev hash mismatch: {} vs {}", prev_hash, header_prev));
  if (net().TESTNET) return own_hash;
  const std::uint32_t bits = target_to_bits(target);
  if (bits != header.bits) throw BlockchainError(fmt::format("bits mismatch: {} vs {}", bits, header.bits));
  return own_hash;
}

BlockchainError insufficient_pow(ByteSpan raw, const Target& target) {
  return BlockchainError("insufficient proof of work: " + target_text(pow_hash_as_num(raw)) + " vs target " +
                         target_text(target));
}

}  // namespace

void Blockchain::verify_header(const BlockHeader& header, const std::string& prev_hash, const Target& target,
                               const std::optional<std::string>& expected_header_hash) {
  const Bytes raw = serialize_header(header);
  verify_header_links(header, raw, prev_hash, target, expected_header_hash);
  // The cheap link checks run first and the costly scrypt hash last. Test networks skip the proof
  // of work altogether.
  if (net().TESTNET) return;
  if (pow_hash_as_num(raw) > target) throw insufficient_pow(raw, target);
}

void Blockchain::verify_chunk(std::int64_t index, ByteSpan data) const {
  const std::int64_t start_height = index * CHUNK_SIZE;
  // Checks a run of headers starting at the chunk's first height, all against one target derived
  // from the chunk before. It returns normally if they pass and otherwise throws the failure of
  // the lowest header, as if they had been checked one after the other.
  std::string prev_hash = get_hash(start_height - 1);
  const Target target = get_target(index - 1);
  // Rounds up so that an incomplete last record is not overlooked: 100 bytes make 2 records, and
  // the second, of 20 bytes, is refused by deserialize_header.
  const std::size_t count = (data.size() + HEADER_SIZE - 1) / HEADER_SIZE;
  const auto rules = chain_rules();
  // Everything but the proof of work, header by header, up to the first
  // failure; then the proof of work of the headers before it, in parallel.
  // A proof-of-work failure before that header is the first failure.
  std::size_t linked = count;
  std::exception_ptr link_error;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t height = start_height + static_cast<std::int64_t>(i);
    const std::size_t begin = i * HEADER_SIZE;
    const ByteSpan raw = data.subspan(begin, std::min<std::size_t>(HEADER_SIZE, data.size() - begin));
    try {
      BlockHeader header = deserialize_header(raw, height);
      std::optional<std::string> expected_header_hash;
      // A hash listed in the chain rules comes first, else the hash this chain already has for the
      // height, so a chunk fetched again must agree with what is stored. At a new height there is
      // nothing to compare and the link check goes without it.
      if (auto listed = rules->checkpoint_hashes.find(height); listed != rules->checkpoint_hashes.end()) {
        expected_header_hash = listed->second;
      } else {
        try {
          expected_header_hash = get_hash(height);
        } catch (const MissingHeader&) {
        }
      }
      prev_hash = verify_header_links(header, raw, prev_hash, target, expected_header_hash);
    } catch (...) {
      link_error = std::current_exception();
      linked = i;
      break;
    }
  }
  // If the links break at header 5 and header 3 lacks work, headers 0 to 4 are hashed here and the
  // error for header 3 is thrown, as it comes first. Otherwise the stored link error follows
  // below.
  if (!net().TESTNET && linked > 0) {
    const ByteSpan checked = data.first(linked * HEADER_SIZE);
    if (const auto bad = find_insufficient_pow(checked, target))
      throw insufficient_pow(checked.subspan(*bad * HEADER_SIZE, HEADER_SIZE), target);
  }
  if (link_error) std::rethrow_exception(link_error);
}

// Tells whether the header could follow the one below it on this chain. With check_height it must
// also come right after the tip; without it, it may branch off lower down, which is what fork
// needs.
bool Blockchain::can_connect(const std::optional<BlockHeader>& header, bool check_height) const {
  if (!header) return false;
  const std::int64_t height = header->block_height;
  if (check_height && this->height() != height - 1) return false;
  if (height == 0) return hash_header(header) == net().GENESIS;
  if (height < 0) return false;
  std::string prev_hash;
  try {
    prev_hash = get_hash(height - 1);
  } catch (...) {
    return false;
  }
  if (prev_hash != header->prev_block_hash.value_or(NULL_HASH_HEX)) return false;
  Target target;
  try {
    target = get_target(height / CHUNK_SIZE - 1);
  } catch (const MissingHeader&) {
    return false;
  }
  std::optional<std::string> listed_hash;
  {
    const auto rules = chain_rules();
    if (auto listed = rules->checkpoint_hashes.find(height); listed != rules->checkpoint_hashes.end())
      listed_hash = listed->second;
  }
  try {
    verify_header(*header, prev_hash, target, listed_hash);
  } catch (const std::exception& e) {
    logger().debugf("can_connect: {}", e.what());
    return false;
  }
  return true;
}

bool Blockchain::connect_chunk(std::int64_t index, const std::string& hex) {
  // Decoding, verification and saving share one handler, so bad hex or a full disk ends as a
  // logged false, like a failed check. Nothing is written unless the whole chunk verified.
  try {
    const Bytes data = bfh(hex);
    verify_chunk(index, data);
    save_chunk(index, data);
    return true;
  } catch (const std::exception& e) {
    logger().info(fmt::format("verify_chunk idx {} failed: ", index) + e.what());
    return false;
  }
}

Blockchain* Blockchain::main_chain() {
  Blockchain* chain = this;
  // Follows the parent links to the chain without a parent. The returned pointer owns nothing; the
  // links that led to it keep the chain alive.
  for (auto p = chain->parent(); p; p = chain->parent()) chain = p.get();
  return chain;
}

void Blockchain::save_chunk(std::int64_t index, ByteSpan data) {
  std::unique_lock guard(lock_);
  const auto n_checkpoints = static_cast<std::int64_t>(checkpoints_->size());
  const bool in_checkpoint_region = index < n_checkpoints;
  // Headers in the checkpointed region lie below every fork, so they belong in the main chain's
  // file. The own lock is released before the call, so that it is not held while waiting for the
  // main chain's lock.
  if (in_checkpoint_region && parent()) {
    Blockchain* main = main_chain();
    guard.unlock();
    main->save_chunk(index, data);
    return;
  }
  std::int64_t offset = (index * CHUNK_SIZE - forkpoint()) * HEADER_SIZE;
  // The chunk starts below the forkpoint, and its first headers belong to the parent. With a
  // forkpoint 10 above the chunk's start the offset is -800, so 800 bytes are skipped and the rest
  // goes to the start of the file.
  if (offset < 0) {
    const auto skip = static_cast<std::size_t>(-offset);
    data = skip >= data.size() ? ByteSpan{} : data.subspan(skip);
    offset = 0;
  }
  // Outside the checkpointed region the file is cut at the offset, so headers above the chunk go.
  // Inside it the records are filled in place, since the file may already hold later headers that
  // must stay.
  write(data, offset, !in_checkpoint_region);
  swap_with_parent();
}

void Blockchain::save_header(const BlockHeader& header) {
  std::lock_guard guard(lock_);
  const std::int64_t start = forkpoint();
  const std::int64_t delta = header.block_height - start;
  // Records are found by position, so a gap or an overlap would put later headers at the wrong
  // height. On a chain from 100 with 7 headers only height 107 is accepted.
  if (delta != size_)
    throw BlockchainError(fmt::format("header must be saved at the end of the chain: height {}, expected {}",
                                      header.block_height, start + size_));
  const Bytes data = serialize_header(header);
  write(data, delta * HEADER_SIZE);
  swap_with_parent();
}

void Blockchain::write(ByteSpan data, std::int64_t offset, bool truncate) {
  std::lock_guard guard(lock_);
  const std::string filename = path();
  std::error_code ec;
  // A missing file is an error and is not created here: a new file would lack the earlier records
  // while their heights were still assumed to be there. The two messages tell a lost directory
  // from a lost file.
  if (!fs::exists(filename, ec)) {
    const std::string dir = headers_dir_of(*config_);
    if (!fs::exists(dir, ec))
      throw file_not_found("Vantorel headers_dir does not exist. Was it deleted while running?");
    throw file_not_found("Cannot find headers file but headers_dir is there. Should be at " + filename);
  }
  int fd = ::open(filename.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw FileSystemError(errno, "cannot open " + filename + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    // A failed write may have changed the file's length already, so the size is read again before
    // the error goes out.
    update_size();
    return FileSystemError(err, std::string(what) + " " + filename + ": " + std::strerror(err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw fail("cannot stat");
  if (truncate && offset != static_cast<std::int64_t>(st.st_size)) {
    if (::ftruncate(fd, offset) != 0) throw fail("cannot truncate");
  }
  if (!pwrite_all(fd, data, offset)) throw fail("cannot write");
  if (::fsync(fd) != 0) throw fail("cannot sync");
  ::close(fd);
  update_size();
}

Target Blockchain::chainwork_of_header_at_height(std::int64_t height) const {
  // The headers of a chunk share the target derived from the chunk before it, so any height in the
  // chunk gives the same work.
  const Target target = get_target(floor_div(height, CHUNK_SIZE) - 1);
  return work_of_target(target);
}

namespace {

// The work of `chain` up to `height`, summed chunk by chunk.  The total at
// each retarget boundary is kept in `cache` under the boundary header's
// hash, so the walk starts from the nearest known boundary at or below the
// last one (or from nothing) and stores every boundary it passes.
// `range_work(first, last)` is the work of the headers first..last of one
// chunk: the whole chunks on the way, then the headers above the last
// boundary.
Target walk_chainwork(const Blockchain& chain, std::int64_t height, std::map<std::string, Target>& cache,
                      const std::function<Target(std::int64_t, std::int64_t)>& range_work) {
  // For height 2 * CHUNK_SIZE + 5 this is 2 * CHUNK_SIZE - 1. With an empty cache the search steps
  // down to -1, whose null hash is seeded with 0, then adds and stores two whole chunks; the last
  // six headers are added in the return statement and not cached.
  const std::int64_t last_retarget = floor_div(height, CHUNK_SIZE) * CHUNK_SIZE - 1;
  std::int64_t cached_height = last_retarget;
  std::optional<Target> running_total;
  while (true) {
    running_total = cached_in(cache, chain.get_hash(cached_height));
    if (running_total) break;
    if (cached_height <= -1) {
      running_total = Target(0);
      break;
    }
    cached_height -= CHUNK_SIZE;
  }
  while (cached_height < last_retarget) {
    *running_total += range_work(cached_height + 1, cached_height + CHUNK_SIZE);
    cached_height += CHUNK_SIZE;
    store_in(cache, chain.get_hash(cached_height), *running_total);
  }
  return *running_total + range_work(last_retarget + 1, height);
}

}  // namespace

Target Blockchain::get_chainwork(std::optional<std::int64_t> height_arg) const {
  const std::int64_t height = height_arg ? *height_arg : std::max<std::int64_t>(0, this->height());
  // Test networks use the height in place of work, because their targets are not checked. Swaps
  // and the ordering of chains there follow length.
  if (net().TESTNET) return Target(height);
  // Every header of a chunk has the target its chunk was checked against.
  return walk_chainwork(*this, height, chainwork_cache(), [this](std::int64_t first, std::int64_t last) -> Target {
    return (last - first + 1) * chainwork_of_header_at_height(last);
  });
}

Target Blockchain::get_real_chainwork(std::optional<std::int64_t> height_arg) const {
  const std::int64_t height = height_arg ? *height_arg : std::max<std::int64_t>(0, this->height());
  if (!net().TESTNET) return get_chainwork(height);
  if (height < 0) return 0;
  if (height > this->height()) throw MissingHeader(height);
  // The work of the headers from `first` to `last` of one chunk: each its
  // own bits; a header of the checkpointed region that is not stored counts
  // with the target its chunk was checked against.
  std::map<std::uint32_t, Target> work_by_bits;
  auto bits_work = [&](std::uint32_t bits) -> const Target& {
    auto it = work_by_bits.find(bits);
    if (it == work_by_bits.end()) it = work_by_bits.emplace(bits, work_of_bits(bits)).first;
    return it->second;
  };
  auto range_work = [&](std::int64_t first, std::int64_t last) {
    Target total = 0;
    const std::int64_t index = floor_div(first, CHUNK_SIZE);
    std::optional<Target> absent_work;
    // The buffer has full length even where headers are absent, as those stay zero, so cutting
    // records out of it below stays in bounds.
    const Bytes raw = read_raw_headers(first, last - first + 1);
    for (std::int64_t h = first; h <= last; ++h) {
      const ByteSpan record = ByteSpan(raw).subspan(static_cast<std::size_t>(h - first) * HEADER_SIZE, HEADER_SIZE);
      if (!is_zero_record(record)) {
        total += bits_work(get_u32(record.data() + 72));
        continue;
      }
      // Above the checkpoints an absent header is an error, not an estimate. Within them its
      // chunk's target is known: the first chunk uses FIRST_PERIOD_TARGET and later ones the entry
      // before their own.
      if (index >= static_cast<std::int64_t>(checkpoints_->size())) throw MissingHeader(h);
      if (!absent_work) {
        Target t = index == 0 ? FIRST_PERIOD_TARGET() : (*checkpoints_)[static_cast<std::size_t>(index - 1)].target;
        // A list taken on a test network carries no targets: count the
        // least work a header can have.
        if (t == 0) t = MAX_TARGET();
        absent_work = work_of_target(t);
      }
      total += *absent_work;
    }
    return total;
  };
  return walk_chainwork(*this, height, real_chainwork_cache(), range_work);
}

Bytes Blockchain::read_raw_headers(std::int64_t first, std::int64_t count) const {
  // Starts from zeros and copies in what exists, so heights that are missing, not yet stored or
  // above the tip stay blank. For first 95, count 10 and a forkpoint of 100, the parent supplies
  // 95 to 99 and this chain's five records go in at byte 400.
  Bytes out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)) * HEADER_SIZE, 0);
  if (count <= 0 || first < 0) return out;
  std::int64_t own_start;
  std::shared_ptr<Blockchain> below;
  {
    std::lock_guard registry(blockchains_lock);
    own_start = forkpoint_;
    below = parent_;
  }
  const std::int64_t end = first + count;
  if (first < own_start && below) {
    const Bytes part = below->read_raw_headers(first, std::min(end, own_start) - first);
    std::copy(part.begin(), part.end(), out.begin());
  }
  std::lock_guard guard(lock_);
  const std::int64_t from = std::max(first, own_start);
  const std::int64_t to = std::min(end, own_start + size_);
  if (from < to) {
    const Bytes part = read_file_range((from - own_start) * HEADER_SIZE, (to - from) * HEADER_SIZE);
    std::copy(part.begin(), part.end(), out.begin() + (from - first) * HEADER_SIZE);
  }
  return out;
}

bool Blockchain::has_minimum_work() const {
  const auto rules = chain_rules();
  // Without a configured minimum a chain passes at once. Otherwise its real work is summed and
  // compared; if the work cannot be determined, the answer is false.
  if (!rules->minimum_work) return true;
  try {
    const std::int64_t tip = height();
    if (tip < 0) return *rules->minimum_work <= 0;
    const std::string tip_hash = get_hash(tip);
    {
      std::lock_guard guard(lock_);
      // Work depends on the tip alone, so a success is remembered for that tip and that minimum. A
      // negative answer is not stored and is worked out again on the next call. The lock is not
      // held during the sum.
      if (enough_work_memo_ && enough_work_memo_->first == tip_hash && enough_work_memo_->second == *rules->minimum_work)
        return true;
    }
    if (get_real_chainwork(tip) < *rules->minimum_work) return false;
    std::lock_guard guard(lock_);
    enough_work_memo_.emplace(tip_hash, *rules->minimum_work);
    return true;
  } catch (const std::exception& e) {
    logger().debugf("cannot tell the chain's work: {}", e.what());
    return false;
  }
}

void Blockchain::swap_with_parent() {
  std::lock_guard guard(lock_);
  std::size_t count = 0;
  // One swap may not be enough: the chain takes over its old parent's parent and may have more
  // work than that one too. The number of registered chains bounds the loop.
  while (swap_with_parent_once()) {
    ++count;
    if (count > blockchains.size())
      throw BlockchainError("swapping fork with parent too many times: " + std::to_string(count));
  }
}

bool Blockchain::swap_with_parent_once() {
  std::shared_ptr<Blockchain> old_parent = parent();
  if (!old_parent) return false;
  // On equal work the parent keeps its place, so two branches of the same weight do not swap back
  // and forth.
  if (old_parent->get_chainwork() >= get_chainwork()) return false;
  // Both chains' files change: take both chain locks (together, so that
  // the order does not matter), then the registry lock for the identities.
  std::scoped_lock chains(lock_, old_parent->lock_);
  std::vector<std::shared_ptr<Blockchain>> siblings;
  {
    std::lock_guard registry(blockchains_lock);
    // The parent was read before the locks were taken, so another thread may have swapped
    // meanwhile. In that case nothing is done.
    if (parent_ != old_parent) return false;
    const std::int64_t forkpoint = forkpoint_;
    // Example: the parent starts at 0 with height 104 and this chain at 100 with 7 headers. The
    // parent's own branch is then 5 headers from byte 8000 of its file. After the swap the main
    // file holds 0 to 99 and our 7, the fork file holds those 5, and this object is the main
    // chain.
    const std::int64_t parent_branch_size = old_parent->height() - forkpoint + 1;
    if (parent_branch_size <= 0) return false;  // nothing of the parent's own to exchange
    logger().infof("swapping {} {}", forkpoint_, old_parent->forkpoint_);
    const std::int64_t parent_offset = (forkpoint - old_parent->forkpoint_) * HEADER_SIZE;
    const Bytes my_data = read_file_range(0, size_ * HEADER_SIZE);
    const Bytes parent_data = old_parent->read_file_range(parent_offset, parent_branch_size * HEADER_SIZE);
    if (static_cast<std::int64_t>(my_data.size()) != size_ * HEADER_SIZE ||
        static_cast<std::int64_t>(parent_data.size()) != parent_branch_size * HEADER_SIZE)
      throw BlockchainError("cannot swap chains: a header file is shorter than its size");
    // Children of the old parent other than this chain, before the exchange.
    for (const auto& chain : blockchains.values())
      if (chain.get() != this && chain->parent_ == old_parent) siblings.push_back(chain);

    // The old parent's branch goes into our file, which then takes the old
    // parent's new name: forkpoint and previous hash ours, id its first header.
    const std::string parent_new_id = hash_raw_header(ByteSpan(parent_data).first(HEADER_SIZE));
    SwapJournal journal;
    journal.fork_file = relative_path();
    journal.parent_file = old_parent->relative_path();
    journal.renamed_fork_file = chain_file_name(forkpoint, prev_hash_.value_or(""), parent_new_id);
    journal.parent_offset = static_cast<std::uint64_t>(parent_offset);
    journal.fork_contents = parent_data;
    journal.parent_tail = my_data;
    const std::string dir = headers_dir_of(*config_);
    write_journal(dir, journal);
    try {
      // Both files now change on disk. Applying the journal again is safe after a partial try,
      // hence the second attempt. The objects' identities change only after it succeeds, so memory
      // does not run ahead of the files.
      apply_journal(dir, journal);
    } catch (const std::exception& e) {
      logger().warning(std::string("swap interrupted, trying once more: ") + e.what());
      try {
        apply_journal(dir, journal);
      } catch (...) {
        // The journal stays: the next start completes the swap.
        update_size();
        old_parent->update_size();
        throw;
      }
    }
    const std::string my_old_id = forkpoint_hash_;
    const std::string parent_old_id = old_parent->forkpoint_hash_;
    // Exchange the identities.
    parent_ = old_parent->parent_;
    // This chain has already taken over the old parent's parent and now becomes the parent itself.
    // It also takes over the old parent's id, so the main chain is still registered under the
    // genesis hash that get_best_chain looks up. shared_from_this requires the chain to be owned
    // by a shared pointer.
    old_parent->parent_ = shared_from_this();
    std::swap(forkpoint_, old_parent->forkpoint_);
    forkpoint_hash_ = parent_old_id;
    std::swap(prev_hash_, old_parent->prev_hash_);
    old_parent->forkpoint_hash_ = parent_new_id;
    update_size();
    old_parent->update_size();
    // Both old ids go before the new ones are set, since one id passes from one object to the
    // other and the other id is replaced by a new one.
    blockchains.erase(my_old_id);
    blockchains.erase(parent_old_id);
    blockchains.set(forkpoint_hash_, shared_from_this());
    blockchains.set(old_parent->forkpoint_hash_, old_parent);
  }
  // Children of the old parent that branch off below the swapped part now
  // hang on this chain.  Checked without the registry lock: reading our
  // headers may take the locks of the chains below us.
  std::vector<std::shared_ptr<Blockchain>> moved;
  for (const auto& child : siblings) {
    // With the swapped part starting at 100, a child branching at 50 finds its previous header,
    // 49, on this chain and moves over. One branching at 103 builds on header 102 of the old
    // parent's branch and stays with it.
    const std::optional<std::string> prev = child->get_prev_hash();
    if (prev && check_hash(child->forkpoint() - 1, *prev)) moved.push_back(child);
  }
  std::lock_guard registry(blockchains_lock);
  for (const auto& child : moved)
    if (child->parent_ == old_parent) child->parent_ = shared_from_this();
  return true;
}

std::shared_ptr<Blockchain> Blockchain::fork(const std::shared_ptr<Blockchain>& parent, const BlockHeader& header) {
  // The header must pass the full check against the parent before any file is created or emptied.
  // A chain left over with the same name would be truncated below.
  if (!parent->can_connect(header, false)) throw BlockchainError("forking header does not connect to parent chain");
  // A header right after the tip extends the chain; a fork branches below it.
  if (header.block_height > parent->height())
    throw BlockchainError("forking header does not branch below the tip of the parent chain");
  const std::int64_t forkpoint = header.block_height;
  const std::string prev_hash = parent->get_hash(forkpoint - 1);
  auto chain = std::make_shared<Blockchain>(parent->config(), forkpoint, parent, hash_header(header), prev_hash,
                                            parent->checkpoints_);
  std::lock_guard guard(chain->lock_);
  const std::string filename = chain->path();
  make_dir((fs::path(filename).parent_path()).string());
  int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw FileSystemError(errno, "cannot create " + filename + ": " + std::strerror(errno));
  ::close(fd);
  chain->update_size();
  // The chain is registered before its first header is saved, because saving can swap it with the
  // parent at once, and the swap replaces registry entries by id.
  blockchains.set(chain->get_id(), chain);
  chain->save_header(header);
  return chain;
}

bool Blockchain::is_tip_stale(std::optional<std::int64_t> now) const {
  const std::int64_t current =
      now ? *now
          : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::optional<BlockHeader> tip;
  // A tip that is missing or cannot be read counts as stale, which is the cautious answer for a
  // caller deciding whether the chain is up to date.
  try {
    tip = header_at_tip();
  } catch (const BlockchainError&) {
  }
  if (!tip) return true;
  return static_cast<std::int64_t>(tip->timestamp) < current - STALE_TIP_DELAY;
}

std::vector<std::shared_ptr<Blockchain>> Blockchain::get_direct_children() const {
  std::vector<std::shared_ptr<Blockchain>> out;
  std::lock_guard registry(blockchains_lock);
  for (const auto& chain : blockchains.values())
    if (chain->parent_.get() == this) out.push_back(chain);
  return out;
}

std::optional<std::int64_t> Blockchain::get_max_child() const {
  std::optional<std::int64_t> best;
  for (const auto& child : get_direct_children()) {
    const std::int64_t fp = child->forkpoint();
    if (!best || fp > *best) best = fp;
  }
  return best;
}

std::int64_t Blockchain::get_max_forkpoint() const {
  const auto child = get_max_child();
  return child ? *child : forkpoint();
}

// Counts the headers above the highest fork, including the one at its forkpoint. With height 106
// and children at 50 and 100 that is 106 - 100 + 1 = 7; without children it counts from the
// chain's own forkpoint.
std::int64_t Blockchain::get_branch_size() const { return height() - get_max_forkpoint() + 1; }

std::string Blockchain::get_name() const { return lstrip_zeros(get_hash(get_max_forkpoint())).substr(0, 10); }

std::map<const Blockchain*, std::int64_t> Blockchain::get_parent_heights() const {
  std::lock_guard guard(lock_);
  std::lock_guard registry(blockchains_lock);
  // Maps this chain to its height and each ancestor to the last height it shares with this chain,
  // one below the forkpoint of the child on the path. Both locks are held so that a swap cannot
  // change the links halfway.
  std::map<const Blockchain*, std::int64_t> result{{this, height()}};
  const Blockchain* chain = this;
  while (chain->parent_) {
    const std::int64_t h = chain->forkpoint_ - 1;
    chain = chain->parent_.get();
    result[chain] = h;
  }
  return result;
}

std::int64_t Blockchain::get_height_of_last_common_block_with_chain(const Blockchain& other) const {
  std::int64_t last_common = 0;
  const auto ours = get_parent_heights();
  const auto theirs = other.get_parent_heights();
  // Two forks of one chain, at 100 and 120, share it up to 99 and 119; the smaller value, 99, is
  // the last common block. If no chain is shared, the result stays 0.
  for (const auto& [chain, height] : ours) {
    auto it = theirs.find(chain);
    if (it != theirs.end()) last_common = std::max(last_common, std::min(height, it->second));
  }
  return last_common;
}

json Blockchain::get_checkpoints() const {
  json out = json::array();
  // Counts the whole chunks below the tip's chunk. A chain whose tip is the last header of a chunk
  // does not yet list that chunk: height 2 * CHUNK_SIZE - 1 gives 1.
  const std::int64_t n = floor_div(height(), CHUNK_SIZE);
  for (std::int64_t index = 0; index < n; ++index) {
    // Inside the checkpointed region the checkpoints answer, filled or not.
    const std::int64_t h = (index + 1) * CHUNK_SIZE - 1;
    out.push_back(
        json::array({get_hash(h), json_decimal(Decimal::from_int(get_target(index))), get_timestamp(h)}));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Module operations

std::shared_ptr<Blockchain> get_best_chain() { return blockchains.get(net().GENESIS); }

void init_headers_file_for_best_chain() {
  std::shared_ptr<Blockchain> best = get_best_chain();
  if (!best) return;
  std::lock_guard guard(best->lock());
  const std::string filename = best->path();
  const std::int64_t length = static_cast<std::int64_t>(HEADER_SIZE) * CHUNK_SIZE *
                              static_cast<std::int64_t>(best->checkpoints().size());
  std::error_code ec;
  const bool exists = fs::exists(filename, ec);
  const std::int64_t current = exists ? static_cast<std::int64_t>(fs::file_size(filename, ec)) : -1;
  // The main file must at least cover the checkpointed region, because headers are placed there by
  // height and later ones follow behind it. A shorter file is emptied and built anew, while one
  // that is long enough is left alone.
  if (!exists || ec || current < length) {
    int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw FileSystemError(errno, "cannot create " + filename + ": " + std::strerror(errno));
    if (length > 0) {
      const std::uint8_t zero = 0;
      // Writing the last byte gives the file its full length, and the bytes before it read as
      // zeros, which read_header takes as headers not stored yet.
      if (::pwrite(fd, &zero, 1, length - 1) != 1) {
        const int err = errno;
        ::close(fd);
        throw FileSystemError(err, "cannot pre-size " + filename + ": " + std::strerror(err));
      }
    }
    ::fsync(fd);
    ::close(fd);
    ensure_sparse_file(filename);
  }
  best->update_size();
}

void read_blockchains(const SimpleConfig& config) {
  read_blockchains(config, net().CHECKPOINTS());
}

void read_blockchains(const SimpleConfig& config, const json& checkpoint_list) {
  // The rules come first because the checks below use them. An interrupted swap is completed
  // before any chain is created, as each constructor takes its size from the file.
  set_chain_rules(chain_rules_for(config));
  auto checkpoints = std::make_shared<const Checkpoints>(parse_checkpoints(checkpoint_list, "the header chain"));
  blockchains.clear();
  if (!scrypt_library_available()) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      std::fputs("Warning: package scrypt not available; synchronization could be very slow\n", stderr);
      module_logger().warning("package scrypt not available; synchronization could be very slow");
    });
  }
  recover_interrupted_swap(get_headers_dir(config));
  auto best = std::make_shared<Blockchain>(config, 0, nullptr, net().GENESIS, std::nullopt, checkpoints);
  blockchains.set(net().GENESIS, best);
  init_headers_file_for_best_chain();

  const std::int64_t max_cp = best->max_checkpoint();
  // If the file reaches beyond the checkpoints, its first header there must connect to them. If it
  // does not, for example after the checkpoint list changed, the whole main file is discarded and
  // fetched anew.
  if (best->height() > max_cp) {
    bool connects = false;
    try {
      std::optional<BlockHeader> after = best->read_header(max_cp + 1);
      connects = after && best->can_connect(after, false);
    } catch (const std::exception&) {
      connects = false;
    }
    if (!connects) {
      module_logger().info("[blockchain] deleting best chain. cannot connect header after last cp to last cp.");
      std::error_code ec;
      fs::remove(best->path(), ec);
      best->update_size();
      // Start again from an empty, pre-sized file, so that headers can be
      // saved without a restart.
      init_headers_file_for_best_chain();
    }
  }

  const fs::path fdir = fs::path(get_headers_dir(config)) / "forks";
  make_dir(fdir.string());
  struct ForkFile {
    std::int64_t forkpoint;
    std::string name;
    std::string prev_hash;
    std::string first_hash;
  };
  std::vector<ForkFile> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fdir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("fork2_", 0) != 0 || name.find('.') != std::string::npos) continue;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      std::size_t pos = name.find('_', start);
      parts.push_back(name.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
      if (pos == std::string::npos) break;
      start = pos + 1;
    }
    // "fork2_100_ab_cd" splits into four parts, and both hashes are padded back to 64 digits. At
    // most 11 digits are allowed for the forkpoint, so the number conversion below cannot
    // overflow. Files with other names are skipped, not deleted.
    const bool well_formed =
        parts.size() == 4 && !parts[1].empty() && parts[1].size() < 12 &&
        std::all_of(parts[1].begin(), parts[1].end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        is_hex_digits(pad_hash(parts[2]), 64) && is_hex_digits(pad_hash(parts[3]), 64);
    if (!well_formed) {
      module_logger().warningf("[blockchain] ignoring file with a malformed name: {}", name);
      continue;
    }
    files.push_back({std::stoll(parts[1]), name, pad_hash(parts[2]), pad_hash(parts[3])});
  }
  // A fork can have another fork as parent, and a parent starts below its children. Loading by
  // ascending forkpoint therefore has it registered when the child looks for it.
  std::stable_sort(files.begin(), files.end(),
                   [](const ForkFile& a, const ForkFile& b) { return a.forkpoint < b.forkpoint; });

  for (const auto& file : files) {
    // Plain names, not a structured binding: the lambda below captures them.
    const std::int64_t forkpoint = file.forkpoint;
    const std::string& filename = file.name;
    const std::string& prev_hash = file.prev_hash;
    const std::string& first_hash = file.first_hash;
    auto delete_chain = [&](const std::string& reason) {
      module_logger().info(fmt::format("[blockchain] deleting chain {}: {}", filename, reason));
      std::error_code rm;
      fs::remove(fdir / filename, rm);
    };
    // This also covers forkpoint 0, as max_cp is at least 0, so the constructor below does not
    // throw for the forkpoint.
    if (forkpoint <= max_cp) {
      delete_chain("deleting fork below max checkpoint");
      continue;
    }
    std::shared_ptr<Blockchain> parent;
    for (const auto& chain : blockchains.values()) {
      if (chain->check_hash(forkpoint - 1, prev_hash)) {
        parent = chain;
        break;
      }
    }
    if (!parent) {
      delete_chain("cannot find parent for chain");
      continue;
    }
    auto chain = std::make_shared<Blockchain>(config, forkpoint, parent, first_hash, prev_hash, checkpoints);
    std::optional<BlockHeader> first;
    try {
      first = chain->read_header(forkpoint);
    } catch (const std::exception&) {
    }
    // The file's contents must match its name. An empty or unreadable file leaves no header, whose
    // null hash differs from a real first hash, so it is deleted too.
    if (hash_header(first) != first_hash) {
      delete_chain("incorrect first hash for chain");
      continue;
    }
    // Checks the first header's link, target and work against the parent; the later headers in the
    // file are not checked again here.
    if (!parent->can_connect(first, false)) {
      delete_chain("cannot connect chain to parent");
      continue;
    }
    blockchains.set(first_hash, chain);
  }
}

std::shared_ptr<Blockchain> check_header(const std::optional<BlockHeader>& header) {
  if (!header) return nullptr;
  for (const auto& chain : blockchains.values())
    if (chain->check_header(header)) return chain;
  return nullptr;
}

std::shared_ptr<Blockchain> can_connect(const std::optional<BlockHeader>& header) {
  if (!header) return nullptr;
  for (const auto& chain : blockchains.values())
    if (chain->can_connect(header)) return chain;
  return nullptr;
}

std::vector<std::shared_ptr<Blockchain>> get_chains_that_contain_header(std::int64_t height,
                                                                        const std::string& header_hash) {
  std::vector<std::pair<Target, std::shared_ptr<Blockchain>>> found;
  for (const auto& chain : blockchains.values()) {
    // Chains share history below their forkpoints, so several can contain the same header. The
    // result lists them with the most work first, and one whose work cannot be computed counts as
    // 0 and comes last instead of failing the search.
    if (!chain->check_hash(height, header_hash)) continue;
    Target work = 0;
    try {
      work = chain->get_chainwork();
    } catch (const std::exception&) {
    }
    found.emplace_back(std::move(work), chain);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::shared_ptr<Blockchain>> out;
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

}  // namespace vantorel
