/*
 * Encodes and decodes Lightning wire messages and TLV streams by walking a table loaded from CSV,
 * with no code written per message. load_schema turns the rows into layouts kept in a shared const
 * Schema, and encode_fields and read_fields then step through the same rows, one from a JSON
 * object to bytes and the other back. A row that stands for a TLV stream leads to encode_stream or
 * read_stream, which call back for the fields of a record, so messages and records share one set
 * of rules. The two process-wide serializers load their schema file on first use.
 */
#include "lightning/lnmsg.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/literal.h"
#include "core/simple_config.h"
#include "lightning/lnutil.h"

namespace vantorel::ln {

namespace lnmsg_detail {

// How a field is laid out on the wire.
enum class FieldType : std::uint8_t {
  kByteString,     // `size` bytes per element
  kUint,           // `size` bytes, big-endian
  kTruncatedUint,  // at most `size` bytes, big-endian, no leading zero byte
  kBigSize,
  kUnknown,        // only with the count "...": raw bytes
};

// kFixed uses the number in `count`, kField uses the value of an earlier field in the same row
// list, and kRest runs to the end of the enclosing TLV record.
enum class CountKind : std::uint8_t { kFixed, kField, kRest };

struct TlvStreamLayout;

struct FieldLayout {
  std::string name;  // the key of the decoded value (a "tlvs" row: the stream's name)
  std::string type_name;
  FieldType type = FieldType::kUnknown;
  // Bytes per element. A byte string field takes count * size bytes in all, so a "signature" row
  // with count 2 takes 128.
  std::size_t size = 0;
  CountKind count_kind = CountKind::kFixed;
  std::uint64_t count = 1;
  // The index counts rows, and read_fields also uses it as a position in the decoded object, so
  // rows and decoded values must stay in step.
  std::size_t count_field = 0;  // kField: index of the earlier field
  bool optional = false;        // an option column: the message may end before it
  // Neighbouring optional fields with the same text here form a group that is written and read
  // whole.
  std::string option;           // the option column's name
  // A flag of the message that announces this optional field: the index of
  // the earlier field that holds it, and the bit.
  std::optional<std::size_t> flag_field;
  unsigned flag_bit = 0;
  // Points into Schema::streams without owning it. The stream may still be empty when the message
  // row is loaded and be filled by later tlvtype rows.
  const TlvStreamLayout* stream = nullptr;  // a "tlvs" row
};

// Optional fields whose presence a flag of their own message announces.
struct AnnouncingFlag {
  std::string_view option;
  std::string_view flag_field;
  unsigned bit;
};
// BOLT 7: bit 0 of a channel_update's message_flags announces
// htlc_maximum_msat.
inline constexpr AnnouncingFlag kAnnouncingFlags[] = {
    {"option_channel_htlc_max", "message_flags", 0},
};

// The fields are in wire order, without the two-byte type in front. A TLV stream can only be the
// last of them; load_schema refuses a row after it.
struct MsgLayout {
  std::string name;
  std::uint16_t type = 0;
  std::vector<FieldLayout> fields;
};

struct TlvRecordLayout {
  std::string name;
  std::uint64_t type = 0;
  std::vector<FieldLayout> fields;
};

struct TlvStreamLayout {
  std::string name;
  // Ordered by type. encode_stream walks this map, and that order is what makes the types on the
  // wire increase.
  std::map<std::uint64_t, TlvRecordLayout> records;
  // Lets load_schema refuse two records of one stream under the same name, since the name is the
  // key in the decoded object.
  std::map<std::string, std::uint64_t, std::less<>> types_by_name;
};

}  // namespace lnmsg_detail

using namespace lnmsg_detail;

// Nodes of the maps never move, so the pointers between layouts stay valid.
struct LNSerializer::Schema {
  std::unordered_map<std::uint16_t, MsgLayout> msgs;
  // Points at the nodes of `msgs` in the same Schema. A copied Schema would still point into its
  // source, so it has to be shared, not copied.
  std::map<std::string, const MsgLayout*, std::less<>> msgs_by_name;
  // An entry is created by a "tlvs" row or a tlvtype row, whichever comes first.
  std::map<std::string, TlvStreamLayout, std::less<>> streams;
};

UnknownMsgType::UnknownMsgType(std::uint16_t type)
    : VantorelError("unknown message type " + std::to_string(type)), type_(type) {}

UnknownMsgType::UnknownMsgType(std::string_view name) : VantorelError("unknown message name " + std::string(name)) {}

namespace {

[[noreturn]] void throw_end_of_stream() { throw UnexpectedEndOfStream("unexpected end of data"); }

// Callers pass at most 8 bytes; the leading bytes of a longer span would be shifted out. An empty
// span gives 0, which is how an empty truncated integer decodes.
std::uint64_t read_be(ByteSpan b) noexcept {
  std::uint64_t v = 0;
  for (std::uint8_t c : b) v = (v << 8) | c;
  return v;
}

// A byte string used as a count: big-endian, saturating above 64 bits (such
// a count can never be read or written anyway).
std::uint64_t read_be_saturating(ByteSpan b) noexcept {
  // Leading zeros do not count towards the width: eight zero bytes followed by 05 give 5, while
  // nine bytes starting with 01 saturate.
  std::size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  if (b.size() - i > 8) return std::numeric_limits<std::uint64_t>::max();
  return read_be(b.subspan(i));
}

// Whether bit `bit` (0 = the lowest bit of the last byte) of a flag field's
// value is set; the value is a byte string or an integer.
bool flag_announces(const json* value, unsigned bit) {
  if (value == nullptr) return false;
  if (value->is_binary()) {
    const auto& b = value->get_binary();
    // Counted from the end of the string. Bit 9 of a two-byte value gives byte 1, so b[0] is
    // tested after a shift by 1. A bit beyond the string reads as clear.
    const std::size_t byte = bit / 8;
    return byte < b.size() && ((b[b.size() - 1 - byte] >> (bit % 8)) & 1U) != 0;
  }
  if (value->is_number_unsigned() || value->is_number_integer())
    return bit < 64 && ((value->get<std::uint64_t>() >> bit) & 1U) != 0;
  if (value->is_boolean()) return bit == 0 && value->get<bool>();
  return false;
}

// Writes the low `width` bytes without a range check, so callers must have checked that v fits.
// Above 8 bytes it pads with leading zeros, because shifting a 64-bit value by 64 or more is
// undefined. Width 0 writes nothing.
void write_be(Bytes& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(i < 8 ? v >> (8 * i) : 0));
}

// Significant bytes of v (0 for 0).
std::size_t significant_bytes(std::uint64_t v) noexcept {
  std::size_t n = 0;
  while (v != 0) {
    ++n;
    v >>= 8;
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte input and BigSize

ByteSpan LNByteReader::read(std::size_t n) {
  // Compares with what is left instead of adding n to the position, so a huge n cannot wrap
  // around. The check comes first, so a failed read does not move the reader.
  if (n > remaining()) throw_end_of_stream();
  // A view of the reader's data, not a copy: it is valid only as long as the underlying buffer.
  const ByteSpan s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

// Returns fewer than n bytes, possibly none, when the data ends first. read_field depends on this
// for truncated integers, whose length is known only from where the record ends.
ByteSpan LNByteReader::read_up_to(std::size_t n) noexcept {
  const std::size_t take = n < remaining() ? n : remaining();
  const ByteSpan s = data_.subspan(pos_, take);
  pos_ += take;
  return s;
}

ByteSpan LNByteReader::read_rest() noexcept { return read_up_to(remaining()); }

// Picks the shortest form that holds n, the only one read_bigsize_int accepts. 0xfc is written as
// fc, 0xfd as fd 00 fd, and 0x10000 as fe 00 01 00 00.
void write_bigsize_int(Bytes& out, std::uint64_t n) {
  if (n < 0xfd) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(0xfd);
    write_be(out, n, 2);
  } else if (n <= 0xffffffffULL) {
    out.push_back(0xfe);
    write_be(out, n, 4);
  } else {
    out.push_back(0xff);
    write_be(out, n, 8);
  }
}

Bytes write_bigsize_int(std::uint64_t n) {
  Bytes out;
  write_bigsize_int(out, n);
  return out;
}

std::optional<std::uint64_t> read_bigsize_int(LNByteReader& in) {
  // Only an end before the first byte gives nullopt, so a caller can tell a clean end from a cut
  // one. Once a prefix has been read, missing bytes make read() throw.
  if (in.at_end()) return std::nullopt;
  const std::uint8_t first = in.read(1)[0];
  if (first < 0xfd) return first;
  const std::size_t width = first == 0xfd ? 2 : first == 0xfe ? 4 : 8;
  // The least value that needs this prefix. For example fd 00 fc decodes to 0xfc, which fits in
  // one byte, and is refused below.
  const std::uint64_t smallest = first == 0xfd ? 0xfd : first == 0xfe ? 0x10000 : 0x100000000ULL;
  const std::uint64_t v = read_be(in.read(width));
  if (v < smallest) throw FieldEncodingNotMinimal("decoded bigsize is not canonical");
  return v;
}

// ---------------------------------------------------------------------------
// Schema loading

namespace {

// A plain split with no quoting. The result has at least one column, so cols[0] exists even for an
// empty line, and "a,b," gives a third, empty column. The columns are views into `line`.
std::vector<std::string_view> split_columns(std::string_view line) {
  std::vector<std::string_view> cols;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      cols.push_back(line.substr(start));
      return cols;
    }
    cols.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits. "12a" stops early and a value above 64 bits sets ec; both give
  // nullopt, not a partial number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// In the onion schema the text may join flag names and numbers with '|', and the parts are ORed
// together. The peer schema never splits, so there a '|' or a flag name is an error. An empty
// part, as in "PERM|", is refused because it is neither a flag name nor a number.
std::uint16_t parse_msg_type(std::string_view text, bool for_onion_wire) {
  std::uint64_t type = 0;
  std::size_t start = 0;
  bool ok = !text.empty();
  while (ok) {
    const std::size_t bar = for_onion_wire ? text.find('|', start) : std::string_view::npos;
    const std::string_view part = text.substr(start, bar == std::string_view::npos ? bar : bar - start);
    namespace flag = OnionFailureCodeMetaFlag;
    if (for_onion_wire && part == "BADONION") {
      type |= flag::BADONION;
    } else if (for_onion_wire && part == "PERM") {
      type |= flag::PERM;
    } else if (for_onion_wire && part == "NODE") {
      type |= flag::NODE;
    } else if (for_onion_wire && part == "UPDATE") {
      type |= flag::UPDATE;
    } else if (const auto v = parse_decimal(part); v && *v <= 0xffff) {
      type |= *v;
    } else {
      ok = false;
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (!ok) throw ValueError("invalid message type in wire schema: " + std::string(text));
  return static_cast<std::uint16_t>(type);
}

void set_field_type(FieldLayout& f) {
  struct Known {
    std::string_view name;
    FieldType type;
    std::size_t size;
  };
  // For the two BigSize names, 8 is the width of the value; the encoding itself takes 1, 3, 5 or 9
  // bytes.
  static constexpr Known kKnown[] = {
      {"byte", FieldType::kByteString, 1},
      {"u8", FieldType::kUint, 1},
      {"u16", FieldType::kUint, 2},
      {"u32", FieldType::kUint, 4},
      {"u64", FieldType::kUint, 8},
      {"tu16", FieldType::kTruncatedUint, 2},
      {"tu32", FieldType::kTruncatedUint, 4},
      {"tu64", FieldType::kTruncatedUint, 8},
      {"varint", FieldType::kBigSize, 8},
      {"bigsize", FieldType::kBigSize, 8},
      {"chain_hash", FieldType::kByteString, 32},
      {"channel_id", FieldType::kByteString, 32},
      {"sha256", FieldType::kByteString, 32},
      {"signature", FieldType::kByteString, 64},
      {"point", FieldType::kByteString, 33},
      {"short_channel_id", FieldType::kByteString, 8},
  };
  for (const auto& k : kKnown) {
    if (f.type_name == k.name) {
      f.type = k.type;
      f.size = k.size;
      return;
    }
  }
  // An unknown type name does not fail the load. With the count "..." the field works as raw
  // bytes; with another count, encode_field and read_field throw when they reach it.
  f.type = FieldType::kUnknown;
  f.size = 1;
}

// A field row of a message (`in_record` false) or of a TLV record.
FieldLayout make_field(std::string_view name, std::string_view type, std::string_view count,
                     const std::vector<FieldLayout>& earlier, bool in_record, const std::string& where) {
  FieldLayout f;
  f.name = std::string(name);
  f.type_name = std::string(type);
  const std::string context = where + "." + f.name;
  if (f.name.empty()) throw ValueError("field without a name in wire schema: " + where);
  // Names become the keys of the decoded object and the targets of count columns, so they must be
  // unique within a message or record.
  for (const auto& e : earlier) {
    if (e.name == f.name) throw ValueError("duplicate field in wire schema: " + context);
  }
  set_field_type(f);
  // The order of these tests decides the meaning: an empty count is 1, then "...", then a decimal
  // number, and only what is left is taken as a field name.
  if (count.empty()) {
    f.count = 1;
  } else if (count == "...") {
    if (!in_record) throw ValueError("count \"...\" outside a TLV record in wire schema: " + context);
    f.count_kind = CountKind::kRest;
  } else if (const auto n = parse_decimal(count)) {
    f.count = *n;
  } else {
    // Only rows before this one are searched, because the decoder must have read the count before
    // it needs it. Stream rows are passed over since their value is an object, not a number.
    std::size_t i = 0;
    while (i < earlier.size() && (earlier[i].name != count || earlier[i].stream != nullptr)) ++i;
    if (i == earlier.size())
      throw ValueError("count of " + context + " names no earlier field: " + std::string(count));
    f.count_kind = CountKind::kField;
    f.count_field = i;
  }
  // encode_field and read_field ignore the count of an integer field, so a row that asks for
  // several integers is refused here and not silently cut to one.
  const bool integer =
      f.type == FieldType::kUint || f.type == FieldType::kTruncatedUint || f.type == FieldType::kBigSize;
  if (integer && (f.count_kind != CountKind::kFixed || f.count != 1))
    throw ValueError("integer field with a count other than 1 in wire schema: " + context);
  return f;
}

// Makes one pass over the rows. `msg`, `stream` and `record` point at the layouts opened last, and
// a data row must name the open one, so row order matters. A bad row throws ValueError, and the
// half-built schema is dropped with it.
std::shared_ptr<const LNSerializer::Schema> load_schema(std::string_view text, bool for_onion_wire) {
  auto schema = std::make_shared<LNSerializer::Schema>();
  MsgLayout* msg = nullptr;
  TlvStreamLayout* stream = nullptr;
  TlvRecordLayout* record = nullptr;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    // The last row may lack a newline.
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    // Without this, a file with CRLF line ends would carry the '\r' into its last column, such as
    // a count or an option name.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> cols = split_columns(line);
    const std::string_view kind = cols[0];
    const auto bad_row = [&]() { return ValueError("malformed wire schema row: " + std::string(line)); };

    if (kind == "msgtype") {
      if (cols.size() < 3 || cols[1].empty()) throw bad_row();
      const std::string name(cols[1]);
      const std::uint16_t type = parse_msg_type(cols[2], for_onion_wire);
      // Both the number and the name must be new, and this has to be checked before msgs[type]
      // below creates the entry.
      if (schema->msgs.count(type) != 0 || schema->msgs_by_name.count(name) != 0)
        throw ValueError("type collision? for " + name);
      msg = &schema->msgs[type];
      msg->name = name;
      msg->type = type;
      schema->msgs_by_name.emplace(name, msg);
    } else if (kind == "msgdata") {
      if (cols.size() < 4) throw bad_row();
      if (msg == nullptr || msg->name != cols[1])
        throw ValueError("msgdata row does not follow the msgtype row of its message: " + std::string(line));
      // read_stream consumes everything up to the end of the message, so a field after a stream
      // could never be read.
      if (!msg->fields.empty() && msg->fields.back().stream != nullptr)
        throw ValueError("field after the TLV stream of " + msg->name + " in wire schema: " + std::string(cols[2]));
      const std::string_view count = cols.size() > 4 ? cols[4] : std::string_view();
      FieldLayout f;
      if (cols[2] == "tlvs") {
        if (cols[3].empty()) throw bad_row();
        // The stream's name is used as a key beside the field names, and this branch does not go
        // through make_field, so duplicates are checked here.
        for (const auto& e : msg->fields) {
          if (e.name == cols[3]) throw ValueError("duplicate field in wire schema: " + msg->name + "." + e.name);
        }
        // Creates an empty stream if its tlvtype rows have not been seen yet. Its address stays
        // the same while later rows fill it.
        TlvStreamLayout& s = schema->streams[std::string(cols[3])];
        s.name = std::string(cols[3]);
        f.name = s.name;
        f.type_name = s.name;
        f.stream = &s;
      } else {
        f = make_field(cols[2], cols[3], count, msg->fields, false, msg->name);
      }
      // Recorded for a stream row as well, but encode_fields and read_fields handle streams before
      // they look at it.
      f.optional = cols.size() > 5 && !cols[5].empty();
      if (f.optional) {
        f.option = std::string(cols[5]);
        for (const AnnouncingFlag& a : kAnnouncingFlags) {
          if (a.option != f.option) continue;
          // The field being built is not in msg->fields yet, so a match is an earlier one, which
          // the decoder will already have read. With no match, flag_field stays empty and the
          // field is treated as an ordinary optional one.
          for (std::size_t i = 0; i < msg->fields.size(); ++i) {
            if (msg->fields[i].name == a.flag_field && msg->fields[i].stream == nullptr) {
              f.flag_field = i;
              f.flag_bit = a.bit;
            }
          }
        }
      }
      msg->fields.push_back(std::move(f));
    } else if (kind == "tlvtype") {
      if (cols.size() < 4 || cols[1].empty() || cols[2].empty()) throw bad_row();
      const auto type = parse_decimal(cols[3]);
      if (!type) throw bad_row();
      const std::string stream_name(cols[1]);
      const std::string record_name(cols[2]);
      TlvStreamLayout& s = schema->streams[stream_name];
      s.name = stream_name;
      if (s.records.count(*type) != 0 || s.types_by_name.count(record_name) != 0)
        throw ValueError("type collision? for " + stream_name + "/" + record_name);
      // Must be worked out before the insertion below, after which the new record could itself be
      // the last. With 4 as the highest type so far, a row with type 2 gives false and 6 gives
      // true.
      const bool in_order = s.records.empty() || s.records.rbegin()->first < *type;
      TlvRecordLayout& r = s.records[*type];
      r.name = record_name;
      r.type = *type;
      s.types_by_name.emplace(record_name, *type);
      if (!in_order)
        throw ValueError("tlv record types must be listed in monotonically increasing order for stream. stream=" +
                         stream_name);
      stream = &s;
      record = &r;
    } else if (kind == "tlvdata") {
      if (cols.size() < 5) throw bad_row();
      if (record == nullptr || stream->name != cols[1] || record->name != cols[2])
        throw ValueError("tlvdata row does not follow the tlvtype row of its record: " + std::string(line));
      const std::string_view count = cols.size() > 5 ? cols[5] : std::string_view();
      const std::string where = stream->name + "/" + record->name;
      // No option column is read here, so the fields of a TLV record are never optional. A zero
      // count is the only way such a field can be left out when encoding.
      record->fields.push_back(make_field(cols[3], cols[4], count, record->fields, true, where));
    }
    // Every other row kind (subtypes, blank lines) is not ours.
  }
  return schema;
}

std::string read_schema_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed open is not guaranteed to set errno, so a zero is replaced to keep the error from
    // carrying the code for success.
    const int code = errno != 0 ? errno : ENOENT;
    throw FileSystemError(code, "Cannot read Lightning wire schema: " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw FileSystemError(EIO, "Cannot read Lightning wire schema: " + path);
  return text.str();
}

// ---------------------------------------------------------------------------
// Encoding

const json* find_given(const json& given, const std::string& name) {
  // A null `given` acts as an object without fields. The pointer returned below refers into
  // `given` and holds only while that object lives unchanged.
  if (!given.is_object()) return nullptr;
  const auto it = given.find(name);
  return it == given.end() ? nullptr : &*it;
}

[[noreturn]] void throw_not_bytes(const json& value) {
  std::string shown;
  // to_literal may throw on the value, and the caller should still get the TypeError, so the name
  // of the JSON type is shown instead.
  try {
    shown = to_literal(value);
  } catch (const std::exception&) {
    shown = value.type_name();
  }
  throw TypeError("can only write bytes into fd. got: " + shown);
}

[[noreturn]] void throw_size(std::uint64_t expected, std::size_t got) {
  throw UnexpectedFieldSizeForEncoder("expected: " + std::to_string(expected) + ", got " + std::to_string(got));
}

// An integer for a field of `width` bytes.
std::uint64_t given_integer(const json& value, std::size_t width) {
  std::uint64_t v = 0;
  if (value.is_number_unsigned()) {
    v = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    // A JSON number built from a signed integer is stored as signed even when it is positive, so
    // only the sign decides here.
    const std::int64_t s = value.get<std::int64_t>();
    if (s < 0) throw OverflowError("can't convert negative int to unsigned");
    v = static_cast<std::uint64_t>(s);
  } else if (value.is_boolean()) {
    v = value.get<bool>() ? 1 : 0;
  } else {
    throw_not_bytes(value);
  }
  // A shift by 64 is undefined, hence the test for width below 8, where each 64-bit value fits
  // anyway. For width 2, 65535 passes, while 65536 >> 16 is 1 and throws. For width 0 only the
  // value 0 passes.
  if (width < 8 && (v >> (8 * width)) != 0) throw OverflowError("int too big to convert");
  return v;
}

// The count that an earlier field's given value stands for (0 when it was
// not given; its own encoding has already refused a value of another kind).
std::uint64_t given_count(const json* value) {
  if (value == nullptr) return 0;
  if (is_json_bytes(*value)) return read_be_saturating(value->get_binary());
  return given_integer(*value, 8);
}

// A byte string given for an integer field, as a number of at most `width`
// significant bytes.
std::uint64_t given_bytes_as_integer(const json& value, std::size_t width) {
  const auto& b = value.get_binary();
  std::size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  // Only significant bytes are measured: 00 00 05 is accepted for a two-byte integer and yields 5,
  // while 01 00 00 is refused. The error reports the full length given.
  if (b.size() - i > width) throw_size(width, b.size());
  return read_be(ByteSpan(b).subspan(i));
}

// `count` is already resolved by encode_fields and matters only for byte strings; the integer
// types return from the switch. Integer fields take either a number or a byte string.
void encode_field(Bytes& out, const FieldLayout& f, const json& value, std::uint64_t count) {
  switch (f.type) {
    case FieldType::kUint: {
      if (is_json_bytes(value)) {
        const auto& b = value.get_binary();
        // A fixed-width integer given as bytes must have the exact size. It is copied as it
        // stands, with no padding or stripping.
        if (b.size() != f.size) throw_size(f.size, b.size());
        out.insert(out.end(), b.begin(), b.end());
      } else {
        write_be(out, given_integer(value, f.size), f.size);
      }
      return;
    }
    case FieldType::kTruncatedUint: {
      const std::uint64_t v =
          is_json_bytes(value) ? given_bytes_as_integer(value, f.size) : given_integer(value, f.size);
      // No length is written, so 0 takes no bytes at all and 256 becomes 01 00. The reader learns
      // the length from the end of the record.
      write_be(out, v, significant_bytes(v));
      return;
    }
    case FieldType::kBigSize: {
      write_bigsize_int(out, is_json_bytes(value) ? given_bytes_as_integer(value, 8) : given_integer(value, 8));
      return;
    }
    case FieldType::kByteString:
    case FieldType::kUnknown:
      break;
  }
  // Tested before the unknown-type check, because raw bytes up to the end of the record are the
  // one use a field of unknown type has.
  if (f.count_kind == CountKind::kRest) {
    if (!is_json_bytes(value)) throw_not_bytes(value);
    const auto& b = value.get_binary();
    out.insert(out.end(), b.begin(), b.end());
    return;
  }
  if (f.type == FieldType::kUnknown) throw UnknownMsgFieldType("unknown field type: " + f.type_name);
  // Tests by division so that count * size cannot overflow. If it would, the total is set to the
  // maximum, which serves the error message and the length limit below.
  const bool fits = count <= std::numeric_limits<std::uint64_t>::max() / f.size;
  const std::uint64_t total = fits ? count * f.size : std::numeric_limits<std::uint64_t>::max();
  if (is_json_bytes(value)) {
    const auto& b = value.get_binary();
    if (!fits || b.size() != total) throw_size(total, b.size());
    out.insert(out.end(), b.begin(), b.end());
    return;
  }
  // An integer over the field: a length no message can carry is refused
  // rather than allocated.
  if (total > std::numeric_limits<std::uint32_t>::max())
    throw OverflowError("field " + f.name + " is too long to encode");
  // The number fills the whole field big-endian: 5 for a 32-byte field gives 31 zero bytes and
  // then 05.
  const auto width = static_cast<std::size_t>(total);
  write_be(out, given_integer(value, width), width);
}

// Writes the given fields by `rows`; shared by messages and TLV records
// (`where` names them in errors).
void encode_fields(Bytes& out, const std::vector<FieldLayout>& rows, const json& given, const std::string& where);

void encode_stream(Bytes& out, const TlvStreamLayout& stream, const json& records) {
  if (!records.is_object()) throw TypeError("TLV stream " + stream.name + " must be given as an object");
  Bytes value;
  // Walks the schema's records and not the caller's keys, so the order in which the caller gives
  // them does not matter. A key that names no record of the stream is not written and raises no
  // error.
  for (const auto& [type, record] : stream.records) {
    const json* fields = find_given(records, record.name);
    if (fields == nullptr) continue;
    if (!fields->is_object())
      throw TypeError("TLV record " + stream.name + "/" + record.name + " must be given as an object");
    // The length goes before the value, so each record is first encoded into this buffer, which is
    // reused and must be emptied for the next one. A record given as an empty object is still
    // written if its rows allow it, with length 0 when it has no fields.
    value.clear();
    encode_fields(value, record.fields, *fields, stream.name + "/" + record.name);
    write_bigsize_int(out, type);
    write_bigsize_int(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
  }
}

[[noreturn]] void throw_missing(const std::string& where, const std::string& field) {
  throw MissingMsgField("missing field " + where + "." + field);
}

void encode_fields(Bytes& out, const std::vector<FieldLayout>& rows, const json& given, const std::string& where) {
  // The option of the optional fields being written: once one of them is
  // written, the others of the same option must follow.
  std::string_view open_option;
  for (const FieldLayout& f : rows) {
    const json* value = find_given(given, f.name);
    // A stream that is not given writes nothing, which decodes as an empty object.
    if (f.stream != nullptr) {
      if (value != nullptr) encode_stream(out, *f.stream, *value);
      continue;
    }
    if (f.optional) {
      // Looks at the flag as the caller gave it, since the encoder does not set the flag itself. A
      // flag field that was not given counts as clear.
      const bool announced = f.flag_field && flag_announces(find_given(given, rows[*f.flag_field].name), f.flag_bit);
      if (f.flag_field && !announced) {
        // Written only when its flag announces it: a reader would take
        // these bytes for the message's extension.
        if (value != nullptr)
          throw ValueError("field " + where + "." + f.name + " is given but its flag in " + where + "." +
                           rows[*f.flag_field].name + " is clear");
        return;
      }
      if (value == nullptr) {
        if (announced || (!open_option.empty() && open_option == f.option)) throw_missing(where, f.name);
        // The message ends before its first optional field not given.
        return;
      }
      open_option = f.option;
    } else {
      // A mandatory field ends the group, so the same option name further on starts a new one.
      open_option = {};
    }
    std::uint64_t count = f.count;
    // The count comes from the earlier field's given value and is not derived from this one. If
    // the length field was given as 3 and this field has 1-byte elements, encode_field demands
    // exactly 3 bytes.
    if (f.count_kind == CountKind::kField) count = given_count(find_given(given, rows[f.count_field].name));
    if (value == nullptr) {
      // Only a field of no elements may be left out: the caller gives the
      // bytes it means, zeros included.
      if (f.count_kind == CountKind::kRest || count != 0) throw_missing(where, f.name);
      continue;
    }
    encode_field(out, f, *value, count);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Decoding

namespace {

// The count that an earlier decoded value stands for.
std::uint64_t decoded_count(const json& value) {
  // read_field yields either a byte string or an unsigned number, and make_field rules out a
  // stream as a count, so these two cases are enough.
  if (value.is_binary()) return read_be_saturating(value.get_binary());
  return value.get<std::uint64_t>();
}

// Integers come back as unsigned JSON numbers and everything else as a byte string. `count` is
// used only for the latter.
json read_field(LNByteReader& in, const FieldLayout& f, std::uint64_t count) {
  switch (f.type) {
    case FieldType::kUint:
      return json(read_be(in.read(f.size)));
    case FieldType::kTruncatedUint: {
      // Takes whatever is left, up to the full width, so it works only if the field ends where
      // `in` ends. No bytes at all decode as 0.
      const ByteSpan b = in.read_up_to(f.size);
      // 00 05 is refused because 05 alone says the same; accepting both would give one value two
      // encodings.
      if (!b.empty() && b[0] == 0) throw FieldEncodingNotMinimal("truncated integer is not minimally encoded");
      return json(read_be(b));
    }
    case FieldType::kBigSize: {
      const auto v = read_bigsize_int(in);
      if (!v) throw_end_of_stream();
      return json(*v);
    }
    case FieldType::kByteString:
    case FieldType::kUnknown:
      break;
  }
  if (f.count_kind == CountKind::kRest) return json_bytes(in.read_rest());
  if (f.type == FieldType::kUnknown) throw UnknownMsgFieldType("unknown field type: " + f.type_name);
  if (count == 0) return json_bytes(ByteSpan());
  // Divides what is left instead of multiplying the count, which could overflow. With 100 bytes
  // left and 33-byte points, 100 / 33 is 3, so a count of 3 passes and 4 throws.
  if (count > in.remaining() / f.size) throw_end_of_stream();
  return json_bytes(in.read(static_cast<std::size_t>(count) * f.size));
}

json read_stream(LNByteReader& in, const TlvStreamLayout& stream);

json read_fields(LNByteReader& in, const std::vector<FieldLayout>& rows) {
  json result = json::object();
  auto& obj = result.get_ref<json::object_t&>();
  obj.reserve(rows.size());
  std::string_view open_option;  // the option of the optional fields being read
  // Each row either appends exactly one value or ends the loop, so value i belongs to row i. The
  // lookups through count_field and flag_field below index the object by position and would read
  // the wrong value if a row were skipped.
  for (const FieldLayout& f : rows) {
    if (f.stream != nullptr) {
      // The key is present even when no bytes are left; its value is then an empty object.
      obj.emplace_back(f.name, read_stream(in, *f.stream));
      continue;
    }
    const std::uint64_t count =
        f.count_kind == CountKind::kField ? decoded_count((obj.begin() + f.count_field)->second) : f.count;
    if (f.optional) {
      if (f.flag_field) {
        // A field that a flag announces is there exactly when the flag is
        // set.  Without it the message ends here: whatever follows is the
        // message's extension, which the caller keeps in the raw bytes
        // (signatures cover it) and otherwise ignores.
        if (!flag_announces(&(obj.begin() + *f.flag_field)->second, f.flag_bit)) break;
      } else {
        // Any other optional field is whole or absent: the message may end
        // right before it, never inside it, nor between the fields of one
        // option.
        const bool required = !open_option.empty() && open_option == f.option;
        if (!required && in.at_end()) break;
      }
      open_option = f.option;
    } else {
      open_option = {};
    }
    obj.emplace_back(f.name, read_field(in, f, count));
  }
  return result;
}

// Reads until `in` is used up, so the caller must pass a reader that ends where the stream ends.
json read_stream(LNByteReader& in, const TlvStreamLayout& stream) {
  json result = json::object();
  auto& obj = result.get_ref<json::object_t&>();
  std::optional<std::uint64_t> previous;
  while (!in.at_end()) {
    // read_bigsize_int gives nullopt only at the end of the data, which the loop condition has
    // just ruled out, so the dereference holds.
    const std::uint64_t type = *read_bigsize_int(in);
    const auto length = read_bigsize_int(in);
    if (!length || *length > in.remaining()) throw_end_of_stream();
    const ByteSpan value = in.read(static_cast<std::size_t>(*length));
    // Equal types fail too, so a record cannot appear twice. The test runs before the lookup, so
    // unknown records also count for the order; the first record has no predecessor and may have
    // type 0.
    if (previous && type <= *previous)
      throw MsgInvalidFieldOrder("TLV records must be monotonically increasing by type. cur: " + std::to_string(type) +
                                 ". prev: " + std::to_string(*previous));
    previous = type;
    const auto it = stream.records.find(type);
    if (it == stream.records.end()) {
      // An unknown even type stops decoding, while an unknown odd one is skipped: 8 throws, 7 is
      // passed over. The value has already been consumed, so the loop continues at the next
      // record.
      if (type % 2 == 0) throw UnknownMandatoryTLVRecordType(stream.name + "/" + std::to_string(type));
      continue;
    }
    const TlvRecordLayout& record = it->second;
    // A reader of its own keeps the fields inside the record's value and gives truncated integers
    // and "..." fields the end they rely on.
    LNByteReader record_in(value);
    json fields = read_fields(record_in, record.fields);
    // Bytes that no field took mean the value does not match the layout, so the record is refused.
    if (!record_in.at_end())
      throw MsgTrailingGarbage("TLV record (" + stream.name + "/" + record.name + ") has extra trailing garbage");
    obj.emplace_back(record.name, std::move(fields));
  }
  return result;
}

const TlvStreamLayout& find_stream(const LNSerializer::Schema& schema, std::string_view name) {
  const auto it = schema.streams.find(name);
  if (it == schema.streams.end()) throw ValueError("unknown TLV stream " + std::string(name));
  return it->second;
}

}  // namespace

// ---------------------------------------------------------------------------
// LNSerializer

LNSerializer::LNSerializer(bool for_onion_wire)
    : schema_(load_schema(read_schema_file(lnwire_schema_path(for_onion_wire ? "onion_wire.csv" : "peer_wire.csv")),
                          for_onion_wire)) {}

// Applies the same checks as a schema file, so a bad row throws ValueError before a serializer
// exists.
LNSerializer LNSerializer::from_csv(std::string_view csv_text, bool for_onion_wire) {
  return LNSerializer(load_schema(csv_text, for_onion_wire));
}

Bytes LNSerializer::encode_msg(std::string_view msg_type, const json& fields) const {
  const auto it = schema_->msgs_by_name.find(msg_type);
  if (it == schema_->msgs_by_name.end()) throw UnknownMsgType(msg_type);
  // Null is accepted for a message that needs no fields. Mandatory fields are still checked, and
  // encode_fields reports the first one missing.
  if (!fields.is_object() && !fields.is_null()) throw TypeError("message fields must be given as an object");
  const MsgLayout& msg = *it->second;
  Bytes out;
  out.reserve(64);
  write_be(out, msg.type, 2);
  encode_fields(out, msg.fields, fields, msg.name);
  return out;
}

std::pair<std::string, json> LNSerializer::decode_msg(ByteSpan data) const {
  if (data.size() < 2) throw_end_of_stream();
  // Big-endian, so 01 00 is type 256.
  const auto type = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  const auto it = schema_->msgs.find(type);
  if (it == schema_->msgs.end()) throw UnknownMsgType(type);
  LNByteReader in(data.subspan(2));
  // Bytes left after the last row raise no error here, unlike in a TLV record. A message that ends
  // in a stream is read to its end.
  return {it->second.name, read_fields(in, it->second.fields)};
}

// Appends the records alone, without a length in front of the stream, so a caller that needs one
// has to write it.
void LNSerializer::write_tlv_stream(Bytes& out, std::string_view stream_name, const json& records) const {
  encode_stream(out, find_stream(*schema_, stream_name), records);
}

// Consumes `in` to its end; what follows a stream must not be in the same reader.
json LNSerializer::read_tlv_stream(LNByteReader& in, std::string_view stream_name) const {
  return read_stream(in, find_stream(*schema_, stream_name));
}

// An unknown name gives nullopt here, where encode_msg throws.
std::optional<std::uint16_t> LNSerializer::msg_type_of(std::string_view msg_name) const {
  const auto it = schema_->msgs_by_name.find(msg_name);
  if (it == schema_->msgs_by_name.end()) return std::nullopt;
  return it->second->type;
}

std::optional<std::string> LNSerializer::msg_name_of(std::uint16_t msg_type) const {
  const auto it = schema_->msgs.find(msg_type);
  if (it == schema_->msgs.end()) return std::nullopt;
  return it->second.name;
}

// ---------------------------------------------------------------------------
// The process-wide serializers

std::string lnwire_schema_path(std::string_view filename) {
  namespace fs = std::filesystem;
  // A schema in the "lnwire" directory beside the program wins over the build-time directory or
  // the resource path. Those fallbacks are returned without a check, so a missing file shows up
  // only in read_schema_file.
  const std::string own = program_dir();
  if (!own.empty()) {
    const fs::path beside = fs::path(own) / "lnwire" / filename;
    // With an error code the test does not throw on a file system error; it returns false and the
    // search goes on to the fallback.
    std::error_code ec;
    if (fs::is_regular_file(beside, ec)) return beside.string();
  }
#ifdef VANTOREL_LNWIRE_DIR
  return (fs::path(VANTOREL_LNWIRE_DIR) / filename).string();
#else
  return resource_path({"lightning", "lnwire", std::string(filename)});
#endif
}

const LNSerializer& peer_wire_serializer() {
  // Built on the first call, once even if several threads arrive together. If loading throws,
  // nothing is kept and the next call tries again.
  static const LNSerializer serializer(false);
  return serializer;
}

const LNSerializer& OnionWireSerializer() {
  static const LNSerializer serializer(true);
  return serializer;
}

// Forces both schemas to load now, so a missing or malformed file throws here and not at the first
// message.
void load_lnwire_schemas() {
  (void)peer_wire_serializer();
  (void)OnionWireSerializer();
}

// This and decode_msg below use the peer schema only; for onion messages, call the methods of
// OnionWireSerializer().
Bytes encode_msg(std::string_view msg_type, const json& fields) {
  return peer_wire_serializer().encode_msg(msg_type, fields);
}

std::pair<std::string, json> decode_msg(ByteSpan data) { return peer_wire_serializer().decode_msg(data); }

}  // namespace vantorel::ln
