/*
 * Tracks which HTLCs and fee rates belong to which commitment of the local and the remote side of
 * a channel. The persistent log map is the stored truth, and an in-memory mirror of it answers
 * most queries. An update first gets a commitment number on the side that receives it; signing
 * raises that side's latest number, and the revocation that follows passes the update on to the
 * other side's next commitment. Removals that lie in revoked commitments of both sides leave the
 * active sets, while their effect on balances is kept as a running sum. The log also holds raw
 * messages for replay and the tables of HTLCs awaiting a decision.
 */
#include "lightning/lnhtlc.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/literal.h"
#include "wallet/wallet_db.h"

namespace vantorel::ln {

namespace {

using Ctn = std::optional<std::int64_t>;

// Fixes the order of every walk over both sides: local first, then remote.
constexpr std::array<HTLCOwner, 2> kOwners = {LOCAL, REMOTE};

// Relies on the enum's values being 1 and -1, the same numbers that key_of() writes as map keys;
// the balance sums multiply by it.
int sign_of(HTLCOwner o) { return static_cast<int>(o); }
std::size_t index_of(HTLCOwner o) { return o == LOCAL ? 0 : 1; }
const char* key_of(HTLCOwner o) { return o == LOCAL ? "1" : "-1"; }
// The proposer of the HTLCs that `subject` sent or received: for REMOTE and RECEIVED this gives
// LOCAL, since what the remote received we proposed.
HTLCOwner party_of(HTLCOwner subject, Direction direction) { return direction == SENT ? subject : -subject; }

// An unknown commitment number is written as null, so that it stays distinct from commitment 0.
json ctn_json(const Ctn& c) { return c ? json(*c) : json(nullptr); }

[[noreturn]] void malformed(std::string_view what) {
  throw ValueError("malformed HTLC log (" + std::string(what) + ")");
}

// A decimal key of one of the log's maps.
std::int64_t parse_key(const std::string& key, std::string_view where) {
  std::int64_t value = 0;
  const char* end = key.data() + key.size();
  auto [ptr, ec] = std::from_chars(key.data(), end, value);
  // The whole string has to be consumed, so "12a" and the empty key are refused. A minus sign
  // passes, so a caller that needs a non-negative number checks that itself, as load() does for
  // fee updates.
  if (key.empty() || ec != std::errc() || ptr != end || key.front() == '+') malformed(std::string(where) + " key " + key);
  return value;
}

const json& json_of(const StoredValue& v, std::string_view where) {
  if (!v.is_json()) malformed(where);
  return v.as_json();
}

std::int64_t int_of(const json& v, std::string_view where) {
  // A number stored as a floating-point value, such as 1.0, is refused even though it is whole.
  if (!v.is_number_integer()) malformed(where);
  return v.get<std::int64_t>();
}

// Null means the commitment number is not known yet; anything else has to be an integer.
Ctn ctn_of(const json& v, std::string_view where) {
  if (v.is_null()) return std::nullopt;
  return int_of(v, where);
}

// {"1": ctn|null, "-1": ctn|null}; a missing side counts as not yet known.
struct Ctns {
  Ctn local;
  Ctn remote;
  Ctn& at(HTLCOwner o) { return o == LOCAL ? local : remote; }
  const Ctn& at(HTLCOwner o) const { return o == LOCAL ? local : remote; }
  json to_json() const {
    json out = json::object();
    out["1"] = ctn_json(local);
    out["-1"] = ctn_json(remote);
    return out;
  }
};

// The entry may be held as a nested stored map or as a plain JSON object, and both are read alike.
// Keys other than "1" and "-1" are ignored.
Ctns ctns_of(const StoredValue& v, std::string_view where) {
  Ctns out;
  if (const auto& d = v.as_dict()) {
    d->for_each([&](const std::string& key, const StoredValue& c) {
      if (key == "1") {
        out.local = ctn_of(json_of(c, where), where);
      } else if (key == "-1") {
        out.remote = ctn_of(json_of(c, where), where);
      }
    });
    return out;
  }
  if (v.is_json() && v.as_json().is_object()) {
    const json& j = v.as_json();
    if (auto it = j.find("1"); it != j.end()) out.local = ctn_of(*it, where);
    if (auto it = j.find("-1"); it != j.end()) out.remote = ctn_of(*it, where);
    return out;
  }
  malformed(where);
}

// In-memory form of one fee update. `index` is its decimal key in "fee_updates" and gives the
// order, and the two numbers say from which commitment of each side the rate holds.
struct FeeEntry {
  std::int64_t index = 0;
  std::int64_t rate = 0;
  Ctn local;
  Ctn remote;
  Ctn& at(HTLCOwner o) { return o == LOCAL ? local : remote; }
  const Ctn& at(HTLCOwner o) const { return o == LOCAL ? local : remote; }
};

// Takes a typed FeeUpdate directly, or a map or JSON object with the same fields. The rate is
// mandatory, while a missing commitment number counts as not yet known.
FeeEntry fee_of(std::int64_t index, const StoredValue& v) {
  FeeEntry e;
  e.index = index;
  if (auto typed = v.as<FeeUpdate>()) {
    e.rate = typed->rate();
    e.local = typed->ctn_local();
    e.remote = typed->ctn_remote();
    return e;
  }
  const json j = v.is_dict() || (v.is_json() && v.as_json().is_object()) ? v.to_json() : json();
  if (!j.is_object() || !j.contains("rate")) malformed("fee_updates");
  e.rate = int_of(j.at("rate"), "fee_updates");
  e.local = j.contains("ctn_local") ? ctn_of(j.at("ctn_local"), "fee_updates") : std::nullopt;
  e.remote = j.contains("ctn_remote") ? ctn_of(j.at("ctn_remote"), "fee_updates") : std::nullopt;
  return e;
}

// A value that is already typed is shared, not copied; a JSON tuple is parsed into a new object.
std::shared_ptr<const StoredUpdateAddHtlc> add_of(const StoredValue& v) {
  if (auto typed = v.as<StoredUpdateAddHtlc>()) return typed;
  if (v.is_json()) return StoredUpdateAddHtlc::from_json(v.as_json());
  malformed("adds");
}

// Selects between the two removal maps, so that settles and fails go through the same code.
enum class Removal { settle, fail };

// Everything the log knows of one HTLC id of one proposer.
struct HtlcRecord {
  // The four members mirror the four log maps under the same id. They are filled independently
  // while loading, so code that reads one has to test it first.
  std::shared_ptr<const StoredUpdateAddHtlc> add;
  std::optional<Ctns> locked_in;
  std::optional<Ctns> settle;
  std::optional<Ctns> fail;

