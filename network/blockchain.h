// The header chain: 80-byte block headers on disk, one file per chain,
// checked for linking, scrypt proof of work, difficulty retargeting and
// checkpoints; competing chains (forks) kept side by side, each with its
// accumulated work, and a fork swapped with its parent once it has more work,
// so that the main header file always holds the strongest chain.
//
// Files in the data directory: "blockchain_headers" for the main chain
// (pre-sized to cover the checkpointed region, which is filled lazily; a
// record of 80 zero bytes is a header not yet present) and one file per fork
// in "forks", named "fork2_<forkpoint>_<previous hash>_<forkpoint hash>"
// with the hashes' leading zeros removed; "blockchain_headers_swap" only
// while a swap is under way (see set_swap_fault_hook).
//
// Locks: each chain has a re-entrant lock over its file and size; the
// registry has `blockchains_lock`, which also guards every chain's forkpoint,
// parent and hashes (they change only when chains are swapped).  A chain's own
// lock is always taken before the registry lock, and a chain lock is never
// newly taken while the registry lock is held.  Chain locks are taken from a
// fork towards the main chain (a read below the forkpoint asks the parent
// without holding the fork's lock); a swap takes the fork's and the parent's
// locks together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/logging.h"
#include "core/util.h"

namespace vantorel {

class SimpleConfig;

using json = nlohmann::ordered_json;
using Target = boost::multiprecision::cpp_int;

inline constexpr int HEADER_SIZE = 80;
// Headers per chunk: one difficulty period.
inline constexpr int CHUNK_SIZE = 2016;
// Two and a half minutes per block.
inline constexpr std::int64_t TARGET_TIMESPAN = 302400;
inline constexpr std::int64_t MIN_TIMESPAN = TARGET_TIMESPAN / 4;   // 75600
inline constexpr std::int64_t MAX_TIMESPAN = TARGET_TIMESPAN * 4;   // 1209600
// A tip older than this (seconds) is stale.
inline constexpr std::int64_t STALE_TIP_DELAY = 28800;

// 0x00000fffff00...00 (compact 0x1e0fffff).
const Target& MAX_TARGET();
// The target of the headers of the first period (chunk index -1):
// 0x00000ffff000...00 (compact 0x1e0ffff0).
const Target& FIRST_PERIOD_TARGET();

inline const std::string NULL_HASH_HEX(64, '0');

// ---------------------------------------------------------------------------
// Errors

// "Invalid header: <hex of the input>" for no bytes, "Invalid header length:
// <n>" for any other length than 80.
VANTOREL_DEFINE_ERROR(InvalidHeader, VantorelError)
// A failure of the chain store: verification failures ("prev hash mismatch:
// ...", "insufficient proof of work: ..."), a short read, a fork that does
// not connect, too many swaps.
VANTOREL_DEFINE_ERROR(BlockchainError, VantorelError)

// A header the chain does not hold (also one that a retarget needs).  The
// text is the height.
class MissingHeader : public BlockchainError {
 public:
  explicit MissingHeader(std::int64_t height);
  std::int64_t height() const noexcept { return height_; }
  const char* kind() const noexcept override { return "MissingHeader"; }

