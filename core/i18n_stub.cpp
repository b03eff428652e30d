/*
 * Gives back every text unchanged, with no catalogs or swaps.
 */
#include "core/i18n.h"
namespace vantorel {
std::string _(std::string_view text) { return std::string(text); }
}
