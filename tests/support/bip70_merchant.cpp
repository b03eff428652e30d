/*
 * Makes test certificates with the openssl command and runs a loopback HTTPS server that plays a
 * BIP70 merchant. The `Bip70Pki` constructor issues root, intermediate and leaf in that order,
 * since each signing reads the issuer's files, then joins them into bundle and chain files.
 * `Bip70Merchant` starts its server with that chain and the leaf key, so the PKI must be built
 * first. Requests are answered from settings that a test replaces through `set`, under a mutex
 * shared with the handler.
 */
#include "tests/support/bip70_merchant.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "paymentrequest.pb.h"

extern char** environ;

namespace vantorel::test {

namespace {

// Runs the openssl tool (no shell), output discarded; throws on failure.
void openssl(const std::vector<std::string>& argv) {
  // `args` holds pointers into these strings, so `full` must be complete before they are taken and
  // stay unchanged until the spawn.
  std::vector<std::string> full{"openssl"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // posix_spawnp returns an error number; only 0 means there is a child to wait for. A wait
  // interrupted by a signal is tried again.
  if (rc == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : full) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd);
  }
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string Bip70Pki::ca_extensions() {
  return "basicConstraints=critical,CA:TRUE\n"
         "keyUsage=critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier=hash\n";
}

std::string Bip70Pki::leaf_extensions() {
  return "basicConstraints=CA:FALSE\n"
         "keyUsage=critical,digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\n"
         "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
         "subjectKeyIdentifier=hash\n";
}

// Works in two openssl runs: `req` makes a new key and a signing request, then `x509 -req` signs
// it. A name used twice overwrites the earlier files.
Bip70Pki::Issued Bip70Pki::issue(const std::string& name, const std::string& common_name, const Issued* issuer,
                                 const std::string& extensions, const std::string& digest) {
  Issued out{dir() / (name + ".crt"), dir() / (name + ".key")};
  const auto csr = dir() / (name + ".csr");
  const auto ext = dir() / (name + ".ext");
  {
    std::ofstream f(ext);
    f << extensions;
    if (issuer) f << "authorityKeyIdentifier=keyid:always\n";
  }
  openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", out.key.string(), "-out", csr.string(), "-subj",
           "/CN=" + common_name});
  // A name containing "expired" gets 0 days, so its validity ends as it is issued. The serial
  // depends only on the name: "root" gives 1000 + 4 * 7 + 114 = 1142.
  std::vector<std::string> sign{"x509", "-req", "-in", csr.string(), "-out", out.cert.string(), "-extfile",
                                ext.string(), "-" + digest, "-days", name.find("expired") != std::string::npos ? "0" : "2",
                                "-set_serial", std::to_string(1000 + static_cast<int>(name.size()) * 7 + name[0])};
  if (issuer) {
    sign.insert(sign.end(), {"-CA", issuer->cert.string(), "-CAkey", issuer->key.string()});
  } else {
    sign.insert(sign.end(), {"-signkey", out.key.string()});
  }
  openssl(sign);
  return out;
}

std::filesystem::path Bip70Pki::concat(const std::string& name, const std::vector<std::filesystem::path>& files) {
  const auto out = dir() / name;
  std::ofstream f(out, std::ios::binary);
  for (const auto& p : files) f << read_all(p);
  return out;
}

Bip70Pki::Bip70Pki() {
  root_ = issue("root", "Vantorel Test Root", nullptr, ca_extensions());
  intermediate_ = issue("intermediate", "Vantorel Test Intermediate", &root_, ca_extensions());
  leaf_ = issue("leaf", "*.merchant.test", &intermediate_, leaf_extensions());
  bundle_ = concat("bundle.pem", {root_.cert});
  // TLS expects the server's own certificate first, then its issuer.
  leaf_chain_ = concat("leaf_chain.pem", {leaf_.cert, intermediate_.cert});
}

Bip70Merchant::Bip70Merchant(const Bip70Pki& pki) {
  // The handler uses `this`. `server_` is the last member, so it is destroyed before the settings
  // and mutex the handler reads.
  server_ = std::make_unique<HttpTestServer>([this](const TestHttpRequest& r) { return handle(r); },
                                             TlsFiles{pki.leaf_chain(), pki.leaf().key});
}

void Bip70Merchant::set(Settings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

TestHttpResponse Bip70Merchant::handle(const TestHttpRequest& request) {
  Settings s;
  {
    // Copying under the lock gives the whole reply one consistent set of settings, even if `set`
    // runs meanwhile.
    std::lock_guard lock(mutex_);
    s = settings_;
  }
  TestHttpResponse out;
  if (request.method == "POST" && request.target == "/pay") {
    out.status = s.pay_status;
    // Only status 200 with an empty `pay_body` goes on to build a real PaymentACK.
    if (s.pay_status != 200 || !s.pay_body.empty()) {
      out.body = s.pay_body;
      return out;
    }
    payments::PaymentACK ack;
    // Parsing straight into the ACK's payment field echoes the received payment back to the
    // sender.
    if (!ack.mutable_payment()->ParseFromString(request.body)) {
      out.status = 400;
      out.body = "bad payment";
      return out;
    }
    ack.set_memo(s.ack_memo);
    out.headers.emplace_back("Content-Type", "application/litecoin-paymentack");
    out.body = ack.SerializeAsString();
    return out;
  }
  // Every request other than POST /pay ends here whatever its path, so GET /pay also gets the
  // payment request.
  out.status = s.request_status;
  if (s.request_status == 200) {
    out.headers.emplace_back("Content-Type", s.content_type);
    out.body = s.request;
  } else {
    out.body = "merchant says: click http://evil.example/\nFAKE LOG LINE";
  }
  return out;
}

}  // namespace vantorel::test