 private:
  std::int64_t height_;
};

// ---------------------------------------------------------------------------
// Header records

struct BlockHeader {
  std::uint32_t version = 0;
  // Display order (byte-reversed) hex; none reads as 64 zeros.
  std::optional<std::string> prev_block_hash;
  std::string merkle_root;  // display order hex
  std::uint32_t timestamp = 0;
  std::uint32_t bits = 0;
  std::uint32_t nonce = 0;
  // The height the record was read at; not serialised.
  std::int64_t block_height = 0;

  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

// 80 bytes.  ValueError for a hash that is not 64 hexadecimal digits.
Bytes serialize_header(const BlockHeader& header);
// InvalidHeader for anything but 80 bytes.
BlockHeader deserialize_header(ByteSpan data, std::int64_t height);

// Double SHA-256 of the serialised header, byte-reversed hex.  No record
// gives 64 zeros.
std::string hash_header(const std::optional<BlockHeader>& header);
std::string hash_raw_header(ByteSpan data);
// The proof-of-work hash: scrypt (N=1024, r=1, p=1, 32 bytes) with the 80
// serialised bytes as password and salt; the bytes in output order.
Bytes pow_hash_raw_header(ByteSpan data);
Bytes pow_hash_header(const BlockHeader& header);
// The proof-of-work hash read as a little-endian number.
Target pow_hash_as_num(ByteSpan data);

// Whether the crypto library's scrypt works.  Without it the proof-of-work
// hash uses pow_hash_fallback (and read_blockchains prints "Warning: package
// scrypt not available; synchronization could be very slow" once).
bool scrypt_library_available();
// Our own scrypt (N=1024, r=1, p=1, 32 bytes) of one serialised header, the
// header serving as password and salt.  ValueError "header must be 80 bytes".
Bytes pow_hash_fallback(ByteSpan header);

// The proof of work of a chunk is checked on several threads, started per
// call (never before the first chunk is checked).  `threads` caps them; 0
// (the default) means one per hardware thread.  The cap applies to every
// chain of the process.
void set_max_pow_threads(unsigned threads);
// The number of threads a chunk check may use now (at least 1).
unsigned max_pow_threads();
// The position of the first of the 80-byte `headers` whose proof-of-work hash
// exceeds `target` (a target below 2^256), or none when all of them meet it.
// Headers after a failing one may be left unchecked.
std::optional<std::size_t> find_insufficient_pow(ByteSpan headers, const Target& target);

// Compact targets.  BlockchainError "First part of bits should be in [0x03,
// 0x1e]" or "Second part of bits should be in [0x8000, 0x7fffff]".
Target bits_to_target(std::uint32_t bits);
// ValueError for a negative target or one of more than 31 bytes.
std::uint32_t target_to_bits(const Target& target);

// Work of one header meeting `target`: floor((2^256 - t - 1) / (t + 1)) + 1.
Target work_of_target(const Target& target);
// Work of one header from its own compact bits, as a full node counts it:
// any exponent (regtest headers carry 0x20), and 0 for bits that give no
// usable target (zero, negative or at least 2^256).
Target work_of_bits(std::uint32_t bits);

// ---------------------------------------------------------------------------
// Rules every accepted chain must meet beyond its own checks

struct ChainRules {
  // The least accumulated work (from the headers' bits) of a chain the
  // wallet takes as its chain; none: no minimum.
  std::optional<Target> minimum_work;
  // Block hashes (display order) a chain must have at these heights: a
  // header there with another hash is refused like one that fails its
  // checks.
  std::map<std::int64_t, std::string> checkpoint_hashes;
};

// The process's rules: the active network's unless set for it (rules set
// while another network was active give way to the network's own).
std::shared_ptr<const ChainRules> chain_rules();
void set_chain_rules(ChainRules rules);
// The active network's rules; on regtest the settings
// `regtest_minimum_chain_work` (a number, or a text of decimal digits or of
// "0x" and hex digits) and `regtest_checkpoint_hashes` (an object as in
// "checkpoint_hashes.json") replace them, for tests.  A setting that does
// not parse is ignored with a warning.
ChainRules chain_rules_for(const SimpleConfig& config);
// The hash listed for that height when it is not `header_hash` (none when
// nothing is listed there or the hashes agree).
std::optional<std::string> conflicting_checkpoint_hash(std::int64_t height, const std::string& header_hash);

// ---------------------------------------------------------------------------
// Checkpoints

// The hash and timestamp of the last header of a chunk, and the target of
// the chunk after it.
struct Checkpoint {
  std::string hash;
  Target target;
  std::uint32_t timestamp = 0;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
using Checkpoints = std::vector<Checkpoint>;

// A checkpoint list in its file shape: [[hash, target, timestamp], ...],
// the target a JSON integer, an exact decimal integer, or a text of decimal
// digits (or "0x" and hex digits).  Anything malformed gives an empty list
// (with a warning when `what` is not empty); a list is taken whole or not at
// all, since an entry's position is its chunk.
Checkpoints parse_checkpoints(const json& value, const std::string& what = "");
// The network's list (net().CHECKPOINTS()).
std::shared_ptr<const Checkpoints> network_checkpoints();

// ---------------------------------------------------------------------------
// Chains

class Blockchain : public Logger, public std::enable_shared_from_this<Blockchain> {
 public:
  // BlockchainError "cannot fork below max checkpoint. forkpoint: <n>" for
  // 0 < forkpoint <= max checkpoint; ValueError for hashes that are not 64
  // hexadecimal digits.  Null checkpoints: the network's.  Reads the size of
  // the chain's file (0 when there is none).  `config` must outlive the chain.
  Blockchain(const SimpleConfig& config, std::int64_t forkpoint, std::shared_ptr<Blockchain> parent,
             std::string forkpoint_hash, std::optional<std::string> prev_hash,
             std::shared_ptr<const Checkpoints> checkpoints = nullptr);
  ~Blockchain() override;

