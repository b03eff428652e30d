// Address and key encodings and the hashes under them.
#include <benchmark/benchmark.h>

#include <string>

#include "core/bitcoin.h"
#include "core/crypto.h"
#include "core/segwit_addr.h"
#include "core/util.h"

using namespace vantorel;

namespace {

// Repeatable input, so runs can be compared. Byte i is (i * 131 + 7) mod 256: 7, 138, 13 and so
// on, repeating after 256 bytes. The first byte is not zero, so the base conversions meet no
// leading zeros.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

// A 25-byte address body (type byte, hash, checksum) and a 1 kB blob.
void BM_Base58Encode(benchmark::State& state) {
  const Bytes data = pattern(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base_encode(data, 58));
  // Throughput counts the input bytes; building `data` stays outside the timed loop.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base58Encode)->Arg(25)->Arg(1024);

void BM_Base58Decode(benchmark::State& state) {
  const std::string text = base_encode(pattern(static_cast<std::size_t>(state.range(0))), 58);
  for (auto _ : state) benchmark::DoNotOptimize(base_decode(text, 58));
  // Counts the decoded bytes, not the characters of the text, so the rate compares directly with
  // the encoder's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base58Decode)->Arg(25)->Arg(1024);

void BM_Base43Encode1k(benchmark::State& state) {
  const Bytes data = pattern(1024);
  for (auto _ : state) benchmark::DoNotOptimize(base_encode(data, 43));
}
BENCHMARK(BM_Base43Encode1k);

void BM_Base58CheckEncodeAddress(benchmark::State& state) {
  // 21 bytes are a type byte and a 20-byte hash; the 4-byte checksum brings them to the 25 bytes
  // used above.
  Bytes payload = pattern(21);
  payload[0] = 48;
  for (auto _ : state) benchmark::DoNotOptimize(EncodeBase58Check(payload));
}
BENCHMARK(BM_Base58CheckEncodeAddress);

void BM_Base58CheckDecodeAddress(benchmark::State& state) {
  Bytes payload = pattern(21);
  payload[0] = 48;
  // Encoded here so that the checksum is valid and the loop times a successful decode, not an
  // early rejection.
  const std::string addr = EncodeBase58Check(payload);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeBase58Check(addr));
}
BENCHMARK(BM_Base58CheckDecodeAddress);

void BM_Base58CheckDecodeWif(benchmark::State& state) {
  Bytes payload = pattern(34);
  payload[0] = 176;
  // The final 1 after the type byte and 32 key bytes marks a compressed public key in this format.
  payload[33] = 1;
  const std::string wif = EncodeBase58Check(payload);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeBase58Check(wif));
}
BENCHMARK(BM_Base58CheckDecodeWif);

void BM_Bech32EncodeAddress(benchmark::State& state) {
  const Bytes prog = pattern(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(segwit_addr::encode("ltc", 0, prog));
}
// 20 and 32 bytes are the two program lengths that witness version 0 permits.
BENCHMARK(BM_Bech32EncodeAddress)->Arg(20)->Arg(32);

void BM_Bech32DecodeAddress(benchmark::State& state) {
  const std::string addr = segwit_addr::encode("ltc", 0, pattern(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(segwit_addr::decode("ltc", addr));
}
BENCHMARK(BM_Bech32DecodeAddress)->Arg(20)->Arg(32);

void BM_AddressToScript(benchmark::State& state) {
  // The address must be made for the same network that the loop passes to the parser.
  const std::string addr = hash_to_segwit_addr(pattern(20), 0, &BitcoinMainnet());
  for (auto _ : state) benchmark::DoNotOptimize(address_to_script_bytes(addr, &BitcoinMainnet()));
}
BENCHMARK(BM_AddressToScript);

void BM_ScriptToAddress(benchmark::State& state) {
  // Goes through a P2PKH address, so this direction times the legacy form while the benchmark
  // above times segwit.
  const Bytes script = address_to_script_bytes(hash160_to_p2pkh(pattern(20), &BitcoinMainnet()), &BitcoinMainnet());
  for (auto _ : state) benchmark::DoNotOptimize(get_address_from_output_script(script, &BitcoinMainnet()));
}
BENCHMARK(BM_ScriptToAddress);

void BM_Sha256d(benchmark::State& state) {
  const Bytes data = pattern(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sha256d(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// With SHA-256 padding, 80 bytes take 2 blocks in the first pass and 1024 bytes take 17; the
// second pass hashes just 32 bytes.
BENCHMARK(BM_Sha256d)->Arg(80)->Arg(1024);

void BM_Hash160PubKey(benchmark::State& state) {
  Bytes key = pattern(33);
  // Gives the 33 bytes the shape of a compressed public key; the rest is plain pattern, not a
  // derived key.
  key[0] = 0x02;
  for (auto _ : state) benchmark::DoNotOptimize(hash_160(key));
}
BENCHMARK(BM_Hash160PubKey);

}  // namespace
