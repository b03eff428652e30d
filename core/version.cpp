/*
 * Picks the prefix constant for a seed type by exact, case-sensitive match, so an empty or
 * differently spelled name throws.
 */
#include "core/version.h"

#include "core/exceptions.h"

namespace vantorel {

std::string seed_prefix(const std::string& seed_type) {
  if (seed_type == "standard") return SEED_PREFIX;
  if (seed_type == "segwit") return SEED_PREFIX_SW;
  if (seed_type == "2fa") return SEED_PREFIX_2FA;
  if (seed_type == "2fa_segwit") return SEED_PREFIX_2FA_SW;
  throw ValueError("unknown seed_type: " + seed_type);
}

}  // namespace vantorel
