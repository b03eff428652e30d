// PEM blocks (Base64 between "-----BEGIN <label>-----" and "-----END
// <label>-----" lines) and RSA private-key files in PKCS#1 or PKCS#8 form.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.h"
#include "core/exceptions.h"

namespace vantorel {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The payload of the first block with the label.  ValueError "Missing PEM
// prefix", "Missing PEM postfix" or "base64 error: <reason>".  Characters
// outside the Base64 alphabet (line breaks, blanks) are ignored.
Bytes dePem(std::string_view text, std::string_view label);
// The payloads of all blocks with the label, in order; text outside blocks is
// ignored and no block gives an empty list.  A block without its end line
// fails with "Missing PEM postfix".
std::vector<Bytes> dePemList(std::string_view text, std::string_view label);
// One block: begin line, Base64 in lines of 64 characters, end line, each
// followed by a line break.
std::string pem(ByteSpan payload, std::string_view label);
// Whether a begin line with the label occurs.
bool pemSniff(std::string_view text, std::string_view label);

// n, e, d, p, q, dP, dQ, qInv.
using RSAPrivateNumbers = std::array<Decimal::Int, 8>;

// The RSA numbers of a "PRIVATE KEY" (PKCS#8) or "RSA PRIVATE KEY" (PKCS#1)
// block.  ValueError "Unrecognized PKCS8 version", "Unrecognized
// AlgorithmIdentifier", "Unrecognized RSAPrivateKey version" or "Not a PEM
// private key file"; the DER reader's TypeError and IndexError for malformed
// contents.
RSAPrivateNumbers parse_private_key(std::string_view text);

}  // namespace vantorel