  std::optional<Ctns>& removal(Removal r) { return r == Removal::settle ? settle : fail; }
  const std::optional<Ctns>& removal(Removal r) const { return r == Removal::settle ? settle : fail; }
  // An empty record stands for "no such HTLC": gaps in the vector look like this, and
  // Records::find() reports them as missing.
  bool empty() const { return !add && !locked_in && !settle && !fail; }
};

// Whether an event is part of commitment `ctn`. An unknown number gives false, because the event
// has not reached that side at all.
bool set_and_at_most(const Ctn& c, std::int64_t ctn) { return c && *c <= ctn; }

// The records of one proposer by id.  Ids run from 0 without gaps, so they
// index a vector; an id far beyond the others (only in an odd log) goes to
// a map beside it.
class Records {
 public:
  // Reserving up front spares reallocations while a log is loaded.
  void reserve(std::size_t n) { dense_.reserve(n); }

  const HtlcRecord* find(std::int64_t id) const {
    const HtlcRecord* rec = nullptr;
    if (id >= 0 && static_cast<std::uint64_t>(id) < dense_.size()) {
      rec = &dense_[static_cast<std::size_t>(id)];
    } else if (auto it = sparse_.find(id); it != sparse_.end()) {
      rec = &it->second;
    }
    return rec && !rec->empty() ? rec : nullptr;
  }
  HtlcRecord* find(std::int64_t id) {
    return const_cast<HtlcRecord*>(static_cast<const Records&>(*this).find(id));
  }
  // The record of an id known to be there.
  HtlcRecord& at(std::int64_t id) {
    HtlcRecord* rec = find(id);
    // Callers take their ids from the order lists and active sets, so a missing record means that
    // those lists and the records have drifted apart.
    if (!rec) throw std::logic_error("HTLC log: no record of " + std::to_string(id));
    return *rec;
  }
  const HtlcRecord& at(std::int64_t id) const { return const_cast<Records&>(*this).at(id); }
  // The record of the id, made when missing.  Invalidates other references.
  HtlcRecord& slot(std::int64_t id) {
    if (id >= 0 && static_cast<std::uint64_t>(id) < dense_.size()) return dense_[static_cast<std::size_t>(id)];
    // A new id may lie a little past the end of the vector: with 3 records, id 10 grows it to 11
    // and leaves ids 3 to 9 as empty records. The resize may move every record, which is why
    // references do not survive this call.
    if (id >= 0 && static_cast<std::uint64_t>(id) < dense_.size() + kMaxGap && !sparse_.count(id)) {
      dense_.resize(static_cast<std::size_t>(id) + 1);
      return dense_.back();
    }
    // Negative ids and ids too far past the end land here, so that one odd key cannot force a huge
    // allocation.
    return sparse_[id];
  }
  void erase(std::int64_t id) {
    if (id >= 0 && static_cast<std::uint64_t>(id) < dense_.size()) {
      // The slot is emptied and not removed, because the position in the vector is the id.
      dense_[static_cast<std::size_t>(id)] = HtlcRecord{};
    } else {
      sparse_.erase(id);
    }
  }
  // Visits non-empty records, those of the vector by rising id and then those of the map in no
  // particular order. A caller that needs sorted ids has to sort them itself.
  template <typename F>
  void for_each(F&& fn) const {
    for (std::size_t i = 0; i < dense_.size(); ++i)
      if (!dense_[i].empty()) fn(static_cast<std::int64_t>(i), dense_[i]);
    for (const auto& [id, rec] : sparse_)
      if (!rec.empty()) fn(id, rec);
  }

 private:
  // The largest gap of empty records that a single id may open in the vector.
  static constexpr std::uint64_t kMaxGap = 4096;
  std::vector<HtlcRecord> dense_;
  std::unordered_map<std::int64_t, HtlcRecord> sparse_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Stored HTLCs

std::shared_ptr<StoredUpdateAddHtlc> StoredUpdateAddHtlc::from_json(const json& tuple) {
  return std::make_shared<StoredUpdateAddHtlc>(UpdateAddHtlc::from_tuple(tuple));
}

json StoredUpdateAddHtlc::to_json() const { return htlc_.to_tuple(); }

bool StoredUpdateAddHtlc::equals(const StoredValueBase& other) const {
  // A stored value of another type gives a null pointer here and so compares as unequal.
  auto* o = dynamic_cast<const StoredUpdateAddHtlc*>(&other);
  return o && o->htlc_ == htlc_;
}

void register_htlc_log_converters() {
  // Makes repeated calls harmless: the converter is registered once.
  if (has_stored_value_converter("adds")) return;
  register_stored_value_converter("adds",
                                  [](json v) -> StoredValue { return StoredUpdateAddHtlc::from_json(v); });
}

// ---------------------------------------------------------------------------
// The mirror

struct HTLCManager::Impl {
  // All that one proposer's half of the log contains, plus what is derived from it. HTLCs are
  // filed under the side that proposed them, whereas `ctn` and `revack_pending` describe that
  // side's own commitments.
  struct Side {
    // Handles to the live maps of the log; changes to the mirror are written through them.
    std::shared_ptr<StoredDict> dict, adds, locked_in, settles, fails, fee_updates;
    Records htlcs;
    std::vector<std::int64_t> add_order;     // the order of "adds"
    std::vector<std::int64_t> settle_order;  // the order of "settles"
    // Ids of this proposer's HTLCs whose removal, if there is one, is not yet in revoked
    // commitments of both sides. Queries about current commitments walk this small set and not the
    // whole history.
    std::set<std::int64_t> active;
    std::vector<FeeEntry> fees;  // by index
    // The oldest commitment of this side that is not revoked; -1 until the channel is open.
    std::int64_t ctn = -1;
    // True from the signing of this side's next commitment until the old one is revoked. In that
    // span the side has two valid commitments, `ctn` and `ctn` + 1.
    bool revack_pending = false;
    std::int64_t next_htlc_id = 0;

    const HtlcRecord* find(std::int64_t id) const { return htlcs.find(id); }
    // With `ctn` 4 and a revocation pending the latest commitment is 5, and new updates are
    // recorded for 6; without one they are recorded for 5.
    std::int64_t latest() const { return ctn + (revack_pending ? 1 : 0); }
    const std::shared_ptr<StoredDict>& removals(Removal r) const { return r == Removal::settle ? settles : fails; }
  };

  // Ordered as index_of() numbers the owners, local at 0 and remote at 1.
  std::array<Side, 2> sides;
  // The effect on our balance (times the owner's sign) of the settled HTLCs
  // that left the active sets.
  std::int64_t balance_delta = 0;

  Side& side(HTLCOwner o) { return sides[index_of(o)]; }
  const Side& side(HTLCOwner o) const { return sides[index_of(o)]; }