  std::string diagnostic_name() const override;

  // Creates a chain from a header that connects to `parent` below its tip,
  // creates its file, saves the header into it and registers it.
  // BlockchainError "forking header does not connect to parent chain".
  static std::shared_ptr<Blockchain> fork(const std::shared_ptr<Blockchain>& parent, const BlockHeader& header);

  const SimpleConfig& config() const { return *config_; }
  std::recursive_mutex& lock() const { return lock_; }

  std::int64_t forkpoint() const;
  std::shared_ptr<Blockchain> parent() const;
  // The hash of the header at the forkpoint: the chain's id.
  std::string get_id() const;
  std::string get_forkpoint_hash() const { return get_id(); }
  // The hash of the header at forkpoint - 1 (none for the main chain).
  std::optional<std::string> get_prev_hash() const;
  const Checkpoints& checkpoints() const { return *checkpoints_; }
  std::int64_t max_checkpoint() const;

  // The chain's file: the main header file, or its file in "forks".
  std::string path() const;
  // Records in the chain's file.
  std::int64_t size() const;
  std::int64_t height() const;
  // Re-reads the size from the file.
  void update_size();

  // No value for heights out of the chain and for a record of zeros.  Below
  // the forkpoint the parent answers.  BlockchainError "Expected to read a
  // full header. This was only <n> bytes" when the file is shorter than its
  // size said (the size is then re-read from the file).
  std::optional<BlockHeader> read_header(std::int64_t height) const;
  std::optional<BlockHeader> header_at_tip() const;
  // -1: 64 zeros; 0: the genesis hash; a checkpoint height: the checkpoint's
  // hash; else the stored header's hash (MissingHeader without one).
  std::string get_hash(std::int64_t height) const;
  bool check_hash(std::int64_t height, const std::string& header_hash) const;
  bool check_header(const std::optional<BlockHeader>& header) const;
  std::uint32_t get_timestamp(std::int64_t height) const;
  // The target that headers of chunk index+1 must meet; 0 on the test
  // networks.  MissingHeader when the headers of a retarget are absent.
  Target get_target(std::int64_t index) const;

  // Checks one header (see the failure texts in the source).
  static void verify_header(const BlockHeader& header, const std::string& prev_hash, const Target& target,
                            const std::optional<std::string>& expected_header_hash = std::nullopt);
  // Checks the headers of chunk `index` (2016 or fewer, 80 bytes each) in
  // order, as verify_header would one by one; the first failing header is
  // reported.  On mainnet their proof of work is checked in parallel (see
  // set_max_pow_threads).
  void verify_chunk(std::int64_t index, ByteSpan data) const;
  bool can_connect(const std::optional<BlockHeader>& header, bool check_height = true) const;
  bool connect_chunk(std::int64_t index, const std::string& hex);

  void save_chunk(std::int64_t index, ByteSpan data);
  // BlockchainError unless the header's height is forkpoint + size.
  void save_header(const BlockHeader& header);
  // FileSystemError (ENOENT) "Vantorel headers_dir does not exist. Was it
  // deleted while running?" or "Cannot find headers file but headers_dir is
  // there. Should be at <path>".
  void write(ByteSpan data, std::int64_t offset, bool truncate = true);

  // Accumulated work up to a height (default: the tip, at least 0).
  Target get_chainwork(std::optional<std::int64_t> height = std::nullopt) const;
  Target chainwork_of_header_at_height(std::int64_t height) const;
  // The work up to a height (default: the tip) as a full node counts it,
  // from each header's own bits; the checkpoint targets stand for headers
  // of the checkpointed region that are not stored.  Cached per chunk.  On
  // mainnet, where every header meets its period's target exactly, it is
  // get_chainwork.  MissingHeader for a height above the tip.
  Target get_real_chainwork(std::optional<std::int64_t> height = std::nullopt) const;
  // Whether the chain carries at least the minimum work of chain_rules()
  // (always without a minimum); remembered per tip.
  bool has_minimum_work() const;

