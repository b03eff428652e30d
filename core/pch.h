// The one precompiled header: the standard library and the heavy
// header-only libraries that nearly every unit uses.  The event loop
// (Boost.Asio) is left out on purpose: about a third of the units use it
// and include it themselves, and a header this size costs every other unit
// in page faults more than it saves the few that parse Asio.
#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