  // An HTLC is in a commitment from its locked-in number up to, but excluding, the number of its
  // settle or fail. Locked in at 3 and settled at 6, it is active at 3, 4 and 5. The numbers
  // compared are those of `ctx_owner`, whoever proposed the HTLC.
  bool is_active(HTLCOwner ctx_owner, std::int64_t ctn, HTLCOwner proposer, std::int64_t id) const {
    const Side& s = side(proposer);
    if (id >= s.next_htlc_id) return false;
    const HtlcRecord* rec = s.find(id);
    if (!rec || !rec->locked_in) return false;
    if (!set_and_at_most(rec->locked_in->at(ctx_owner), ctn)) return false;
    if (rec->settle && set_and_at_most(rec->settle->at(ctx_owner), ctn)) return false;
    if (rec->fail && set_and_at_most(rec->fail->at(ctx_owner), ctn)) return false;
    return true;
  }

  // Whether a removal reached both sides in commitments that are revoked now.
  bool prunable(const Ctns& c) const {
    // The comparison is with `ctn` - 1 so that a removal made in the oldest unrevoked commitment
    // stays visible to queries about it. With local `ctn` 5 and remote `ctn` 7, numbers 4 and 6
    // may go, while 5 and 6 have to stay.
    return c.local && c.remote && *c.local <= side(LOCAL).ctn - 1 && *c.remote <= side(REMOTE).ctn - 1;
  }

  // Whether the record leaves the active set, and the delta it leaves.
  bool prune_record(HTLCOwner proposer, const HtlcRecord& rec) {
    // A call that returns true for a settle has already changed the balance sum, so the caller
    // must take the id out of the active set, or the amount would be counted twice.
    if (rec.settle && prunable(*rec.settle)) {
      // The sum is kept from our point of view: an HTLC of 1000 msat that we proposed adds -1000
      // when settled, one proposed by the remote adds +1000. A failed HTLC moves no money and
      // leaves the sum as it is.
      if (rec.add) balance_delta -= rec.add->htlc().amount_msat() * sign_of(proposer);
      return true;
    }
    return rec.fail && prunable(*rec.fail);
  }

