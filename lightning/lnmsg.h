// The Lightning wire codec: peer messages (BOLT 1, 2 and 7) and TLV streams
// (BOLT 1, and the hop payloads of BOLT 4) to bytes and back.
//
// The codec holds no message layout of its own.  A serializer reads a schema
// in the CSV form in which the BOLT documents publish their message formats
// and walks its rows.  Four row kinds are read, every other kind is skipped:
//   msgtype,<message>,<type>[,<extra>]
//   msgdata,<message>,<field>,<field type>,<count>[,<option>]
//   tlvtype,<stream>,<record>,<record type>
//   tlvdata,<stream>,<record>,<field>,<field type>,<count>
// A msgdata row whose field is "tlvs" stands for the TLV stream named in its
// type column; it is the last field of its message.  The count column is
// empty (one element), a decimal number, the name of an earlier field of the
// same message or record (its value; a byte string is read as a big-endian
// number), or "..." (the rest of the data, inside TLV records only).  A
// msgdata row with an option column is optional: a message may end right
// before it, never inside it.  The optional fields of one option come
// together: once the first is there, the others of that option must follow.
// An optional field that a flag of its message announces (bit 0 of a
// channel_update's message_flags announces htlc_maximum_msat) is there
// exactly when its flag is set: required then, and with the flag clear the
// message ends before it.  Bytes after the last field a message has are its
// extension: the decoder ignores them, and a caller that checks a signature
// or passes the message on uses the raw bytes, extension included.
//
// Field types: "byte" (a byte string of count bytes), "u8" to "u64"
// (big-endian), "tu16"/"tu32"/"tu64" (big-endian without leading zero bytes;
// 0 is no bytes), "varint" or "bigsize" (BigSize), and the fixed byte strings
// "chain_hash", "channel_id", "sha256" (32 bytes each), "signature" (64),
// "point" (33), "short_channel_id" (8).  The integer types take a count of
// one.  A field of any other type is read only with the count "...", as the
// raw remaining bytes; otherwise it raises UnknownMsgFieldType.  Points are
// carried as bytes: whether they lie on the curve is the reader's business.
//
// Values are dynamic values (`json`): a message decodes to its name and an
// object of field name to value; integers are unsigned JSON integers, every
// other field is a byte string (see json_bytes).  A TLV stream decodes to an
// object of record name to an object of its fields, and sits in its message
// under the stream's name, never under "tlvs".  The encoder takes the same
// shapes; a byte field may also be given as an integer, which is written
// big-endian over the field's size.
//
// Two serializers live for the whole process and are read once: the
// peer-wire one behind encode_msg/decode_msg, and OnionWireSerializer(),
// whose failure message types are OR-ed from the onion failure flags
// ("BADONION|PERM|4") and which carries the hop-payload stream "tlv_payload".
// Their files are "peer_wire.csv" and "onion_wire.csv" in the directory
// "lnwire" beside the program, else in the source tree.  Serializers are
// immutable and may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/json.h"

namespace vantorel::ln {

// ---------------------------------------------------------------------------
// Errors

// Bytes or values that do not fit the schema.  Every decoding failure is one
// of these, except an unknown message type (UnknownMsgType).
VANTOREL_DEFINE_ERROR(MalformedMsg, VantorelError)
// A field of a type the codec does not know, with a count other than "...".
VANTOREL_DEFINE_ERROR(UnknownMsgFieldType, MalformedMsg)
// The data ends inside a field, a BigSize or a TLV record.
VANTOREL_DEFINE_ERROR(UnexpectedEndOfStream, MalformedMsg)
// A BigSize that fits a shorter form, or a truncated integer with a leading
// zero byte.
VANTOREL_DEFINE_ERROR(FieldEncodingNotMinimal, MalformedMsg)
// An even TLV record type the stream does not define: "<stream>/<type>".
VANTOREL_DEFINE_ERROR(UnknownMandatoryTLVRecordType, MalformedMsg)
// A TLV record whose value is longer than its fields.
VANTOREL_DEFINE_ERROR(MsgTrailingGarbage, MalformedMsg)
// TLV records not in strictly increasing type order.
VANTOREL_DEFINE_ERROR(MsgInvalidFieldOrder, MalformedMsg)
// A byte string given to the encoder whose length does not fit its field.
VANTOREL_DEFINE_ERROR(UnexpectedFieldSizeForEncoder, MalformedMsg)
// A field not given to the encoder that the message needs: "missing field
// <message>.<field>" (in a TLV record "<stream>/<record>.<field>").
VANTOREL_DEFINE_ERROR(MissingMsgField, MalformedMsg)

// A message type number (decoding) or name (encoding) that the schema does
// not define.  Not a MalformedMsg: BOLT 1 lets a peer send unknown odd
// types, which the receiver ignores.
class UnknownMsgType : public VantorelError {
 public:
  // "unknown message type <n>"
  explicit UnknownMsgType(std::uint16_t type);
  // "unknown message name <name>"
  explicit UnknownMsgType(std::string_view name);
  // The type number; no value for an unknown name.
  std::optional<std::uint16_t> msg_type() const noexcept { return type_; }
  const char* kind() const noexcept override { return "UnknownMsgType"; }

