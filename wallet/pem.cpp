/*
 * Converts between PEM text and bytes, and reads RSA numbers out of private-key blocks.
 * parse_private_key chooses a reader by the begin line it finds. The PKCS#8 reader checks the
 * wrapper, then hands the octet string inside it to the PKCS#1 reader. Both readers walk the DER
 * from sibling to sibling under the outer sequence, so the order of the reads is the order of the
 * file format.
 */
#include "wallet/pem.h"

#include "core/crypto.h"
#include "wallet/x509.h"

namespace vantorel {

namespace {

std::string begin_line(std::string_view label) { return "-----BEGIN " + std::string(label) + "-----"; }
std::string end_line(std::string_view label) { return "-----END " + std::string(label) + "-----"; }

// Lets "=" through as well, so that the padding reaches base64_decode.
bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Decodes the block starting at or after `from`; sets `next` past its end line.
Bytes decode_block(std::string_view text, std::string_view label, std::size_t from, std::size_t& next) {
  const std::string prefix = begin_line(label), postfix = end_line(label);
  const std::size_t start = text.find(prefix, from);
  if (start == std::string_view::npos) throw ValueError("Missing PEM prefix");
  const std::size_t body = start + prefix.size();
  // Searching from the body on keeps an end line that stands before this begin line from being
  // matched.
  const std::size_t end = text.find(postfix, body);
  if (end == std::string_view::npos) throw ValueError("Missing PEM postfix");
  std::string b64;
  for (char c : text.substr(body, end - body))
    if (is_b64_char(c)) b64.push_back(c);
  next = end + postfix.size();
  try {
    return base64_decode(b64);
  } catch (const ValueError& e) {
    throw ValueError(std::string("base64 error: ") + e.what());
  }
}

}  // namespace

Bytes dePem(std::string_view text, std::string_view label) {
  std::size_t next = 0;
  return decode_block(text, label, 0, next);
}

std::vector<Bytes> dePemList(std::string_view text, std::string_view label) {
  std::vector<Bytes> out;
  const std::string prefix = begin_line(label);
  // decode_block copies `from` and writes `next` by reference, so pos can serve as both: each call
  // moves it past one end line.
  std::size_t pos = 0;
  while (text.find(prefix, pos) != std::string_view::npos) out.push_back(decode_block(text, label, pos, pos));
  return out;
}

std::string pem(ByteSpan payload, std::string_view label) {
  const std::string b64 = base64_encode(payload);
  std::string out = begin_line(label) + "\n";
  // 48 bytes give one full line of 64 characters; 49 bytes give 68 characters, so a second line of
  // 4.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += end_line(label) + "\n";
  return out;
}

bool pemSniff(std::string_view text, std::string_view label) {
  return text.find(begin_line(label)) != std::string_view::npos;
}

namespace {

Decimal::Int read_int(const ASN1_Node& der, const ASN1_Node::Node& node) {
  const Bytes v = der.get_value_of_type(node, ASN1_TAG_INTEGER);
  Decimal::Int out;
  // Most significant byte first and unsigned: 01 00 01 gives 65537. An empty value leaves zero.
  if (!v.empty()) boost::multiprecision::import_bits(out, v.begin(), v.end(), 8, true);
  return out;
}

ASN1_Node::Node next_child(const ASN1_Node& der, const ASN1_Node::Node& node, const ASN1_Node::Node& parent) {
  // A node that ends where its parent ends has no sibling, so this must be tested before the next
  // one is read.
  if (node.ixl >= parent.ixl) throw IndexError("DER element missing");
  const auto next = der.next_node(node);
  if (!ASN1_Node::is_child_of(next, parent)) throw IndexError("DER child leaves its parent");
  return next;
}

RSAPrivateNumbers parse_rsa_private_key(ByteSpan bytes) {
  const ASN1_Node der(bytes);
  const auto seq = der.root();
  auto node = der.first_child(seq);
  if (read_int(der, node) != 0) throw ValueError("Unrecognized RSAPrivateKey version");
  RSAPrivateNumbers out;
  // Fills n to qInv in file order; elements after the eighth are not looked at.
  for (auto& number : out) {
    node = next_child(der, node, seq);
    number = read_int(der, node);
  }
  return out;
}

RSAPrivateNumbers parse_pkcs8(ByteSpan bytes) {
  const ASN1_Node der(bytes);
  const auto seq = der.root();
  const auto version = der.first_child(seq);
  if (read_int(der, version) != 0) throw ValueError("Unrecognized PKCS8 version");
  const auto algo = next_child(der, version, seq);
  const auto oid = der.first_child(algo);
  // The tag is tested first, so decode_OID only sees an object identifier.
  if (der.tag(oid) != ASN1_TAG_OBJECT_IDENTIFIER || decode_OID(der.value_span(oid)) != OID_RSA_ENCRYPTION)
    throw ValueError("Unrecognized AlgorithmIdentifier");
  const auto key = next_child(der, algo, seq);
  return parse_rsa_private_key(der.get_value_of_type(key, ASN1_TAG_OCTET_STRING));
}

}  // namespace

RSAPrivateNumbers parse_private_key(std::string_view text) {
  // The whole begin line is matched, so this test does not hit "BEGIN RSA PRIVATE KEY"; in a text
  // with both kinds, PKCS#8 wins.
  if (pemSniff(text, "PRIVATE KEY")) return parse_pkcs8(dePem(text, "PRIVATE KEY"));
  if (pemSniff(text, "RSA PRIVATE KEY")) return parse_rsa_private_key(dePem(text, "RSA PRIVATE KEY"));
  throw ValueError("Not a PEM private key file");
}

}  // namespace vantorel