  void prune() {
    for (HTLCOwner proposer : kOwners) {
      Side& s = side(proposer);
      for (auto it = s.active.begin(); it != s.active.end();) {
        const HtlcRecord* rec = s.find(*it);
        if (rec && prune_record(proposer, *rec)) {
          // erase() returns the next position, which keeps the walk valid.
          it = s.active.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void load(HTLCOwner owner, const std::shared_ptr<StoredDict>& d) {
    Side& s = side(owner);
    // Starts from an empty mirror, so that nothing of an earlier load remains.
    s = Side{};
    s.dict = d;
    // The constructor creates missing maps before loading, so a failure here means that the key
    // holds something other than a map.
    const auto dict_at = [&](const char* key) {
      auto m = d->get_dict(key);
      if (!m) malformed(key);
      return m;
    };
    s.adds = dict_at("adds");
    s.locked_in = dict_at("locked_in");
    s.settles = dict_at("settles");
    s.fails = dict_at("fails");
    s.fee_updates = dict_at("fee_updates");
    const json& revack = json_of(d->get("revack_pending"), "revack_pending");
    if (!revack.is_boolean()) malformed("revack_pending");
    s.revack_pending = revack.get<bool>();
    s.next_htlc_id = int_of(json_of(d->get("next_htlc_id"), "next_htlc_id"), "next_htlc_id");
    s.ctn = int_of(json_of(d->get("ctn"), "ctn"), "ctn");

    s.htlcs.reserve(s.adds->size());
    s.add_order.reserve(s.adds->size());
    s.adds->for_each([&](const std::string& key, const StoredValue& v) {
      const std::int64_t id = parse_key(key, "adds");
      // Any of the maps may be the first to mention an id, so each one goes through slot(), which
      // makes the record when needed.
      s.htlcs.slot(id).add = add_of(v);
      s.add_order.push_back(id);
    });
    s.locked_in->for_each([&](const std::string& key, const StoredValue& v) {
      s.htlcs.slot(parse_key(key, "locked_in")).locked_in = ctns_of(v, "locked_in");
    });
    s.settle_order.reserve(s.settles->size());
    s.settles->for_each([&](const std::string& key, const StoredValue& v) {
      const std::int64_t id = parse_key(key, "settles");
      s.htlcs.slot(id).settle = ctns_of(v, "settles");
      s.settle_order.push_back(id);
    });
    s.fails->for_each([&](const std::string& key, const StoredValue& v) {
      s.htlcs.slot(parse_key(key, "fails")).fail = ctns_of(v, "fails");
    });
    s.fee_updates->for_each([&](const std::string& key, const StoredValue& v) {
      const std::int64_t index = parse_key(key, "fee_updates");
      if (index < 0) malformed("fee_updates key " + key);
      s.fees.push_back(fee_of(index, v));
    });
    // Sorted by number because the keys are strings: as text "10" comes before "2". update_fee()
    // and get_feerate() rely on this order.
    std::sort(s.fees.begin(), s.fees.end(), [](const FeeEntry& a, const FeeEntry& b) { return a.index < b.index; });
  }

  // Every add into its proposer's active set, then one pruning (done in one
  // pass: what pruning would remove is never inserted).
  void rebuild_active_sets() {
    // The sum is built anew from the records that are left out below, so the old value has to go
    // first. Both sides must be loaded by now, since pruning compares with the commitment numbers
    // of both.
    balance_delta = 0;
    for (HTLCOwner proposer : kOwners) {
      Side& s = side(proposer);
      s.active.clear();
      for (std::int64_t id : s.add_order) {
        const HtlcRecord& rec = s.htlcs.at(id);
        // The position hint makes insertion cheap when the ids come in rising order; any other
        // order still gives a correct set.
        if (!prune_record(proposer, rec)) s.active.insert(s.active.end(), id);
      }
    }
  }

  // ---- Write-through

  static void write_ctns(StoredDict& map, std::int64_t id, const Ctns& c) {
    const std::string key = std::to_string(id);
    // An existing nested map is updated in place; otherwise the whole pair is stored as a new
    // entry.
    if (auto d = map.get_dict(key)) {
      d->set("1", ctn_json(c.local));
      d->set("-1", ctn_json(c.remote));
    } else {
      map.set(key, c.to_json());
    }
  }

  static void write_fee(Side& s, const FeeEntry& e) {
    // The index is the key, so writing an entry with a known index replaces the stored one.
    s.fee_updates->set(std::to_string(e.index), std::make_shared<FeeUpdate>(e.rate, e.local, e.remote));
  }
};

// ---------------------------------------------------------------------------
// Opening

HTLCManager::HTLCManager(std::shared_ptr<StoredDict> log, std::optional<std::int64_t> initial_feerate)
    : log_(std::move(log)), impl_(std::make_unique<Impl>()) {
  if (!log_) throw ValueError("malformed HTLC log (no map)");
  // Lock order: where both are needed, the log's lock is taken before the manager's own. Code that
  // holds just `lock_` must not go on to take the log's lock, or two threads could block each
  // other. The mutexes are recursive because the public methods call one another.
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Fills in what is missing and leaves present values alone, so an empty map becomes a complete
  // log and an existing one keeps its state.
  const auto ensure = [](StoredDict& d, const char* key, json value) {
    if (!d.contains(key)) d.set(key, StoredValue(std::move(value)));
  };
  for (HTLCOwner owner : kOwners) {
    ensure(*log_, key_of(owner), json::object());
    auto sub = log_->get_dict(key_of(owner));
    if (!sub) malformed(key_of(owner));
    for (const char* key : {"adds", "locked_in", "settles", "fails", "fee_updates"}) ensure(*sub, key, json::object());
    ensure(*sub, "revack_pending", false);
    ensure(*sub, "next_htlc_id", 0);
    ensure(*sub, "ctn", -1);
  }
  for (const char* key : {"unacked_local_updates2", "unfulfilled_htlcs", "fail_htlc_reasons"})
    ensure(*log_, key, json::object());
  // Loaded after all defaults are in place, since load() treats a missing map as malformed.
  for (HTLCOwner owner : kOwners) impl_->load(owner, log_->get_dict(key_of(owner)));
  if (initial_feerate) {
    for (HTLCOwner owner : kOwners) {
      auto& s = impl_->side(owner);
      // A side that already has fee entries keeps them, so the initial rate has no effect on a log
      // that is in use.
      if (!s.fees.empty()) continue;
      // Valid from commitment 0 on both sides, which gives get_feerate() an entry to find for any
      // commitment number. Both sides get one, so a real fee update shows as a second entry.
      FeeEntry e{0, *initial_feerate, 0, 0};
      Impl::write_fee(s, e);
      s.fees.push_back(e);
    }
  }
  impl_->rebuild_active_sets();
}

HTLCManager::~HTLCManager() = default;

// ---------------------------------------------------------------------------
// Commitment numbers

std::int64_t HTLCManager::ctn_latest(HTLCOwner sub) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return impl_->side(sub).latest();
}

std::int64_t HTLCManager::ctn_oldest_unrevoked(HTLCOwner sub) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return impl_->side(sub).ctn;
}

bool HTLCManager::is_revack_pending(HTLCOwner sub) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return impl_->side(sub).revack_pending;
}

std::int64_t HTLCManager::get_next_htlc_id(HTLCOwner sub) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return impl_->side(sub).next_htlc_id;
}

// Moves both sides from -1 to commitment 0, which becomes the oldest unrevoked one with no
// revocation owed. The log and the mirror are changed together.
void HTLCManager::channel_open_finished() {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (HTLCOwner owner : kOwners) {
    auto& s = impl_->side(owner);
    s.dict->set("ctn", 0);
    s.dict->set("revack_pending", false);
    s.ctn = 0;
    s.revack_pending = false;
  }
}

// ---------------------------------------------------------------------------
// Updates

UpdateAddHtlc HTLCManager::send_htlc(const UpdateAddHtlc& htlc) {
  add(LOCAL, htlc);
  return htlc;
}

void HTLCManager::recv_htlc(const UpdateAddHtlc& htlc) { add(REMOTE, htlc); }

void HTLCManager::add(HTLCOwner proposer, const UpdateAddHtlc& htlc) {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto& s = impl_->side(proposer);
  // Ids have to follow one another without gaps. An HTLC without an id also differs from the
  // expected number and is refused, shown as "None".
  if (htlc.htlc_id() != s.next_htlc_id) {
    throw LightningError(fmt::format("unexpected {} htlc_id. next should be {} but got {}",
                                     proposer == LOCAL ? "local" : "remote", s.next_htlc_id,
                                     htlc.htlc_id() ? std::to_string(*htlc.htlc_id()) : std::string("None")));
  }
  const std::int64_t id = s.next_htlc_id;
  Ctns locked_in;
  // The add enters the receiver's next commitment first. If we propose while the remote is at 3
  // with a revocation pending, its latest is 4 and the HTLC is recorded for 5. The proposer's own
  // number stays unknown until revoke() fills it in.
  locked_in.at(-proposer) = impl_->side(-proposer).latest() + 1;
  auto stored = std::make_shared<StoredUpdateAddHtlc>(htlc);
  // The log is written before the mirror, so a write that throws leaves the mirror as it was.
  s.adds->set(id, stored);
  s.locked_in->set(id, locked_in.to_json());
  s.dict->set("next_htlc_id", id + 1);

  HtlcRecord& rec = s.htlcs.slot(id);
  // Keeps an id from being listed twice in the add order.
  if (!rec.add) s.add_order.push_back(id);
  rec.add = std::move(stored);
  rec.locked_in = locked_in;
  s.next_htlc_id = id + 1;
  s.active.insert(id);
}

// We settle or fail what the remote proposed, and the remote what we proposed; hence the sides
// passed here look swapped.
void HTLCManager::send_settle(std::int64_t htlc_id) { remove(REMOTE, htlc_id, true); }
void HTLCManager::recv_settle(std::int64_t htlc_id) { remove(LOCAL, htlc_id, true); }
void HTLCManager::send_fail(std::int64_t htlc_id) { remove(REMOTE, htlc_id, false); }
void HTLCManager::recv_fail(std::int64_t htlc_id) { remove(LOCAL, htlc_id, false); }

// A removal enters first the commitment of the side that receives it, which
// is the HTLC's proposer.
void HTLCManager::remove(HTLCOwner proposer, std::int64_t htlc_id, bool settle) {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto& s = impl_->side(proposer);
  const std::int64_t n = s.latest() + 1;
  // The HTLC has to be in the proposer's own next commitment, which is the case once the receiver
  // has revoked after accepting it. A second settle or fail of the same HTLC is refused too: the
  // first is recorded for that same commitment or an earlier one, so the HTLC no longer counts as
  // active there.
  if (!impl_->is_active(proposer, n, proposer, htlc_id)) {
    throw LightningError(proposer == REMOTE ? "(local) cannot remove htlc that is not there..."
                                            : "(remote) cannot remove htlc that is not there...");
  }
  const Removal r = settle ? Removal::settle : Removal::fail;
  Ctns c;
  c.at(proposer) = n;
  Impl::write_ctns(*s.removals(r), htlc_id, c);
  HtlcRecord& rec = s.htlcs.at(htlc_id);
  // Keeps the settle order free of duplicates; fails need no such list.
  if (settle && !rec.settle) s.settle_order.push_back(htlc_id);
  rec.removal(r) = c;
}

void HTLCManager::send_update_fee(std::int64_t feerate) { update_fee(LOCAL, feerate); }
void HTLCManager::recv_update_fee(std::int64_t feerate) { update_fee(REMOTE, feerate); }

void HTLCManager::update_fee(HTLCOwner proposer, std::int64_t feerate) {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto& s = impl_->side(proposer);
  const std::int64_t latest_local = impl_->side(LOCAL).latest();
  const std::int64_t latest_remote = impl_->side(REMOTE).latest();
  FeeEntry e;
  e.rate = feerate;
  e.at(-proposer) = impl_->side(-proposer).latest() + 1;
  bool replace = false;
  if (!s.fees.empty()) {
    const FeeEntry& last = s.fees.back();
    // True when the last entry is in no signed commitment of either side. The new rate then takes
    // over its index, so several updates before one signature leave a single entry. With both
    // latest numbers at 2, an entry for remote commitment 3 is replaced; once commitment 3 is
    // signed, a new entry follows it.
    replace = (!last.local || *last.local > latest_local) && (!last.remote || *last.remote > latest_remote);
    e.index = replace ? last.index : last.index + 1;
  }
  Impl::write_fee(s, e);
  if (replace) {
    s.fees.back() = e;
  } else {
    s.fees.push_back(e);
  }
}

// ---------------------------------------------------------------------------
// Signatures and revocations

void HTLCManager::send_ctx() { sign(REMOTE); }
void HTLCManager::recv_ctx() { sign(LOCAL); }

// Raising this flag is all that signing needs: latest() grows by one, and the updates recorded for
// the next commitment are now part of the latest. No HTLC entry has to change.
void HTLCManager::sign(HTLCOwner ctx_owner) {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto& s = impl_->side(ctx_owner);
  // A side holds at most one signed commitment beyond its oldest unrevoked one, so it has to
  // revoke before the next signature.
  if (s.revack_pending) {
    throw std::logic_error(ctx_owner == REMOTE ? "send_ctx while the remote still owes a revocation"
                                               : "recv_ctx while we still owe a revocation");
  }
  s.dict->set("revack_pending", true);
  s.revack_pending = true;
}

void HTLCManager::send_rev() {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  revoke(LOCAL);
  // Read after revoke(LOCAL), which leaves the remote's numbers unchanged. The stored value thus
  // records how far the remote's commitments had been signed when we last revoked.
  log_->set("remote_ctn_at_last_revocation", impl_->side(REMOTE).latest());
}

std::optional<std::int64_t> HTLCManager::remote_ctn_at_last_revocation() const {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  const StoredValue v = log_->get("remote_ctn_at_last_revocation");
  // A log in which no revocation has been sent yet has no such entry and gives no value.
  if (!v.is_json() || !v.as_json().is_number_integer()) return std::nullopt;
  return v.as_json().get<std::int64_t>();
}

void HTLCManager::recv_rev() {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  revoke(REMOTE);
  if (auto unacked = log_->get_dict("unacked_local_updates2")) {
    // The remote's number has just been raised, so this is the commitment it has now moved to. The
    // messages that led to it are kept under the same number and need no replay any more.
    const std::string key = std::to_string(impl_->side(REMOTE).ctn);
    if (unacked->contains(key)) unacked->erase(key);
  }
}

// `revoker` revokes its oldest commitment; what it had accepted until its
// new one now enters the other side's next commitment.
void HTLCManager::revoke(HTLCOwner revoker) {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const HTLCOwner other = -revoker;
  auto& rs = impl_->side(revoker);
  auto& os = impl_->side(other);
  rs.dict->set("ctn", rs.ctn + 1);
  rs.dict->set("revack_pending", false);
  rs.ctn += 1;
  rs.revack_pending = false;
  // With the flag cleared this equals the raised `ctn`. Example: we revoke 2 and are now at 3,
  // while the remote's latest is 5. A remote HTLC locked in at our 3 gets remote number 6, and one
  // recorded for our 4 has to wait for the next revocation.
  const std::int64_t latest = rs.latest();
  const std::int64_t next_other = os.latest() + 1;

  // Adds proposed by the other side entered the revoker's commitment first, so they are found in
  // the other side's active set.
  for (std::int64_t id : os.active) {
    HtlcRecord& rec = os.htlcs.at(id);
    if (!rec.locked_in || rec.locked_in->at(other) || !set_and_at_most(rec.locked_in->at(revoker), latest)) continue;
    rec.locked_in->at(other) = next_other;
    Impl::write_ctns(*os.locked_in, id, *rec.locked_in);
  }
  for (Removal r : {Removal::settle, Removal::fail}) {
    // With removals it is the reverse: they entered first the commitment of the HTLC's proposer,
    // here the revoker, so its own active set is walked.
    for (std::int64_t id : rs.active) {
      HtlcRecord& rec = rs.htlcs.at(id);
      auto& c = rec.removal(r);
      if (!c || c->at(other) || !set_and_at_most(c->at(revoker), latest)) continue;
      c->at(other) = next_other;
      Impl::write_ctns(*rs.removals(r), id, *c);
    }
  }
  // The raised commitment number may have put removals into revoked commitments of both sides, so
  // the active sets are cut down here.
  impl_->prune();
  // Fee updates are in the order of their commitment numbers: those not yet
  // in the other side's commitment are at the end.
  for (auto it = os.fees.rbegin(); it != os.fees.rend() && !it->at(other); ++it) {
    // Not yet in the revoker's latest commitment. The loop goes on, as an older entry before it
    // may be ready.
    if (!set_and_at_most(it->at(revoker), latest)) continue;
    it->at(other) = next_other;
    Impl::write_fee(os, *it);
  }
}

// ---------------------------------------------------------------------------
// Reconnection

void HTLCManager::discard_unsigned_remote_updates() {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto& ls = impl_->side(LOCAL);
  auto& rs = impl_->side(REMOTE);
  const std::int64_t latest_local = ls.latest();
  // Our signed commitments end at the latest one, so a higher local number marks an update for
  // which the remote has sent no signature.
  const auto after_latest = [&](const Ctn& c) { return c && *c > latest_local; };

  // Unsigned adds and removals are never pruned: they are in the active sets.
  std::vector<std::int64_t> dropped;
  for (std::int64_t id : rs.active) {
    const HtlcRecord& rec = rs.htlcs.at(id);
    // Ids are gathered first and erased afterwards, because erasing changes the set being walked.
    if (rec.locked_in && after_latest(rec.locked_in->local)) dropped.push_back(id);
  }
  for (std::int64_t id : dropped) {
    const std::string key = std::to_string(id);
    if (rs.adds->contains(key)) rs.adds->erase(key);
    if (rs.locked_in->contains(key)) rs.locked_in->erase(key);
    HtlcRecord& rec = rs.htlcs.at(id);
    rec.add.reset();
    rec.locked_in.reset();
    // The record is released only when no settle or fail is left in it.
    if (rec.empty()) rs.htlcs.erase(id);
    rs.active.erase(id);
  }
  if (!dropped.empty()) {
    const std::set<std::int64_t> gone(dropped.begin(), dropped.end());
    // all_htlcs_ever() reads the add of each id in this list without a test, so dropped ids must
    // leave it.
    std::erase_if(rs.add_order, [&](std::int64_t id) { return gone.count(id) != 0; });
    // A dropped add is no HTLC of ours to decide: the remote may never
    // send it again (it lost it in a crash), and its id is the remote's
    // next one, to be reused.
    if (auto table = log_->get_dict("unfulfilled_htlcs"))
      for (std::int64_t id : dropped)
        if (table->contains(id)) table->erase(id);
  }

  // The counter falls back to one past the highest id that is still locked in, or to 0 when none
  // is left. If ids 0 to 4 were known and 4 was dropped, the next add expected from the remote is
  // 4 again.
  std::int64_t next = 0;
  rs.htlcs.for_each([&](std::int64_t id, const HtlcRecord& rec) {
    if (rec.locked_in) next = std::max(next, id + 1);
  });
  rs.dict->set("next_htlc_id", next);
  rs.next_htlc_id = next;

  // The remote's unsigned settles and fails concern HTLCs that we proposed, hence the local side
  // here. Once the removal is taken back, the HTLC counts as active again and can be removed anew.
  for (Removal r : {Removal::settle, Removal::fail}) {
    std::vector<std::int64_t> unsigned_removals;
    for (std::int64_t id : ls.active) {
      const auto& c = ls.htlcs.at(id).removal(r);
      if (c && after_latest(c->local)) unsigned_removals.push_back(id);
    }
    for (std::int64_t id : unsigned_removals) {
      ls.removals(r)->erase(std::to_string(id));
      ls.htlcs.at(id).removal(r).reset();
    }
    if (r == Removal::settle && !unsigned_removals.empty()) {
      const std::set<std::int64_t> gone(unsigned_removals.begin(), unsigned_removals.end());
      std::erase_if(ls.settle_order, [&](std::int64_t id) { return gone.count(id) != 0; });
    }
  }

  // The predicate also erases the entry from the log, so both copies lose the same fee updates.
  std::erase_if(rs.fees, [&](const FeeEntry& e) {
    if (!after_latest(e.local)) return false;
    rs.fee_updates->erase(std::to_string(e.index));
    return true;
  });
}

// ---------------------------------------------------------------------------
// Messages to replay

void HTLCManager::store_local_update_raw_msg(ByteSpan raw_msg, bool is_commitment_signed) {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // An update belongs to the commitment that the next signature will cover. A commitment_signed is
  // stored under the latest number, so send_ctx() has to come first: with the remote at 3, the
  // updates go under 4, send_ctx() makes 4 the latest, and the signature joins them there.
  const std::int64_t ctn = impl_->side(REMOTE).latest() + (is_commitment_signed ? 0 : 1);
  auto unacked = log_->get_dict("unacked_local_updates2");
  if (!unacked) {
    log_->set("unacked_local_updates2", StoredValue(json::object()));
    unacked = log_->get_dict("unacked_local_updates2");
  }
  const StoredValue old = unacked->get(ctn);
  // The list is copied, extended and stored back whole, so the change goes through the log's own
  // set().
  json list = old.is_json() && old.as_json().is_array() ? old.as_json() : json::array();
  list.push_back(bh2u(raw_msg));
  unacked->set(ctn, StoredValue(std::move(list)));
}

std::map<std::int64_t, std::vector<Bytes>> HTLCManager::get_unacked_local_updates() const {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::map<std::int64_t, std::vector<Bytes>> out;
  auto unacked = log_->get_dict("unacked_local_updates2");
  if (!unacked) return out;
  unacked->for_each([&](const std::string& key, const StoredValue& v) {
    const json& list = json_of(v, "unacked_local_updates2");
    if (!list.is_array()) malformed("unacked_local_updates2");
    // The numeric key sorts the commitments in order, and within one commitment the messages keep
    // the order in which they were stored.
    auto& msgs = out[parse_key(key, "unacked_local_updates2")];
    for (const json& item : list) {
      if (!item.is_string()) malformed("unacked_local_updates2");
      msgs.push_back(bfh(item.get<std::string>()));
    }
  });
  return out;
}

// ---------------------------------------------------------------------------
// Queries

UpdateAddHtlc HTLCManager::get_htlc_by_id(HTLCOwner htlc_proposer, std::int64_t htlc_id) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const HtlcRecord* rec = impl_->side(htlc_proposer).find(htlc_id);
  // Settled and failed HTLCs are found as well, since pruning removes ids from the active sets but
  // keeps the records.
  if (!rec || !rec->add) throw KeyError(to_literal_string(std::to_string(htlc_id)));
  return rec->add->htlc();
}

bool HTLCManager::is_htlc_active_at_ctn(HTLCOwner ctx_owner, std::int64_t ctn, HTLCOwner htlc_proposer,
                                        std::int64_t htlc_id) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return impl_->is_active(ctx_owner, ctn, htlc_proposer, htlc_id);
}

std::map<std::int64_t, UpdateAddHtlc> HTLCManager::htlcs_by_direction(HTLCOwner subject, Direction direction,
                                                                      std::optional<std::int64_t> ctn) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Without a number the question is about the oldest unrevoked commitment of `subject`.
  const std::int64_t at = ctn.value_or(impl_->side(subject).ctn);
  const HTLCOwner party = party_of(subject, direction);
  const auto& s = impl_->side(party);
  std::map<std::int64_t, UpdateAddHtlc> out;
  const auto consider = [&](std::int64_t id, const HtlcRecord& rec) {
    if (rec.add && impl_->is_active(subject, at, party, id)) out.emplace(id, rec.add->htlc());
  };
  // A pruned HTLC was removed below the oldest unrevoked commitment of both sides, so it cannot be
  // active from there on and the active set is enough. An older commitment needs a walk over all
  // records; the result map puts the ids in order either way.
  if (at >= impl_->side(subject).ctn) {
    for (std::int64_t id : s.active) consider(id, s.htlcs.at(id));
  } else {
    s.htlcs.for_each([&](std::int64_t id, const HtlcRecord& rec) {
      if (rec.locked_in) consider(id, rec);
    });
  }
  return out;
}