 private:
  std::optional<std::uint16_t> type_;
};

// ---------------------------------------------------------------------------
// Byte input

// A cursor over the bytes being decoded.  The bytes must outlive it.
class LNByteReader {
 public:
  explicit LNByteReader(ByteSpan data) noexcept : data_(data) {}
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == data_.size(); }
  std::size_t position() const noexcept { return pos_; }
  // Exactly n bytes; UnexpectedEndOfStream when fewer are left (nothing is
  // consumed then).
  ByteSpan read(std::size_t n);
  // At most n bytes.
  ByteSpan read_up_to(std::size_t n) noexcept;
  ByteSpan read_rest() noexcept;

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// BigSize (BOLT 1)

Bytes write_bigsize_int(std::uint64_t n);
void write_bigsize_int(Bytes& out, std::uint64_t n);
// No value when the input is already at its end; UnexpectedEndOfStream when
// it ends inside the number; FieldEncodingNotMinimal for a value that fits a
// shorter form.
std::optional<std::uint64_t> read_bigsize_int(LNByteReader& in);

// ---------------------------------------------------------------------------
// Serializers

class LNSerializer {
 public:
  // The onion-wire schema when the flag is set, else the peer-wire schema,
  // read from their files.  FileSystemError when the file cannot be read,
  // ValueError for a schema that breaks the rules above.  Prefer the
  // process-wide serializers below, which read each file once.
  explicit LNSerializer(bool for_onion_wire);
  // A serializer over schema text.  In an onion-wire schema the message
  // types may name the onion failure flags.
  static LNSerializer from_csv(std::string_view csv_text, bool for_onion_wire);

  // The 2-byte type, then the fields by their schema names.  A TLV stream
  // is given under its stream name (an object of record name to field
  // object) and is written only when given.  Every field must be given
  // (zeros too, such as a ping's padding), except a byte string of no
  // elements and the optional fields: the first optional field not given
  // ends the message there, unless its flag announces it or an earlier
  // field of its option was given; a field whose flag is clear ends it
  // too, and must not be given.  Entries that name no field are ignored.
  // MissingMsgField for a field that must be given and is not; ValueError
  // for a flagged field given while its flag is clear;
  // UnknownMsgType for a name the schema does not define;
  // UnexpectedFieldSizeForEncoder "expected: <n>, got <m>" for a byte string
  // of the wrong length; TypeError "can only write bytes into fd. got:
  // <value>" for a value that is neither bytes nor an integer; OverflowError
  // for an integer that does not fit its field.
  Bytes encode_msg(std::string_view msg_type, const json& fields) const;

  // (message name, fields).  UnexpectedEndOfStream for data shorter than
  // the type or ending inside a field (a message may end right before an
  // optional field, which leaves it and the later fields out, unless the
  // field is required as above; a field whose flag is clear is never
  // read); UnknownMsgType for a
  // type the schema does not define; the TLV errors of read_tlv_stream.
  // Bytes after the last field are ignored.
  std::pair<std::string, json> decode_msg(ByteSpan data) const;

  // Appends the given records of a stream in increasing type order, each as
  // BigSize type, BigSize length and value.  Records the stream does not
  // define are ignored.  ValueError for a stream the schema does not define;
  // the field errors of encode_msg.
  void write_tlv_stream(Bytes& out, std::string_view stream_name, const json& records) const;
  // Reads records until the input ends.  MsgInvalidFieldOrder "TLV records
  // must be monotonically increasing by type. cur: <type>. prev: <type>";
  // UnknownMandatoryTLVRecordType "<stream>/<type>" for an unknown even type
  // (unknown odd types are skipped); MsgTrailingGarbage "TLV record
  // (<stream>/<record>) has extra trailing garbage"; UnexpectedEndOfStream,
  // FieldEncodingNotMinimal.  ValueError for a stream the schema does not
  // define.
  json read_tlv_stream(LNByteReader& in, std::string_view stream_name) const;

  // The type number of a message name, if the schema defines it.
  std::optional<std::uint16_t> msg_type_of(std::string_view msg_name) const;
  // The name of a type number, if the schema defines it.
  std::optional<std::string> msg_name_of(std::uint16_t msg_type) const;

  struct Schema;

 private:
  explicit LNSerializer(std::shared_ptr<const Schema> schema) noexcept : schema_(std::move(schema)) {}
  std::shared_ptr<const Schema> schema_;
};

// The path of a schema file ("peer_wire.csv", "onion_wire.csv"): the
// directory "lnwire" beside the program when the file is there, else the
// source tree's copy.
std::string lnwire_schema_path(std::string_view filename);

// The process-wide serializers, read on first use.  Their errors are those
// of the LNSerializer constructor (and come again on every later call).
const LNSerializer& peer_wire_serializer();
const LNSerializer& OnionWireSerializer();
// Reads both schemas now; the node calls it when it starts, so that a
// missing file stops the Lightning code at once.
void load_lnwire_schemas();

// The peer-wire serializer's encode_msg and decode_msg.
Bytes encode_msg(std::string_view msg_type, const json& fields);
std::pair<std::string, json> decode_msg(ByteSpan data);

}  // namespace vantorel::ln