  // Swaps with the parent while this chain has strictly more work.
  void swap_with_parent();

  // No tip, or the tip more than STALE_TIP_DELAY before `now` (seconds since
  // the epoch; default the clock).
  bool is_tip_stale(std::optional<std::int64_t> now = std::nullopt) const;

  std::vector<std::shared_ptr<Blockchain>> get_direct_children() const;
  std::optional<std::int64_t> get_max_child() const;
  std::int64_t get_max_forkpoint() const;
  std::int64_t get_branch_size() const;
  std::string get_name() const;
  std::map<const Blockchain*, std::int64_t> get_parent_heights() const;
  std::int64_t get_height_of_last_common_block_with_chain(const Blockchain& other) const;
  // [[hash, target, timestamp], ...] for each complete chunk below the tip.
  json get_checkpoints() const;

 private:
  bool swap_with_parent_once();
  // The chain's file relative to the headers directory.
  std::string relative_path() const;
  std::int64_t file_size_records() const;
  Bytes read_file_range(std::int64_t offset, std::int64_t length) const;
  // `count` records from height `first` on, below the forkpoint from the
  // parents; 80 zero bytes for each height the chain does not hold.
  Bytes read_raw_headers(std::int64_t first, std::int64_t count) const;
  Blockchain* main_chain();

  const SimpleConfig* config_;
  std::shared_ptr<const Checkpoints> checkpoints_;
  mutable std::recursive_mutex lock_;
  // Guarded by blockchains_lock.
  std::int64_t forkpoint_;
  std::shared_ptr<Blockchain> parent_;
  std::string forkpoint_hash_;
  std::optional<std::string> prev_hash_;
  mutable std::int64_t size_ = 0;  // guarded by lock_
  // The tip hash and the minimum has_minimum_work last found enough work
  // for (lock_).
  mutable std::optional<std::pair<std::string, Target>> enough_work_memo_;
};

// ---------------------------------------------------------------------------
// The registry of chains, keyed by id, in registration order.

class BlockchainMap {
 public:
  std::shared_ptr<Blockchain> get(const std::string& id) const;
  bool contains(const std::string& id) const;
  // Replaces the entry of that id in place, or appends.
  void set(const std::string& id, std::shared_ptr<Blockchain> chain);
  void erase(const std::string& id);
  void clear();
  std::size_t size() const;
  std::vector<std::pair<std::string, std::shared_ptr<Blockchain>>> items() const;
  std::vector<std::shared_ptr<Blockchain>> values() const;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<Blockchain>>> entries_;
};

// Every method of `blockchains` takes this lock itself; hold it across
// several calls to see one state.
extern std::recursive_mutex blockchains_lock;
extern BlockchainMap blockchains;

// Loads the registry from the data directory (clearing it first), and sets
// the chain rules (chain_rules_for).  The overload takes a checkpoint list in
// file shape instead of the network's.
void read_blockchains(const SimpleConfig& config);
void read_blockchains(const SimpleConfig& config, const json& checkpoints);
// Pre-sizes the main header file and refreshes the best chain's size.
void init_headers_file_for_best_chain();
// The chain in the main header file (null before read_blockchains).
std::shared_ptr<Blockchain> get_best_chain();
// The first registered chain that holds the header / whose tip it extends.
std::shared_ptr<Blockchain> check_header(const std::optional<BlockHeader>& header);
std::shared_ptr<Blockchain> can_connect(const std::optional<BlockHeader>& header);
// The chains holding that hash at that height, most work first.
std::vector<std::shared_ptr<Blockchain>> get_chains_that_contain_header(std::int64_t height,
                                                                        const std::string& header_hash);

// The process-wide chain-work caches (chunk-end hash -> work up to it).
void clear_chainwork_cache();

// A swap rewrites two chain files and renames one.  It first writes a
// journal, "blockchain_headers_swap" beside the main header file, holding
// what the two files will contain; read_blockchains completes a journal it
// finds (and drops an unfinished one), so that a swap cut short by a crash
// leaves either the old chains or the swapped ones, never a file that holds
// headers of both branches.
//
// For tests: called at each step of a swap ("journal written", "fork file
// written", "parent file written", "fork file renamed"); an exception thrown
// by it interrupts the swap there.  Null: no hook.
void set_swap_fault_hook(std::function<void(std::string_view step)> hook);

}  // namespace vantorel