std::vector<std::pair<Direction, UpdateAddHtlc>> HTLCManager::htlcs(HTLCOwner subject,
                                                                    std::optional<std::int64_t> ctn) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::int64_t at = ctn.value_or(impl_->side(subject).ctn);
  std::vector<std::pair<Direction, UpdateAddHtlc>> out;
  // Sent HTLCs come first, then received ones, each group by rising id.
  for (Direction d : {SENT, RECEIVED})
    for (auto& [id, htlc] : htlcs_by_direction(subject, d, at)) out.emplace_back(d, std::move(htlc));
  return out;
}

std::vector<std::pair<Direction, UpdateAddHtlc>> HTLCManager::get_htlcs_in_oldest_unrevoked_ctx(
    HTLCOwner subject) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return htlcs(subject, impl_->side(subject).ctn);
}

std::vector<std::pair<Direction, UpdateAddHtlc>> HTLCManager::get_htlcs_in_latest_ctx(HTLCOwner subject) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return htlcs(subject, impl_->side(subject).latest());
}

std::vector<std::pair<Direction, UpdateAddHtlc>> HTLCManager::get_htlcs_in_next_ctx(HTLCOwner subject) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return htlcs(subject, impl_->side(subject).latest() + 1);
}

bool HTLCManager::was_htlc_preimage_released(std::int64_t htlc_id, HTLCOwner htlc_proposer) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const HtlcRecord* rec = impl_->side(htlc_proposer).find(htlc_id);
  // The proposer's number is written as soon as the settle is sent or received, so this turns true
  // before any signature covers it.
  return rec && rec->settle && rec->settle->at(htlc_proposer).has_value();
}

