// The wire codec beside core's transaction and PSBT parsers in one
// translation unit: both have an error called UnexpectedEndOfStream, and
// they must stay two types, so that a truncated peer message is the codec's
// error and a truncated PSBT core's, whichever handler comes first.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "core/exceptions.h"
#include "core/psbt.h"
#include "core/transaction.h"
#include "core/util.h"
#include "lightning/lnmsg.h"

namespace vantorel {
namespace {

static_assert(!std::is_same_v<ln::UnexpectedEndOfStream, UnexpectedEndOfStream>);
static_assert(std::is_base_of_v<ln::MalformedMsg, ln::UnexpectedEndOfStream>);
static_assert(!std::is_base_of_v<SerializationError, ln::UnexpectedEndOfStream>);
static_assert(!std::is_base_of_v<ln::MalformedMsg, UnexpectedEndOfStream>);

// Which handler takes the error of f: core's first, then the codec's.
template <typename F>
std::string caught_as(F&& f) {
  try {
    f();
  } catch (const UnexpectedEndOfStream&) {
    return "core UnexpectedEndOfStream";
  } catch (const SerializationError&) {
    return "core SerializationError";
  } catch (const ln::UnexpectedEndOfStream&) {
    return "codec UnexpectedEndOfStream";
  } catch (const ln::MalformedMsg&) {
    return "codec MalformedMsg";
  }
  return "nothing";
}

TEST(LnCodecBesideCore, TruncatedPeerMessagesAreTheCodecsError) {
  // funding_signed cut inside its signature, ping cut inside its
  // padding, and a message shorter than its type.
  const std::string full_funding_signed = "0023" + std::string(64, '1') + std::string(128, '2');
  const std::string cases[] = {
      full_funding_signed.substr(0, full_funding_signed.size() - 2),
      "0012" "0004" "0003" "abcd",
      "00",
  };
  for (const auto& hex : cases) {
    SCOPED_TRACE(hex);
    const Bytes data = bfh(hex);
    EXPECT_EQ(caught_as([&] { ln::decode_msg(data); }), "codec UnexpectedEndOfStream");
  }
  // The whole message decodes.
  EXPECT_EQ(ln::decode_msg(bfh(full_funding_signed)).first, "funding_signed");
}

TEST(LnCodecBesideCore, TruncatedPsbtStaysCoresError) {
  // The magic, then a global key that announces one byte and ends.
  const Bytes psbt = bfh("70736274ff01");
  const std::string got = caught_as([&] { PartialTransaction::from_raw_psbt(ByteSpan(psbt)); });
  EXPECT_TRUE(got == "core UnexpectedEndOfStream" || got == "core SerializationError") << got;
}

}  // namespace
}  // namespace vantorel
