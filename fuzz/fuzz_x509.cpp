// Bytes into the DER reader and the certificate parser: no crash, no read
// outside the input, and failures only as the reader's and parser's errors.
#include <cstddef>
#include <cstdint>

#include "wallet/x509.h"

namespace {

// Walks every node reachable from the root, depth first, touching contents.
void walk(const vantorel::ASN1_Node& der, const vantorel::ASN1_Node::Node& node, int depth, unsigned& sum) {
  for (std::uint8_t b : der.value_span(node)) sum += b;
  if (depth > 64 || !der.is_constructed(node) || node.length() == 0) return;
  for (const auto& child : der.get_children(node)) walk(der, child, depth + 1, sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vantorel::ByteSpan input(data, size);
  unsigned sum = 0;
  try {
    const vantorel::ASN1_Node der(input);
    walk(der, der.root(), 0, sum);
  } catch (const vantorel::TypeError&) {
  } catch (const vantorel::IndexError&) {
  }
  try {
    (void)vantorel::decode_OID(input);
  } catch (const vantorel::IndexError&) {
  }
  try {
    const vantorel::X509 cert(input);
    (void)cert.get_common_name();
    (void)cert.get_keyID();
    (void)cert.get_issuer_keyID();
    (void)cert.getFingerprint();
    try {
      cert.check_date();
    } catch (const vantorel::CertificateError&) {
    }
  } catch (const vantorel::TypeError&) {
  } catch (const vantorel::IndexError&) {
  } catch (const vantorel::ValueError&) {
  }
  return static_cast<int>(sum & 0);
}