bool HTLCManager::was_htlc_failed(std::int64_t htlc_id, HTLCOwner htlc_proposer) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const HtlcRecord* rec = impl_->side(htlc_proposer).find(htlc_id);
  return rec && rec->fail && rec->fail->at(htlc_proposer).has_value();
}

std::vector<UpdateAddHtlc> HTLCManager::all_settled_htlcs_ever_by_direction(HTLCOwner subject, Direction direction,
                                                                            std::optional<std::int64_t> ctn) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::int64_t at = ctn.value_or(impl_->side(subject).ctn);
  const auto& s = impl_->side(party_of(subject, direction));
  std::vector<UpdateAddHtlc> out;
  // Goes through the whole history in the order of settling, so pruned HTLCs are included and the
  // result is not sorted by id.
  for (std::int64_t id : s.settle_order) {
    const HtlcRecord& rec = s.htlcs.at(id);
    if (rec.add && rec.settle && set_and_at_most(rec.settle->at(subject), at)) out.push_back(rec.add->htlc());
  }
  return out;
}

std::vector<std::pair<Direction, UpdateAddHtlc>> HTLCManager::all_settled_htlcs_ever(
    HTLCOwner subject, std::optional<std::int64_t> ctn) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<std::pair<Direction, UpdateAddHtlc>> out;
  for (Direction d : {SENT, RECEIVED})
    for (auto& htlc : all_settled_htlcs_ever_by_direction(subject, d, ctn)) out.emplace_back(d, std::move(htlc));
  return out;
}

