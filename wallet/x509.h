// A small certificate toolkit: a reader for DER-encoded ASN.1 and an X.509
// parser that extracts what payment-request chains and server-certificate
// pinning need (names, validity, the CA flag, key identifiers, the RSA public
// key and the signature), plus the loading of the CA bundle into lookup
// tables.  It does not validate certificates in general; chain rules live
// with the payment-request code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "core/exceptions.h"

namespace vantorel {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// A certificate outside its validity period.
VANTOREL_DEFINE_ERROR(CertificateError, VantorelError)

// ---------------------------------------------------------------------------
// Object identifiers (dotted text)

inline constexpr std::string_view ALGO_RSA_SHA1 = "1.2.840.113549.1.1.5";
inline constexpr std::string_view ALGO_RSA_SHA256 = "1.2.840.113549.1.1.11";
inline constexpr std::string_view ALGO_RSA_SHA384 = "1.2.840.113549.1.1.12";
inline constexpr std::string_view ALGO_RSA_SHA512 = "1.2.840.113549.1.1.13";
// Known, but never accepted for signatures.
inline constexpr std::string_view ALGO_ECDSA_SHA256 = "1.2.840.10045.4.3.2";
inline constexpr std::string_view OID_EC_PUBLIC_KEY = "1.2.840.10045.2.1";
inline constexpr std::string_view OID_RSA_ENCRYPTION = "1.2.840.113549.1.1.1";
inline constexpr std::string_view OID_COMMON_NAME = "2.5.4.3";
inline constexpr std::string_view OID_BASIC_CONSTRAINTS = "2.5.29.19";
inline constexpr std::string_view OID_SUBJECT_KEY_IDENTIFIER = "2.5.29.14";
inline constexpr std::string_view OID_AUTHORITY_KEY_IDENTIFIER = "2.5.29.35";

// ASN.1 tags (single-byte tags only).
inline constexpr std::uint8_t ASN1_TAG_BOOLEAN = 1;
inline constexpr std::uint8_t ASN1_TAG_INTEGER = 2;
inline constexpr std::uint8_t ASN1_TAG_BIT_STRING = 3;
inline constexpr std::uint8_t ASN1_TAG_OCTET_STRING = 4;
inline constexpr std::uint8_t ASN1_TAG_OBJECT_IDENTIFIER = 6;
inline constexpr std::uint8_t ASN1_TAG_UTCTime = 23;
inline constexpr std::uint8_t ASN1_TAG_GeneralizedTime = 24;
inline constexpr std::uint8_t ASN1_TAG_CONSTRUCTED = 0x20;

// Dotted text of an OBJECT IDENTIFIER's content bytes.  IndexError for an
// empty content or one that ends inside an arc.
std::string decode_OID(ByteSpan content);

// ---------------------------------------------------------------------------
// DER reader

// A view over DER bytes (the bytes must outlive it).  A node is the triple
// (offset of its tag, offset of its first content byte, offset of its last
// content byte); an empty content has ixl == ixf - 1.  Every node handed out
// lies wholly inside the input: a length running past the end, more length
// bytes than a size can hold, or the indefinite form raises IndexError.
class ASN1_Node {
 public:
  struct Node {
    std::size_t ixs = 0, ixf = 0, ixl = 0;
    std::size_t end() const { return ixl + 1; }  // one past the last content byte
    std::size_t length() const { return ixl + 1 - ixf; }
    friend bool operator==(const Node&, const Node&) = default;
  };

  explicit ASN1_Node(ByteSpan der) : der_(der) {}

  ByteSpan bytes() const { return der_; }
  Node get_node(std::size_t ix) const;
  Node root() const { return get_node(0); }
  Node next_node(const Node& node) const { return get_node(node.ixl + 1); }
  // TypeError "Can only open constructed types." for a primitive node;
  // IndexError for a constructed node without content.
  Node first_child(const Node& node) const;
  // Whether `node1` lies inside the content of `node2`.
  static bool is_child_of(const Node& node1, const Node& node2);
  std::uint8_t tag(const Node& node) const { return der_[node.ixs]; }
  bool is_constructed(const Node& node) const { return (tag(node) & ASN1_TAG_CONSTRUCTED) != 0; }
  // The whole encoding (tag, length and content).
  Bytes get_all(const Node& node) const;
  // The content bytes.
  Bytes get_value(const Node& node) const;
  ByteSpan value_span(const Node& node) const;
  // The content, after checking the tag: TypeError "Wrong type: ..." otherwise.
  Bytes get_value_of_type(const Node& node, std::uint8_t asn1_type) const;
  // The children of a constructed node, in order.
  std::vector<Node> get_children(const Node& node) const;
  // The content of every child of a constructed node.
  std::vector<Bytes> get_sequence() const;

 private:
  ByteSpan der_;
};

// ---------------------------------------------------------------------------
// Certificates

// Attribute OID -> the attribute value's raw content bytes (a repeated OID
// keeps the last value).
using X509Name = std::map<std::string, Bytes>;

class X509 {
 public:
  using Int = Decimal::Int;
  using Time = std::chrono::sys_seconds;

  // Parses a DER certificate; malformed input raises TypeError, IndexError or
  // ValueError (a badly formed time).
  explicit X509(ByteSpan der);

  Bytes bytes;  // the whole certificate
  Bytes data;   // the encoded TBSCertificate, the bytes the issuer signed
  Int serial_number;
  std::string sig_algo;       // inside the TBS
  std::string cert_sig_algo;  // outer signature algorithm
  Bytes signature;            // without the BIT STRING's unused-bits byte
  X509Name issuer, subject;
  Time notBefore{}, notAfter{};
  // RSA public key, or for an EC key its raw public key bits.
  std::optional<Int> modulus, exponent;
  std::optional<Bytes> ec_public_key;
  bool CA = false;
  std::optional<std::string> SKI, AKI;  // lower-case hex

  // The subject's common name as UTF-8, or "unknown".
  std::string get_common_name() const;
  // The SKI, else a canonical text of the subject name.
  std::string get_keyID() const;
  // The AKI, else the same canonical text of the issuer name.
  std::string get_issuer_keyID() const;

  struct SignatureParts {
    std::string algo;
    Bytes signature;
    Bytes data;
  };
  // (outer signature algorithm, signature, TBS bytes).
  SignatureParts get_signature() const;

  bool check_ca() const { return CA; }
  // CertificateError when `now` is before notBefore or at/after notAfter.
  void check_date() const;
  void check_date(Time now) const;
  // SHA-1 of `bytes`.
  Bytes getFingerprint() const;
};

// The canonical key-id text of a name map (used when a certificate carries
// no key identifiers).
std::string name_keyID(const X509Name& name);

// "YYYY-MM-DD HH:MM:SS" of a UTC time.
std::string format_utc_time(X509::Time t);

// Fingerprint -> certificate and key id -> fingerprint.
using CaList = std::map<Bytes, X509>;
using CaKeyIdIndex = std::map<std::string, Bytes>;

// Reads the CA bundle (PEM text), parses every CERTIFICATE block and checks
// its date; entries that fail are logged ("cert error: ...") and skipped.
// A missing or unreadable file gives empty tables.
std::pair<CaList, CaKeyIdIndex> load_certificates(const std::string& ca_path);
std::pair<CaList, CaKeyIdIndex> load_certificates(const std::string& ca_path, X509::Time now);

}  // namespace vantorel
