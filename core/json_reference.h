// The earlier JSON reader, built on nlohmann's SAX parser, kept beside the
// hand-written one that json_decode uses so that tests and the fuzzer can
// check that both give the same results for every input.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace vantorel::detail {

// The value of the document, or nothing for text that json_decode would
// return unchanged.
std::optional<json> json_decode_reference(std::string_view text);

// Deep equality that also tells integer from unsigned from float and decimal
// from raw bytes, and keeps object key order significant.
bool json_identical(const json& a, const json& b);

}  // namespace vantorel::detail