std::vector<std::pair<Direction, UpdateAddHtlc>> HTLCManager::all_htlcs_ever() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<std::pair<Direction, UpdateAddHtlc>> out;
  for (HTLCOwner proposer : kOwners) {
    const auto& s = impl_->side(proposer);
    const Direction d = proposer == LOCAL ? SENT : RECEIVED;
    for (std::int64_t id : s.add_order) out.emplace_back(d, s.htlcs.at(id).add->htlc());
  }
  return out;
}

std::int64_t HTLCManager::get_balance_msat(HTLCOwner whose, HTLCOwner ctx_owner, std::optional<std::int64_t> ctn,
                                           std::int64_t initial_balance_msat) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::int64_t oldest = impl_->side(ctx_owner).ctn;
  const std::int64_t at = ctn.value_or(oldest);
  // For the current commitment or a later one, the pruned settles are taken from the running sum
  // and the rest from the active sets. For an older one the sum may hold settles that came later,
  // so it is left out and the whole settle history is walked.
  const bool current = at >= oldest;
  std::int64_t balance = initial_balance_msat + (current ? impl_->balance_delta * sign_of(whose) : 0);
  const auto consider = [&](HTLCOwner proposer, const HtlcRecord& rec) {
    if (!rec.add || !rec.settle || !set_and_at_most(rec.settle->at(ctx_owner), at)) return;
    const std::int64_t amount = rec.add->htlc().amount_msat();
    // A settled HTLC costs its proposer the amount and gives it to the other side: from 10000
    // msat, a settled HTLC of 3000 leaves the proposer with 7000. An HTLC not yet settled changes
    // nothing here.
    balance += proposer == whose ? -amount : amount;
  };
  for (HTLCOwner proposer : kOwners) {
    const auto& s = impl_->side(proposer);
    if (current) {
      for (std::int64_t id : s.active) consider(proposer, s.htlcs.at(id));
    } else {
      for (std::int64_t id : s.settle_order) consider(proposer, s.htlcs.at(id));
    }
  }
  return balance;
}

std::vector<UpdateAddHtlc> HTLCManager::removed_in_ctn(std::int64_t ctn, HTLCOwner ctx_owner, HTLCOwner proposer,
                                                       bool settle) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const Removal r = settle ? Removal::settle : Removal::fail;
  const auto& s = impl_->side(proposer);
  std::vector<std::pair<std::int64_t, const HtlcRecord*>> found;
  const auto consider = [&](std::int64_t id, const HtlcRecord& rec) {
    const auto& c = rec.removal(r);
    // Asks for the exact commitment in which the removal took effect, not for every one from there
    // on.
    if (rec.add && c && c->at(ctx_owner) == ctn) found.emplace_back(id, &rec);
  };
  // At the oldest unrevoked commitment the active set still suffices, because prunable() keeps
  // removals of that very number.
  if (ctn >= impl_->side(ctx_owner).ctn) {
    for (std::int64_t id : s.active) consider(id, s.htlcs.at(id));
  } else {
    s.htlcs.for_each(consider);
    // The walk over all records gives no sure order, so the ids are sorted to match the order of
    // the active set.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::vector<UpdateAddHtlc> out;
  out.reserve(found.size());
  for (const auto& [id, rec] : found) out.push_back(rec->add->htlc());
  return out;
}

std::vector<UpdateAddHtlc> HTLCManager::received_in_ctn(std::int64_t local_ctn) const {
  // HTLCs proposed by the remote whose settle took effect in this commitment of ours.
  return removed_in_ctn(local_ctn, LOCAL, REMOTE, true);
}

std::vector<UpdateAddHtlc> HTLCManager::sent_in_ctn(std::int64_t remote_ctn) const {
  return removed_in_ctn(remote_ctn, REMOTE, LOCAL, true);
}

