/*
 * Turns DER certificates into X509 objects and a PEM bundle of CAs into two lookup tables.
 * load_certificates splits the bundle into DER blobs; the X509 constructor then walks each blob
 * with an ASN1_Node reader, moving a cursor from sibling to sibling in the fixed field order,
 * while decode_OID, parse_time and parse_name handle the leaves. Nodes are bare offsets, so they
 * mean something only to the reader whose buffer they came from. Parsing errors surface as
 * exceptions, which the bundle loader turns into skipped entries.
 */
#include "wallet/x509.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "core/logging.h"
#include "core/util.h"
#include "wallet/pem.h"

namespace vantorel {

namespace {

NamedLogger& x509_logger() { return get_logger("x509"); }

// Reads the bytes as an unsigned big-endian magnitude, so a leading 00 sign byte has no effect: 00
// FF gives 255 and 01 00 01 gives 65537. Empty input gives zero.
Decimal::Int int_from_be(ByteSpan b) {
  Decimal::Int v;
  if (!b.empty()) boost::multiprecision::import_bits(v, b.begin(), b.end(), 8, true);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// OIDs

std::string decode_OID(ByteSpan content) {
  if (content.empty()) throw IndexError("empty OBJECT IDENTIFIER");
  // The first byte packs two arcs: 0x55 is 85, and 85 / 40 = 2 with remainder 5 gives "2.5".
  std::string out = std::to_string(content[0] / 40) + "." + std::to_string(content[0] % 40);
  std::uint64_t arc = 0;
  bool in_arc = false;
  for (std::size_t i = 1; i < content.size(); ++i) {
    const std::uint8_t b = content[i];
    // With a bit set at position 57 or above, another shift by 7 would push it out of the 64-bit
    // value. Byte i has not been consumed yet, so the big-number loop starts from it.
    if (arc >> 57) {
      // Arcs this large never occur in certificates; fall back to a big number.
      Decimal::Int big = arc;
      std::size_t j = i;
      for (; j < content.size(); ++j) {
        big = (big << 7) | (content[j] & 0x7f);
        if (!(content[j] & 0x80)) break;
      }
      // The inner loop breaks on a byte with a clear high bit; reaching the end instead means the
      // arc was cut short.
      if (j == content.size()) throw IndexError("OBJECT IDENTIFIER ends inside an arc");
      out += "." + big.str();
      arc = 0;
      in_arc = false;
      // Leaves i on the arc's last byte; the outer loop's increment then moves to the next arc.
      i = j;
      continue;
    }
    // Each byte carries seven bits, high bit set when more follow: 86 48 gives (6 << 7) | 0x48 =
    // 840.
    arc = (arc << 7) | (b & 0x7f);
    in_arc = true;
    if (!(b & 0x80)) {
      out += "." + std::to_string(arc);
      arc = 0;
      in_arc = false;
    }
  }
  if (in_arc) throw IndexError("OBJECT IDENTIFIER ends inside an arc");
  return out;
}

// ---------------------------------------------------------------------------
// DER reader

ASN1_Node::Node ASN1_Node::get_node(std::size_t ix) const {
  const std::size_t size = der_.size();
  // A node needs at least a tag and one length byte. Testing ix >= size first keeps the unsigned
  // size - ix from wrapping.
  if (ix >= size || size - ix < 2) throw IndexError("DER node past the end of the input");
  const std::uint8_t first = der_[ix + 1];
  std::size_t length = 0;
  std::size_t ixf = 0;
  // Below 0x80 the byte is the content length itself; otherwise its low seven bits count the
  // length bytes that follow.
  if (first < 0x80) {
    length = first;
    ixf = ix + 2;
  } else {
    const std::size_t nbytes = first & 0x7f;
    if (nbytes == 0) throw IndexError("DER indefinite length");
    if (nbytes > sizeof(std::size_t)) throw IndexError("DER length too long");
    if (size - ix - 2 < nbytes) throw IndexError("DER length past the end of the input");
    // Big-endian length: 82 01 0A means two length bytes, giving 1 * 256 + 10 = 266, with content
    // starting at ix + 4. The count check above keeps the shifts from losing high bits.
    for (std::size_t i = 0; i < nbytes; ++i) length = (length << 8) | der_[ix + 2 + i];
    ixf = ix + 2 + nbytes;
  }
  // Written as a subtraction because ixf + length could overflow for a huge claimed length; ixf is
  // already known to be at most size.
  if (length > size - ixf) throw IndexError("DER length past the end of the input");
  return Node{ix, ixf, ixf + length - 1};
}

ASN1_Node::Node ASN1_Node::first_child(const Node& node) const {
  if (!is_constructed(node)) throw TypeError("Can only open constructed types.");
  if (node.length() == 0) throw IndexError("DER node has no children");
  const Node child = get_node(node.ixf);
  // get_node checks only against the whole input, so a child's claimed length could still run past
  // its parent into the bytes that follow.
  if (!is_child_of(child, node)) throw IndexError("DER child leaves its parent");
  return child;
}

bool ASN1_Node::is_child_of(const Node& node1, const Node& node2) {
  // The bounds are inclusive. A parent with empty content has ixl == ixf - 1, so nothing counts as
  // inside it.
  return node1.ixs >= node2.ixf && node1.ixl <= node2.ixl && node1.ixs <= node2.ixl;
}

// Returns a view into the underlying buffer, not a copy, so it must not outlive those bytes.
ByteSpan ASN1_Node::value_span(const Node& node) const { return der_.subspan(node.ixf, node.length()); }

Bytes ASN1_Node::get_all(const Node& node) const {
  const auto s = der_.subspan(node.ixs, node.end() - node.ixs);
  return Bytes(s.begin(), s.end());
}

Bytes ASN1_Node::get_value(const Node& node) const {
  const auto s = value_span(node);
  return Bytes(s.begin(), s.end());
}

// The whole tag byte is compared, including the class and constructed bits.
Bytes ASN1_Node::get_value_of_type(const Node& node, std::uint8_t asn1_type) const {
  if (tag(node) != asn1_type) throw TypeError(fmt::format("Wrong type: {} (expected {})", tag(node), asn1_type));
  return get_value(node);
}

std::vector<ASN1_Node::Node> ASN1_Node::get_children(const Node& node) const {
  std::vector<Node> out;
  if (!is_constructed(node)) throw TypeError("Can only open constructed types.");
  std::size_t ix = node.ixf;
  // Unlike first_child, an empty constructed node is accepted and yields an empty list. Each child
  // takes at least two bytes, so ix advances on every pass and the loop ends.
  while (ix < node.end()) {
    const Node child = get_node(ix);
    if (!is_child_of(child, node)) throw IndexError("DER child leaves its parent");
    out.push_back(child);
    ix = child.ixl + 1;
  }
  return out;
}

std::vector<Bytes> ASN1_Node::get_sequence() const {
  std::vector<Bytes> out;
  for (const Node& child : get_children(root())) out.push_back(get_value(child));
  return out;
}

// ---------------------------------------------------------------------------
// Certificates

namespace {

// The next sibling of `node`, which must still lie inside `parent`.
ASN1_Node::Node next_in(const ASN1_Node& der, const ASN1_Node::Node& node, const ASN1_Node::Node& parent) {
  // Must come before next_node: after the last child, that call would read whatever follows the
  // parent as if it were a sibling.
  if (node.ixl >= parent.ixl) throw IndexError("DER element missing");
  const auto next = der.next_node(node);
  if (!ASN1_Node::is_child_of(next, parent)) throw IndexError("DER child leaves its parent");
  return next;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects digits only, which parse_time checks with all_digits first; its longest field has four
// digits, so int cannot overflow.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

X509::Time parse_time(const ASN1_Node& der, const ASN1_Node::Node& node) {
  std::string text;
  int year = 0;
  std::string_view rest;
  if (der.tag(node) == ASN1_TAG_UTCTime) {
    const Bytes v = der.get_value(node);
    text.assign(v.begin(), v.end());
    if (text.size() != 13 || text.back() != 'Z' || !all_digits(std::string_view(text).substr(0, 12)))
      throw ValueError("time data '" + text + "' does not match format '%y%m%d%H%M%SZ'");
    const int yy = num(std::string_view(text).substr(0, 2));
    // Two-digit years split at 68: 68 becomes 2068 and 69 becomes 1969.
    year = yy <= 68 ? 2000 + yy : 1900 + yy;
    rest = std::string_view(text).substr(2);
  } else {
    const Bytes v = der.get_value_of_type(node, ASN1_TAG_GeneralizedTime);
    text.assign(v.begin(), v.end());
    if (text.size() != 15 || text.back() != 'Z' || !all_digits(std::string_view(text).substr(0, 14)))
      throw ValueError("time data '" + text + "' does not match format '%Y%m%d%H%M%SZ'");
    year = num(std::string_view(text).substr(0, 4));
    rest = std::string_view(text).substr(4);
  }
  // Both formats have been cut down to MMDDHHMMSS by now, so the same offsets serve either one.
  const int month = num(rest.substr(0, 2)), day = num(rest.substr(2, 2));
  const int hour = num(rest.substr(4, 2)), minute = num(rest.substr(6, 2)), second = num(rest.substr(8, 2));
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // ok() rejects dates such as 30 February. Seconds 60 and 61 pass and carry over in the sum
  // below: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 61)
    throw ValueError("time data '" + text + "' is not a valid time");
  return sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
}

// Flattens the nested sets of attributes into one map. The value's string type tag is dropped, and
// iteration follows the OID text, not the order in the certificate.
X509Name parse_name(const ASN1_Node& der, const ASN1_Node::Node& name) {
  X509Name out;
  for (const auto& rdn : der.get_children(name)) {
    for (const auto& attr : der.get_children(rdn)) {
      const auto oid_node = der.first_child(attr);
      const std::string oid = decode_OID(der.get_value_of_type(oid_node, ASN1_TAG_OBJECT_IDENTIFIER));
      const auto value = next_in(der, oid_node, attr);
      out[oid] = der.get_value(value);
    }
  }
  return out;
}

std::string hex_lower(ByteSpan b) { return bh2u(b); }

}  // namespace

X509::X509(ByteSpan der_bytes) : bytes(der_bytes.begin(), der_bytes.end()) {
  // Views the member copy, not the caller's buffer, so the input need not outlive the constructor.
  const ASN1_Node der(bytes);
  const auto root = der.root();
  const auto tbs = der.first_child(root);
  // Tag and length are included because the issuer's signature covers the complete encoding, not
  // just the content.
  data = der.get_all(tbs);

  auto el = der.first_child(tbs);
  // The version is optional. Without this tag test, a certificate that omits it would have its
  // serial number skipped and all later fields read one position off.
  if (der.tag(el) == 0xA0) el = next_in(der, el, tbs);  // explicit version
  serial_number = int_from_be(der.value_span(el));

  // signature algorithm
  el = next_in(der, el, tbs);
  sig_algo = decode_OID(der.get_value_of_type(der.first_child(el), ASN1_TAG_OBJECT_IDENTIFIER));
  // issuer
  el = next_in(der, el, tbs);
  issuer = parse_name(der, el);
  // validity
  el = next_in(der, el, tbs);
  {
    const auto nb = der.first_child(el);
    notBefore = parse_time(der, nb);
    notAfter = parse_time(der, next_in(der, nb, el));
  }
  // subject
  el = next_in(der, el, tbs);
  subject = parse_name(der, el);
  // subject public key info
  el = next_in(der, el, tbs);
  {
    const auto algo = der.first_child(el);
    const std::string key_algo = decode_OID(der.get_value_of_type(der.first_child(algo), ASN1_TAG_OBJECT_IDENTIFIER));
    const auto bits_node = next_in(der, algo, el);
    const Bytes bits = der.get_value_of_type(bits_node, ASN1_TAG_BIT_STRING);
    // Anything that is not an EC key is read as RSA: a SEQUENCE of modulus and exponent nested in
    // the BIT STRING. A key of another shape raises and fails the whole certificate.
    if (key_algo != OID_EC_PUBLIC_KEY) {
      // The first content byte counts unused trailing bits; nested DER fills whole bytes, so it
      // has to be 0.
      if (bits.empty() || bits[0] != 0) throw TypeError("no padding");
      const ASN1_Node key(ByteSpan(bits).subspan(1));
      const auto seq = key.root();
      const auto n = key.first_child(seq);
      const auto e = next_in(key, n, seq);
      modulus = int_from_be(key.get_value_of_type(n, ASN1_TAG_INTEGER));
      exponent = int_from_be(key.get_value_of_type(e, ASN1_TAG_INTEGER));
    } else {
      // Drops the unused-bits byte; the empty test keeps begin() + 1 from passing the end.
      ec_public_key = bits.empty() ? Bytes{} : Bytes(bits.begin() + 1, bits.end());
    }
  }
  // optional unique ids and extensions
  while (el.ixl < tbs.ixl) {
    el = next_in(der, el, tbs);
    if (der.tag(el) != 0xA3) continue;  // only [3] holds extensions
    const auto exts = der.first_child(el);
    for (const auto& ext : der.get_children(exts)) {
      const auto oid_node = der.first_child(ext);
      const std::string oid = decode_OID(der.get_value_of_type(oid_node, ASN1_TAG_OBJECT_IDENTIFIER));
      auto value_node = next_in(der, oid_node, ext);
      // The critical flag may be left out, so the value is either the second or the third element.
      if (der.tag(value_node) == ASN1_TAG_BOOLEAN) value_node = next_in(der, value_node, ext);  // critical
      if (der.tag(value_node) != ASN1_TAG_OCTET_STRING)
        throw TypeError(fmt::format("Wrong type: {} (expected {})", der.tag(value_node), ASN1_TAG_OCTET_STRING));
      const ByteSpan value = der.value_span(value_node);
      if (oid == OID_BASIC_CONSTRAINTS) {
        // The OCTET STRING wraps another DER encoding, so it gets its own reader, whose offsets
        // start again at 0.
        const ASN1_Node v(value);
        const auto seq = v.root();
        CA = false;
        // An empty sequence is valid and means not a CA, but first_child would throw on it. A
        // first element that is not a BOOLEAN also leaves the flag false.
        if (seq.length() > 0) {
          const auto first = v.first_child(seq);
          if (v.tag(first) == ASN1_TAG_BOOLEAN) {
            const auto flag = v.value_span(first);
            CA = !flag.empty() && flag[0] != 0;
          }
        }
      } else if (oid == OID_SUBJECT_KEY_IDENTIFIER) {
        const ASN1_Node v(value);
        SKI = hex_lower(v.get_value_of_type(v.root(), ASN1_TAG_OCTET_STRING));
      } else if (oid == OID_AUTHORITY_KEY_IDENTIFIER) {
        const ASN1_Node v(value);
        const auto seq = v.root();
        if (seq.length() > 0) {
          const auto first = v.first_child(seq);
          // Tag 0x80 is the optional key identifier. When it is not the first element, AKI stays
          // unset and get_issuer_keyID falls back to the issuer name.
          if (v.tag(first) == 0x80) AKI = hex_lower(v.value_span(first));
        }
      }
    }
  }

  // outer signature algorithm and signature
  const auto algo = next_in(der, tbs, root);
  cert_sig_algo = decode_OID(der.get_value_of_type(der.first_child(algo), ASN1_TAG_OBJECT_IDENTIFIER));
  const Bytes sig = der.get_value_of_type(next_in(der, algo, root), ASN1_TAG_BIT_STRING);
  if (!sig.empty()) signature.assign(sig.begin() + 1, sig.end());
}

std::string X509::get_common_name() const {
  const auto it = subject.find(std::string(OID_COMMON_NAME));
  if (it == subject.end()) return "unknown";
  return std::string(it->second.begin(), it->second.end());
}

std::string name_keyID(const X509Name& name) {
  std::string out = "name:";
  bool first = true;
  for (const auto& [oid, value] : name) {
    if (!first) out += ",";
    first = false;
    out += oid + "=" + bh2u(value);
  }
  return out;
}

std::string X509::get_keyID() const { return SKI ? *SKI : name_keyID(subject); }
std::string X509::get_issuer_keyID() const { return AKI ? *AKI : name_keyID(issuer); }

X509::SignatureParts X509::get_signature() const { return {cert_sig_algo, signature, data}; }

std::string format_utc_time(X509::Time t) {
  using namespace std::chrono;
  // floor, unlike truncation, keeps the time of day non-negative before 1970: one second before
  // the epoch gives 1969-12-31 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

void X509::check_date() const {
  // The system clock may tick finer than Time's whole seconds, so the value is rounded down
  // explicitly.
  check_date(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

void X509::check_date(Time now) const {
  if (now < notBefore)
    throw CertificateError("Certificate has not entered its valid date range. (" + get_common_name() + ")");
  if (now >= notAfter)
    throw CertificateError("Certificate (" + get_common_name() + ") has expired (at " + format_utc_time(notAfter) +
                           " UTC).");
}

Bytes X509::getFingerprint() const {
  // A SHA-1 digest is 20 bytes, and the buffer needs its full size up front because EVP_Digest
  // writes through a raw pointer.
  Bytes out(20);
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

// ---------------------------------------------------------------------------
// CA bundle

std::pair<CaList, CaKeyIdIndex> load_certificates(const std::string& ca_path) {
  return load_certificates(ca_path, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::pair<CaList, CaKeyIdIndex> load_certificates(const std::string& ca_path, X509::Time now) {
  CaList ca_list;
  CaKeyIdIndex ca_keyID;
  std::ifstream in(ca_path, std::ios::binary);
  if (!in) {
    x509_logger().warning("cannot read CA bundle " + ca_path);
    return {std::move(ca_list), std::move(ca_keyID)};
  }
  std::ostringstream text;
  text << in.rdbuf();
  for (const Bytes& der : dePemList(text.str(), "CERTIFICATE")) {
    // The try sits inside the loop so that a bad entry costs only itself. Exceptions not derived
    // from VantorelError, and those from splitting the PEM text, still reach the caller.
    try {
      X509 x(der);
      // Checked before either table is touched, so a certificate outside its dates leaves no trace
      // in them.
      x.check_date(now);
      Bytes fp = x.getFingerprint();
      // Runs before the next line moves fp and x away. If two certificates share a key id, the
      // index points to the later one, while both stay in ca_list under their own fingerprints.
      ca_keyID[x.get_keyID()] = fp;
      ca_list.insert_or_assign(std::move(fp), std::move(x));
    } catch (const VantorelError& e) {
      x509_logger().info(std::string("cert error: ") + e.what());
    }
  }
  return {std::move(ca_list), std::move(ca_keyID)};
}

}  // namespace vantorel
