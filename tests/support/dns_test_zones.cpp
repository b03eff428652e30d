/*
 * Builds a small DNSSEC tree (root, test. and zones below it) with the ldns tools and serves it
 * from an nsd child process on a loopback port. The `DnsTestZones` constructor makes the keys
 * first, because a parent zone must contain its child's DS record before it is signed; it then
 * writes and signs the zones, writes the trust anchors and starts nsd. Some child zones are
 * deliberately broken, each in one way. `DnsZonesSuite` shares one such tree among the tests of a
 * suite, and skips them when a needed program is missing.
 */
#include "tests/support/dns_test_zones.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/http_test_server.h"
#include "tests/support/program_runner.h"

namespace vantorel::test_support {

namespace {

// The whole environment given to the shell commands and to nsd, so the caller's variables do not
// reach them.
constexpr const char* kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Strips the end only. Tool output ends in a newline, which would otherwise split a command or
// file name built from it.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Names must be absolute, with the final dot, since no $ORIGIN is written. For "example.test." the
// mailbox is "hostmaster.example.test."; the root is a special case because appending "." would
// give the invalid "hostmaster..".
std::string soa_and_ns(const std::string& zone, const std::string& ns) {
  const std::string mailbox = zone == "." ? "hostmaster." : "hostmaster." + zone;
  return "$TTL 3600\n" + zone + " IN SOA " + ns + " " + mailbox + " 1 3600 600 86400 300\n" + zone +
         " IN NS " + ns + "\n" + ns + " IN A 127.0.0.1\n";
}

// The quotes are needed: outside them a semicolon starts a comment in a zone file.
std::string donate_record(const std::string& zone) {
  return "donate." + zone + " IN TXT \"oa1:ltc recipient_address=" + DnsTestZones::kDonateAddress +
         "; recipient_name=Donate;\"\n";
}

// Whether nsd answers a root SOA query on the port with NOERROR and an
// answer.
bool answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // id 0x5a5a, no flags, one question: the root, SOA, IN.
  const std::array<std::uint8_t, 17> query{0x5a, 0x5a, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 1};
  bool ok = false;
  if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
      static_cast<ssize_t>(query.size())) {
    pollfd pfd{fd, POLLIN, 0};
    // Waits at most 200 ms, so a lost or unanswered query counts as not ready and the caller can
    // ask again.
    if (::poll(&pfd, 1, 200) == 1) {
      std::array<std::uint8_t, 512> reply{};
      const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      // A DNS header is 12 bytes. The first two must repeat the query id, the low four bits of
      // byte 3 are the response code (0 is NOERROR), and bytes 6 and 7 hold the answer count.
      ok = n >= 12 && reply[0] == 0x5a && reply[1] == 0x5a && (reply[3] & 0x0f) == 0 && (reply[6] || reply[7]);
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<std::string> DnsTestZones::missing_programs() {
  std::vector<std::string> missing;
  for (const char* program : {"/usr/sbin/nsd", "/usr/bin/ldns-keygen", "/usr/bin/ldns-signzone",
                              "/usr/bin/ldns-key2ds"}) {
    if (::access(program, X_OK) != 0) missing.emplace_back(program);
  }
  return missing;
}

// Runs in the zone directory, so commands can use bare file names and the tools leave their output
// there. The command goes to the shell as written, so its arguments must need no quoting. A
// non-zero exit throws with the command's error output.
std::string DnsTestZones::run(const std::string& command) const {
  const Outcome outcome = run_program("/bin/sh", {"-c", "cd '" + dir().string() + "' && " + command}, {kPath}, "",
                                      Stdin::Null);
  if (outcome.status != 0) {
    throw std::runtime_error("'" + command + "' failed (" + std::to_string(outcome.status) + "): " + outcome.err);
  }
  return outcome.out;
}

// ldns-keygen prints the base name of the files it writes. That name is the handle for the key
// everywhere else: adding ".key" gives the public record. `-k` marks a key-signing key.
std::string DnsTestZones::keygen(const std::string& zone, bool ksk) const {
  return trim(run(std::string("ldns-keygen -a ECDSAP256SHA256 ") + (ksk ? "-k " : "") + zone));
}

// `-n` prints the DS record instead of writing a file, and `-2` selects SHA-256. The single
// newline at the end lets the result be appended to zone text.
std::string DnsTestZones::ds_of(const std::string& key_base) const {
  return trim(run("ldns-key2ds -n -2 " + key_base + ".key")) + "\n";
}

std::string DnsTestZones::key_record(const std::string& key_base) const {
  return trim(read_file(dir() / (key_base + ".key"))) + "\n";
}

// Leaves `file` as it is and writes the signed zone to `file`.signed. The tool adds the public
// keys of `keys` to the zone, so the zone text need not list them.
void DnsTestZones::sign(const std::string& zone, const std::string& file, const std::vector<std::string>& keys,
                        std::time_t inception, std::time_t expiration) const {
  std::string command = "ldns-signzone -o " + zone + " -i " + std::to_string(inception) + " -e " +
                        std::to_string(expiration) + " -f " + file + ".signed " + file;
  for (const auto& key : keys) command += " " + key;
  run(command);
}

DnsTestZones::DnsTestZones() {
  const std::time_t now = std::time(nullptr);
  // Starting a day back and ending 30 days ahead keeps the signatures valid despite small clock
  // differences. The clock is read once, so all zones share the same reference time.
  inception_ = now - 24 * 3600;
  expiration_ = now + 30 * 24 * 3600;

  struct Child {
    std::string zone;
    std::string ksk, zsk;
    std::string ds;  // the DS record the parent publishes (empty: none)
  };
  const std::string root_ksk = keygen(".", true);
  const std::string root_zsk = keygen(".", false);
  const std::string tld_ksk = keygen("test.", true);
  const std::string tld_zsk = keygen("test.", false);

  std::vector<Child> children;
  // The order matters: "nomatch" must stay at index 2, where its DS record is replaced below.
  for (const char* name : {"example", "forged", "nomatch", "expired", "nosig"}) {
    Child child;
    child.zone = std::string(name) + ".test.";
    child.ksk = keygen(child.zone, true);
    child.zsk = keygen(child.zone, false);
    child.ds = ds_of(child.ksk);
    children.push_back(child);
  }
  // forged.test.: the parent vouches for the real key, the set is signed by
  // an attacker's key.
  const std::string attacker_ksk = keygen("forged.test.", true);
  // nomatch.test.: the parent's DS names a key the zone does not have.
  children[2].ds = ds_of(keygen("nomatch.test.", true));

  // Pairs of zone name and file name, relative to the zone directory, which become the zone
  // entries of nsd's configuration.
  std::vector<std::pair<std::string, std::string>> served;

  // The root.
  write_file(dir() / "root.zone",
             soa_and_ns(".", "ns.nic.") + "test. IN NS ns.test.\nns.test. IN A 127.0.0.1\n" + ds_of(tld_ksk));
  sign(".", "root.zone", {root_ksk, root_zsk}, inception_, expiration_);
  served.emplace_back(".", "root.zone.signed");

  // The top-level zone with its delegations.
  std::string tld = soa_and_ns("test.", "ns.test.");
  // Each child's DS goes in before signing, so the parent's signature covers it. By now
  // nomatch.test. already has its replacement.
  for (const auto& child : children) {
    tld += child.zone + " IN NS ns." + child.zone + "\nns." + child.zone + " IN A 127.0.0.1\n" + child.ds;
  }
  // Delegated without a DS record, which makes plain.test. a provably unsigned zone rather than a
  // broken one.
  tld += "plain.test. IN NS ns.plain.test.\nns.plain.test. IN A 127.0.0.1\n";
  write_file(dir() / "test.zone", tld);
  sign("test.", "test.zone", {tld_ksk, tld_zsk}, inception_, expiration_);
  served.emplace_back("test.", "test.zone.signed");

  for (const auto& child : children) {
    // The zone name already ends in a dot: "example.test." gives "example.test.zone", and signing
    // gives "example.test.zone.signed".
    const std::string file = child.zone + "zone";
    std::string text = soa_and_ns(child.zone, "ns." + child.zone) + donate_record(child.zone);
    std::vector<std::string> keys{child.ksk, child.zsk};
    std::time_t inception = inception_;
    std::time_t expiration = expiration_;
    // Of the three records at multi, only the last has both the oa1:ltc prefix and an address. The
    // shop record is split into two strings, which a reader must join to get the full text.
    if (child.zone == "example.test.") {
      text += "multi.example.test. IN TXT \"oa1:btc recipient_address=1BoatSLRHtKNngkdXEeobR76b53LETtpyT; "
              "recipient_name=Other coin;\"\n"
              "multi.example.test. IN TXT \"oa1:ltc recipient_name=No address;\"\n"
              "multi.example.test. IN TXT \"oa1:ltc recipient_address=" +
              std::string(kMultiAddress) +
              ";\"\n"
              "shop.example.test. IN TXT \"oa1:ltc recipient_address=" +
              std::string(kShopAddress) + "; recipient_name=Shop; tx_description=Pay the shop;\" \"more\"\n";
    } else if (child.zone == "forged.test.") {
      // The real key is in the set, but does not sign it.
      text += key_record(child.ksk);
      keys = {attacker_ksk, child.zsk};
    } else if (child.zone == "expired.test.") {
      // The window runs from 30 days ago to one day ago, so the signatures are well formed but out
      // of date.
      inception = now - 30 * 24 * 3600;
      expiration = now - 24 * 3600;
    }
    write_file(dir() / file, text);
    sign(child.zone, file, keys, inception, expiration);
    if (child.zone == "nosig.test.") {
      // Drop the signatures of the TXT records.
      std::istringstream in(read_file(dir() / (file + ".signed")));
      std::string kept, line;
      // Works on the signed file, with one record per line. A line such as "donate.nosig.test.
      // 3600 IN RRSIG TXT ..." is dropped, while signatures over other types stay, so the zone's
      // keys still validate.
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string owner, ttl, cls, type, covered;
        fields >> owner >> ttl >> cls >> type >> covered;
        if (type == "RRSIG" && covered == "TXT") continue;
        kept += line + "\n";
      }
      write_file(dir() / (file + ".signed"), kept);
    }
    served.emplace_back(child.zone, file + ".signed");
  }

  // Served as written, with no signing step, to match the delegation without a DS.
  write_file(dir() / "plain.test.zone", soa_and_ns("plain.test.", "ns.plain.test.") + donate_record("plain.test."));
  served.emplace_back("plain.test.", "plain.test.zone");

  // The anchors, in the form of Debian's root.key: an unrelated key first.
  const std::string unrelated = keygen(".", true);
  anchors_file_ = dir() / "root.key";
  // The unrelated key signs nothing here, so a reader that took only the first anchor could not
  // validate the root.
  write_file(anchors_file_, "; test root anchors\n" + key_record(unrelated) + "\n" + key_record(root_ksk));

  start_nsd(served);
}

// A free port can be taken by another process before nsd binds it, so up to five attempts are
// made, each with a new port and a rewritten configuration.
void DnsTestZones::start_nsd(const std::vector<std::pair<std::string, std::string>>& zones) {
  const std::string d = dir().string();
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = vantorel::test::unused_loopback_port();
    // The empty username and chroot let nsd run as the current user without changing root, and its
    // state files stay in the test directory.
    std::string conf = "server:\n  ip-address: 127.0.0.1\n  port: " + std::to_string(port_) +
                       "\n  do-ip6: no\n  server-count: 1\n  verbosity: 1\n  username: \"\"\n  chroot: \"\"\n"
                       "  database: \"\"\n  zonesdir: \"" + d + "\"\n  pidfile: \"" + d + "/nsd.pid\"\n"
                       "  zonelistfile: \"" + d + "/zone.list\"\n  xfrdfile: \"" + d + "/xfrd.state\"\n"
                       "  xfrdir: \"" + d + "\"\n  logfile: \"" + d + "/nsd.log\"\n"
                       "remote-control:\n  control-enable: no\n";
    for (const auto& [zone, file] : zones) conf += "zone:\n  name: \"" + zone + "\"\n  zonefile: \"" + file + "\"\n";
    write_file(dir() / "nsd.conf", conf);
    std::string program = "/usr/sbin/nsd", flag = "-d", conf_flag = "-c", conf_path = d + "/nsd.conf";
    std::string path_env = kPath;
    // These arrays point into the named strings above, which must outlive the spawn. The `-d` flag
    // keeps nsd in the foreground, so `pid_` remains the server's own process.
    std::vector<char*> argv{program.data(), flag.data(), conf_flag.data(), conf_path.data(), nullptr};
    std::vector<char*> envp{path_env.data(), nullptr};
    pid_ = static_cast<pid_t>(spawn_test_program(argv, envp, d + "/nsd.out", attempt > 0, "nsd"));
    // The wait also ends when the child has exited, for example because the port was taken, so the
    // server is asked once more before the start counts as a success.
    if (wait_until([&] { return answers(port_) || !child_running(pid_); }, std::chrono::milliseconds(10000),
                   std::chrono::milliseconds(20)) &&
        pid_ > 0 && answers(port_)) {
      return;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // If all attempts fail the constructor throws and the destructor never runs, so each failed
      // child has to be stopped here.
      reap_or_kill_child(pid_, std::chrono::milliseconds(2000));
    }
  }
  // Reading the log is best effort: a failure leaves it empty and must not replace the error
  // thrown below.
  std::string log;
  try {
    log = read_file(dir() / "nsd.out");
  } catch (const std::exception&) {
  }
  throw std::runtime_error("nsd did not start: " + log);
}

bool DnsTestZones::running() { return pid_ > 0 && child_running(pid_); }

DnsTestZones::~DnsTestZones() {
  // The check matters because kill() treats 0 and negative ids as process groups or wider sets of
  // processes.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    reap_or_kill_child(pid_, std::chrono::milliseconds(3000));
  }
}

DnsTestZones* DnsZonesSuite::zones_ = nullptr;
std::string DnsZonesSuite::setup_error_;

// An exception is kept as text rather than thrown, so that SetUp can report it in each test.
void DnsZonesSuite::SetUpTestSuite() {
  setup_error_.clear();
  if (!DnsTestZones::missing_programs().empty()) return;
  try {
    zones_ = new DnsTestZones();
  } catch (const std::exception& e) {
    setup_error_ = e.what();
  }
}

void DnsZonesSuite::TearDownTestSuite() {
  delete zones_;
  zones_ = nullptr;
}

// Missing programs are checked first, since `zones_` is null in that case too. With all programs
// present, a null pointer means that construction failed, and the test fails with the stored
// reason instead of being skipped.
void DnsZonesSuite::SetUp() {
  const std::vector<std::string> missing = DnsTestZones::missing_programs();
  if (!missing.empty()) {
    std::string names;
    for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
    GTEST_SKIP() << "signed test zones need nsd and ldnsutils; missing: " << names;
  }
  ASSERT_NE(zones_, nullptr) << setup_error_;
}

}  // namespace vantorel::test_support