std::vector<UpdateAddHtlc> HTLCManager::failed_in_ctn(std::int64_t remote_ctn) const {
  return removed_in_ctn(remote_ctn, REMOTE, LOCAL, false);
}

// ---------------------------------------------------------------------------
// Fee rates

std::int64_t HTLCManager::get_feerate(HTLCOwner subject, std::int64_t ctn) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Before the channel is open the number is -1, which is treated as commitment 0.
  ctn = std::max<std::int64_t>(ctn, 0);
  const auto& local_fees = impl_->side(LOCAL).fees;
  const auto& remote_fees = impl_->side(REMOTE).fees;
  // The initial rate is one entry on each side, so a second entry means real fee updates. Both
  // sides having them would leave no single rate in force.
  if (local_fees.size() > 1 && remote_fees.size() > 1)
    throw std::logic_error("both sides of the HTLC log have fee updates");
  const auto& fees = remote_fees.size() > 1 ? remote_fees : local_fees;
  // The entries that are part of the commitment at `ctn` form a prefix.
  auto it = std::partition_point(fees.begin(), fees.end(),
                                 [&](const FeeEntry& e) { return set_and_at_most(e.at(subject), ctn); });
  // With entries valid from commitments 0, 3 and 7, commitment 5 has a prefix of two, and the rate
  // of the second applies. An empty prefix means that no rate covers the commitment.
  if (it == fees.begin()) throw std::logic_error("no fee update for commitment " + std::to_string(ctn));
  return std::prev(it)->rate;
}

std::int64_t HTLCManager::get_feerate_in_oldest_unrevoked_ctx(HTLCOwner subject) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return get_feerate(subject, impl_->side(subject).ctn);
}

std::int64_t HTLCManager::get_feerate_in_latest_ctx(HTLCOwner subject) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return get_feerate(subject, impl_->side(subject).latest());
}

std::int64_t HTLCManager::get_feerate_in_next_ctx(HTLCOwner subject) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return get_feerate(subject, impl_->side(subject).latest() + 1);
}

// ---------------------------------------------------------------------------
// Received HTLCs waiting for the switch

namespace {

std::shared_ptr<StoredDict> helper_table(StoredDict& log, const char* key) {
  if (auto d = log.get_dict(key)) return d;
  // A missing or null entry is replaced by an empty table; any other value that is not a map is
  // reported and not overwritten.
  if (log.contains(key) && !log.get(key).is_null()) malformed(key);
  log.set(key, StoredValue(json::object()));
  return log.get_dict(key);
}

// Stored as a list of four: local number, remote number, onion packet in hex, and either a pair of
// channel id and outgoing HTLC id, or false when nothing has been forwarded. unfulfilled_of()
// reads the same layout, so the two have to change together.
json unfulfilled_json(const UnfulfilledHtlc& e) {
  json out = json::array();
  out.push_back(e.local_ctn);
  out.push_back(e.remote_ctn);
  out.push_back(e.onion_packet_hex);
  if (e.forwarding_info) {
    out.push_back(json::array({e.forwarding_info->first.hex(), e.forwarding_info->second}));
  } else {
    out.push_back(false);
  }
  return out;
}

UnfulfilledHtlc unfulfilled_of(const json& j) {
  constexpr std::string_view where = "unfulfilled_htlcs";
  if (!j.is_array() || j.size() != 4 || !j[2].is_string()) malformed(where);
  UnfulfilledHtlc e;
  e.local_ctn = int_of(j[0], where);
  e.remote_ctn = int_of(j[1], where);
  e.onion_packet_hex = j[2].get<std::string>();
  const json& fw = j[3];
  if (fw.is_array()) {
    if (fw.size() != 2 || !fw[0].is_string()) malformed(where);
    try {
      e.forwarding_info.emplace(ShortChannelID::normalize(fw[0].get<std::string>()), int_of(fw[1], where));
    } catch (const std::invalid_argument&) {
      malformed(where);
    }
  } else if (!fw.is_boolean() || fw.get<bool>()) {
    malformed(where);
  }
  return e;
}

}  // namespace

void HTLCManager::add_unfulfilled_htlc(std::int64_t htlc_id, const UnfulfilledHtlc& entry) {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  helper_table(*log_, "unfulfilled_htlcs")->set(htlc_id, StoredValue(unfulfilled_json(entry)));
}

std::map<std::int64_t, UnfulfilledHtlc> HTLCManager::get_unfulfilled_htlcs() const {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::map<std::int64_t, UnfulfilledHtlc> out;
  auto table = log_->get_dict("unfulfilled_htlcs");
  if (!table) return out;
  table->for_each([&](const std::string& key, const StoredValue& v) {
    out.emplace(parse_key(key, "unfulfilled_htlcs"), unfulfilled_of(v.to_json()));
  });
  return out;
}

void HTLCManager::set_unfulfilled_htlc_forwarding_info(std::int64_t htlc_id, const ShortChannelID& scid,
                                                       std::int64_t outgoing_htlc_id) {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto table = helper_table(*log_, "unfulfilled_htlcs");
  // The whole entry is read, changed and written back, so the commitment numbers and the onion
  // packet are preserved. Forwarding information set earlier is replaced.
  UnfulfilledHtlc e = unfulfilled_of(table->at(htlc_id).to_json());
  e.forwarding_info.emplace(scid, outgoing_htlc_id);
  table->set(htlc_id, StoredValue(unfulfilled_json(e)));
}

void HTLCManager::remove_unfulfilled_htlc(std::int64_t htlc_id) {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto table = log_->get_dict("unfulfilled_htlcs");
  // Removing an id that is not in the table has no effect.
  if (table && table->contains(htlc_id)) table->erase(htlc_id);
}

// ---------------------------------------------------------------------------
// Failure reasons

void HTLCManager::set_fail_htlc_reason(std::int64_t htlc_id, const json& reason) {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  helper_table(*log_, "fail_htlc_reasons")->set(htlc_id, StoredValue(reason));
}

std::optional<json> HTLCManager::pop_fail_htlc_reason(std::int64_t htlc_id) {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto table = log_->get_dict("fail_htlc_reasons");
  // The reason is handed out once: pop() takes it from the log, and a second call gives no value.
  // get_fail_htlc_reason() reads it and leaves it in place.
  if (!table || !table->contains(htlc_id)) return std::nullopt;
  return table->pop(htlc_id).to_json();
}

std::optional<json> HTLCManager::get_fail_htlc_reason(std::int64_t htlc_id) const {
  std::lock_guard<std::recursive_mutex> db_guard(log_->lock());
  auto table = log_->get_dict("fail_htlc_reasons");
  if (!table || !table->contains(htlc_id)) return std::nullopt;
  return table->get(htlc_id).to_json();
}

}  // namespace vantorel::ln
