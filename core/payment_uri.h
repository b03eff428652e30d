// Payment URIs: "litecoin:" URIs (address, amount, message and the
// parameters of a signed or fetched payment request) are parsed and built
// here; Lightning invoices, bare or behind "lightning:", are recognised.
//
// A parsed URI is a JSON map from parameter name to value:
//   "address"  the path of the URI, or without a path the query's "address"
//              (either checked against the active network),
//   "amount"   integer, base units,
//   "message"  and its copy "memo",
//   "time", "exp"  integers (seconds),
//   "sig"      hex of the Base58-decoded signature,
//   "r"        URL of a payment request, "name" the requestor of a signed one,
// and every other parameter as the text it had.
//
// Payment requests: when parse_URI is given a callback and the URI refers to
// a payment request ("r", or both "name" and "sig"), a task on the event loop
// obtains the request through the registered obtainer and hands it to the
// callback.  The payment-request module registers the obtainer; until one
// is registered that task fails, the failure is logged and the callback is
// not called.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/asyncio_fwd.h"
#include "core/exceptions.h"
#include "core/json.h"


namespace vantorel {

class EventLoop;

inline constexpr std::string_view BITCOIN_BIP21_URI_SCHEME = "litecoin";
inline constexpr std::string_view LIGHTNING_URI_SCHEME = "lightning";

// InvalidBitcoinURI (core/exceptions.h) is the error of a malformed URI; its
// text is shown to the user.

// Receives an obtained payment request, on the event-loop thread.  What the
// value holds is the obtainer's choice (the payment-request module passes
// its own request object).
using OnPaymentRequest = std::function<void(std::any request)>;

// Obtains the payment request a parsed URI refers to, on the event loop: with
// "name" and "sig" the request is rebuilt from the URI's own fields,
// otherwise it is fetched from the URL in "r".  A failure is an exception.
using PaymentRequestObtainer =
    std::function<Awaitable<std::any>(json uri_map)>;

// Registers the obtainer (an empty function removes it).  Callable from any
// thread; a parse takes the obtainer registered at the time it schedules
// its task.
void set_payment_request_obtainer(PaymentRequestObtainer obtainer);
bool has_payment_request_obtainer();

// Parses a URI or a bare address (the value must be a JSON text).  Raises
// InvalidBitcoinURI with the user text for anything malformed.  With
// `on_pr`, a URI that refers to a payment request schedules the fetch on
// `loop` (null: the process's loop) and returns at once; the callback runs
// later on that loop, and never when the fetch fails (the failure is
// logged).
json parse_URI(const json& uri, OnPaymentRequest on_pr = nullptr, EventLoop* loop = nullptr);

// "litecoin:<addr>[?<parts>]": "amount=" in plain coin form when the amount
// is present and not zero, "message=" when the message is not empty, then
// the extra parameters in their order (a JSON map, or a list of [key, value]
// pairs; values that are not texts are written in their text form), every
// value percent-encoded.  An empty text when the address is invalid.  A key
// that is not a text or that percent-encoding would change raises
// VantorelError "illegal key for URI: <literal form of the key>".
std::string create_bip21_uri(std::string_view addr, std::optional<std::int64_t> amount_sat,
                             std::string_view message, const json& extra_query_params = nullptr);

// The Lightning invoice in a text (blanks around it ignored, at least 40
// characters, "lightning:" in front allowed), in lower case; no value for
// anything else.
std::optional<std::string> maybe_extract_bolt11_invoice(std::string_view text);

// The URI building blocks, exposed for the request forms and for tests.
// Percent-encoding keeps ASCII letters, digits and "_.-~/" and writes every
// other byte as "%XX" (upper-case hex).
std::string uri_quote(std::string_view text);
// One component of an HTML form query: "+" is a blank, "%XX" escapes are
// bytes (a malformed escape stays as it is), and the bytes are read as
// UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string form_unquote(std::string_view text);

}  // namespace vantorel
