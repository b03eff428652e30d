// Version constants of the program and of the protocols it speaks.
#pragma once

#include <string>

namespace vantorel {

inline constexpr const char* VANTOREL_VERSION = "4.0.9.3";
inline constexpr const char* PROTOCOL_VERSION = "1.4";

// The product's web site and source repository (named in the start banner).
inline constexpr const char* VANTOREL_WEBSITE = "https://vantorel-ltc.example.org";
inline constexpr const char* VANTOREL_SOURCE_REPOSITORY = "https://vantorel-ltc.example.org/source";

inline constexpr const char* SEED_PREFIX = "01";         // standard
inline constexpr const char* SEED_PREFIX_SW = "100";     // segwit
inline constexpr const char* SEED_PREFIX_2FA = "101";    // two-factor
inline constexpr const char* SEED_PREFIX_2FA_SW = "102"; // two-factor segwit

// Prefix of a seed type; throws ValueError "unknown seed_type: <type>".
std::string seed_prefix(const std::string& seed_type);

}  // namespace vantorel
