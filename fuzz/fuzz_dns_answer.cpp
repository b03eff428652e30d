// libFuzzer target: a DNS reply read as the alias lookup reads it (DNS
// replies are outside input): the sections grouped into record sets, the
// signed-answer checks with signature verification, and the OpenAlias
// reading of the TXT strings.  Failures only as DNS errors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wallet/contacts.h"
#include "wallet/dnssec.h"

namespace {

// A fixed time inside the validity of the seed corpus's signatures.
constexpr std::time_t kCheckTime = 1800000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel::dnssec;
  const std::span<const std::uint8_t> reply(data, size);
  DnsReply parsed;
  try {
    parsed = parse_reply(reply);
  } catch (const DNSException&) {
    return 0;
  }
  std::vector<std::vector<std::string>> txt;
  for (const auto& set : parsed.answer) {
    if (set.records.empty() || set.name.empty() || set.name.back() != '.') __builtin_trap();
    for (const auto& record : set.records) {
      if (!record.strings.empty()) txt.push_back(record.strings);
    }
  }
  (void)vantorel::Contacts::parse_openalias_records(txt);
  if (parsed.answer.empty()) return 0;

  // The checks as a signed answer for its first set's name and type, with
  // the set itself as the keys, and with a DNSKEY set of the reply.
  const RRset& first = parsed.answer.front().rtype == TYPE_RRSIG && parsed.answer.size() > 1 ? parsed.answer[1]
                                                                                             : parsed.answer.front();
  const RRset* keys = nullptr;
  for (const auto& set : parsed.answer) {
    if (set.rtype == TYPE_DNSKEY) keys = &set;
  }
  for (const RRset* with : {static_cast<const RRset*>(nullptr), keys}) {
    try {
      const SignedRRset checked = check_reply(reply, first.name, first.rtype, with, kCheckTime);
      if (checked.data.empty() || checked.rrsigs.empty() || checked.rrsigs.rtype != TYPE_RRSIG) __builtin_trap();
    } catch (const DNSException&) {
    }
    if (!keys) break;
  }
  try {
    (void)keys_matching_ds(keys ? *keys : first, first);
  } catch (const DNSException&) {
  }
  return 0;
}
