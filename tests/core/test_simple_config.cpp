// The configuration store, its file and the data-directory helpers.
#include <gtest/gtest.h>

#include "tests/support/test_cert.h"
#include "tests/support/test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/exceptions.h"
#include "core/format.h"
#include "core/json.h"
#include "core/simple_config.h"

using namespace vantorel;
namespace fs = std::filesystem;

namespace {

using vantorel::test_support::TempDir;

// Reads in binary, so the comparisons below see the bytes as they are stored. A file that cannot
// be opened gives the same empty text as an empty file, so a test that must tell the two apart
// needs fs::exists as well.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the contents in place and does not go through atomic_write_file, so a test can plant
// old, broken or oddly formatted settings without help from the code it checks. The stream closes
// on return, so the text is on file before the next line of the test runs.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

unsigned file_mode(const fs::path& p) {
  struct stat st {};
  // lstat looks at a symbolic link itself instead of its target. The failure value 0xFFFF lies
  // above the mask 07777, so a missing file can never pass for one with the expected mode.
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// The order of a directory_iterator is unspecified, so the names are sorted before they are
// compared. "config" sorts ahead of any "config.corrupt-" name because it is their prefix.
// Comparing the whole list is how the tests show that a write left no temporary file behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A configuration whose data directory is `dir` (no real home involved).
std::unique_ptr<SimpleConfig> make_config(const fs::path& dir, json options = json::object()) {
  // The provider lambda holds its own copy of this text, so it does not depend on a local that is
  // gone once make_config returns. The empty reader leaves SimpleConfig to read the "config" file
  // in that directory, which is why tests write that file before calling this.
  std::string d = dir.string();
  return std::make_unique<SimpleConfig>(options, SimpleConfig::ReadUserConfig{},
                                        [d] { return std::optional<std::string>(d); });
}

bool running_as_root() { return ::geteuid() == 0; }

// Runs `body` without the power to ignore file permissions: directly for an
// ordinary user; for root in a child process that has switched to the user
// "nobody" (65534), with `dir` handed over to it.  Returns the body's
// failure text ("" for success).
std::string run_unprivileged(const TempDir& dir, const std::function<std::string()>& body) {
  // Root passes most permission checks whatever the mode bits say, so a directory closed with
  // chmod would still accept writes. The body reports by returning text because a gtest assertion
  // that fails in a forked child is not recorded in the parent.
  if (!running_as_root()) return body();
  if (::chown(dir.path().c_str(), 65534, 65534) != 0) return "chown failed";
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // Output still waiting in stdio buffers would be copied into the child by fork and could then be
  // printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    // The child ends through _exit, so the destructors of objects it inherited through fork, and
    // the rest of the test program, do not run a second time in it.
    std::string result;
    // The groups have to go first: once setuid has given up root, the process may no longer change
    // its groups, and it would keep root's group rights.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
      result = "cannot drop privileges";
    else
      result = body();
    // Success crosses the pipe as "ok", and the parent turns it back into the empty text that
    // callers expect.
    if (result.empty()) result = "ok";
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now, otherwise read would never report the end of
  // the data. The pipe is drained before waitpid because a long message could fill it and leave
  // the child blocked in write while the parent waits for it to exit.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal may have sent nothing or half a message, so its exit status is
  // judged before its text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child crashed";
  return out == "ok" ? "" : out;
}

// Restores an environment variable at the end of a test.
class EnvGuard {
 public:
  // The value is copied because the pointer from getenv may stop being valid after a later setenv
  // or unsetenv, and changing the variable is what the tests do next.
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v) old_ = v;
  }
  // A variable that was absent is removed again instead of being set to an empty text, so later
  // tests see the same environment as before.
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  void set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the guard. The tests in this file pass
  // string literals.
  const char* name_;
  // nullopt means that the variable was not set at all, which differs from being set to an empty
  // text.
  std::optional<std::string> old_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Layers and set_key

TEST(SimpleConfigLayers, CommandLineOverridesFileAndCannotBeChanged) {
  TempDir dir;
  write_text(dir / "config", R"({"config_version": 3, "offline": true, "fee_per_kb": 5000})");
  auto config = make_config(dir.path(), {{"offline", false}, {"fee_per_kb", nullptr}});
  // A false value on the command line still counts as given.
  EXPECT_EQ(config->get("offline"), json(false));
  EXPECT_FALSE(config->is_modifiable("offline"));
  // A null command-line value falls through to the file, but the key stays
  // owned by the command line.
  EXPECT_EQ(config->get("fee_per_kb"), json(5000));
  EXPECT_FALSE(config->is_modifiable("fee_per_kb"));

  // The planted text is on one line, while a save writes indented JSON with sorted keys. Comparing
  // the raw text therefore also catches a refused set_key that rewrites the file with unchanged
  // settings.
  std::string before = read_text(dir / "config");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(config->set_key("offline", true));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not changing config key 'offline' set on the command line"),
            std::string::npos)
      << err;
  EXPECT_EQ(config->get("offline"), json(false));
  // user_config() shows the file's layer alone, so it still holds true while get() answers false
  // from the command line.
  EXPECT_EQ(config->user_config()["offline"], json(true));
  EXPECT_EQ(read_text(dir / "config"), before);

  // Removing a key counts as changing it, so passing null for a key given on the command line is
  // refused as well.
  EXPECT_FALSE(config->set_key("fee_per_kb", nullptr));
  EXPECT_TRUE(config->is_modifiable("anything_else"));
}

TEST(SimpleConfigLayers, GetDefaultsAndNullInFile) {
  TempDir dir;
  write_text(dir / "config", R"({"config_version": 3, "gone": null, "name": "x"})");
  auto config = make_config(dir.path());
  // A null stored in the file counts as no value: "gone" gets the caller's default just as an
  // absent key does.
  EXPECT_EQ(config->get("missing"), json(nullptr));
  EXPECT_EQ(config->get("missing", 7), json(7));
  EXPECT_EQ(config->get("gone", "dflt"), json("dflt"));
  EXPECT_EQ(config->get("name", "dflt"), json("x"));
}

TEST(SimpleConfigLayers, SetKeySavesRemovesAndKeepsUnknownSettings) {
  TempDir dir;
  // The nested object checks that settings the program does not know survive a save. Its keys are
  // planted as b, a and come back sorted, and 2.50 has to keep its last zero, which a plain
  // conversion to double and back would lose.
  write_text(dir / "config",
             R"({"config_version": 3, "future_setting": {"b": [1, 2.50, "x"], "a": null}})");
  auto config = make_config(dir.path());
  EXPECT_TRUE(config->set_key("zeta", "z"));
  EXPECT_TRUE(config->set_key("alpha", 1));
  EXPECT_EQ(read_text(dir / "config"),
            "{\n"
            "    \"alpha\": 1,\n"
            "    \"config_version\": 3,\n"
            "    \"future_setting\": {\n"
            "        \"a\": null,\n"
            "        \"b\": [\n"
            "            1,\n"
            "            2.50,\n"
            "            \"x\"\n"
            "        ]\n"
            "    },\n"
            "    \"zeta\": \"z\"\n"
            "}");
  // write_text creates the file with whatever mode the umask allows, so 0600 here comes from the
  // save.
  EXPECT_EQ(file_mode(dir / "config"), 0600u);

  // No value removes the key from the file.
  EXPECT_TRUE(config->set_key("zeta", nullptr));
  EXPECT_FALSE(config->user_config().contains("zeta"));
  EXPECT_EQ(read_text(dir / "config").find("zeta"), std::string::npos);

  // save=false changes memory only; a later save writes everything.
  EXPECT_TRUE(config->set_key("later", true, false));
  EXPECT_EQ(read_text(dir / "config").find("later"), std::string::npos);
  // This save makes no change of its own. It has to write "later", which until now was only in
  // memory.
  config->save_user_config();
  EXPECT_NE(read_text(dir / "config").find("\"later\": true"), std::string::npos);

  // The file reads back to the same settings.
  auto again = make_config(dir.path());
  EXPECT_EQ(again->get("alpha"), json(1));
  EXPECT_EQ(again->get("later"), json(true));
  // Comparing the encoded texts, not just the values, would also show a change in how 2.50 is
  // written.
  EXPECT_EQ(json_encode(again->get("future_setting")), json_encode(config->get("future_setting")));
}

TEST(SimpleConfigLayers, ValueThatCannotBeEncodedIsRefusedAndNotLogged) {
  TempDir dir;
  auto config = make_config(dir.path());
  testing::internal::CaptureStderr();
  // The bytes ff and fe cannot occur in UTF-8, so this text has no JSON form. set_key has to
  // refuse it before it touches memory or the file, and the message it logs must not repeat the
  // value, which here stands under a password key.
  EXPECT_FALSE(config->set_key("rpcpassword", std::string("hunter2\xff\xfe")));
  EXPECT_FALSE(config->set_key(std::string("bad\xff"), 1));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("hunter2"), std::string::npos);
  EXPECT_FALSE(config->user_config().contains("rpcpassword"));
  EXPECT_FALSE(fs::exists(dir / "config"));
}

TEST(SimpleConfigLayers, NewFileIsNotWrittenUntilFirstSave) {
  TempDir dir;
  auto config = make_config(dir.path());
  EXPECT_FALSE(fs::exists(dir / "config"));
  // With no file there is nothing to upgrade, so the current version is set in memory only. A file
  // from an older version is treated differently: it is rewritten during construction, as the
  // upgrade tests show.
  EXPECT_EQ(config->user_config(), json({{"config_version", 3}}));
  EXPECT_TRUE(config->set_key("a", "b"));
  EXPECT_EQ(read_text(dir / "config"), "{\n    \"a\": \"b\",\n    \"config_version\": 3\n}");
}

// The setting is honoured from either layer, so the loop plants it first in the file and then on
// the command line. Changes still succeed in memory, and even an explicit save_user_config leaves
// the file's text as it was.
TEST(SimpleConfigLayers, ForgetConfigNeverWrites) {
  for (bool on_cmdline : {false, true}) {
    TempDir dir;
    const std::string original = R"({"config_version": 3, "forget_config": true, "x": 1})";
    json options = json::object();
    if (on_cmdline) {
      write_text(dir / "config", R"({"config_version": 3, "x": 1})");
      options["forget_config"] = true;
    } else {
      write_text(dir / "config", original);
    }
    std::string before = read_text(dir / "config");
    auto config = make_config(dir.path(), options);
    EXPECT_TRUE(config->set_key("x", 2));
    EXPECT_EQ(config->get("x"), json(2));
    config->save_user_config();
    EXPECT_EQ(read_text(dir / "config"), before) << on_cmdline;
  }
}

TEST(SimpleConfigLayers, InjectedReaderIsUsed) {
  TempDir dir;
  std::optional<std::string> seen;
  std::string d = dir.str();
  // The reader is given the data directory and not the path of the config file, and its result
  // takes the place of the file's settings. No file is written to the directory, so "yes" can only
  // have come from the reader.
  SimpleConfig config(
      json::object(),
      [&](const std::optional<std::string>& p) {
        seen = p;
        return json({{"config_version", 3}, {"from_reader", "yes"}});
      },
      [d] { return std::optional<std::string>(d); });
  EXPECT_EQ(seen, std::optional<std::string>(d));
  EXPECT_EQ(config.get("from_reader"), json("yes"));
}

TEST(SimpleConfigLayers, AutoCycleOnCommandLineIsRenamed) {
  TempDir dir;
  // The old name is moved to the new one with its value, here false. When both names are given, as
  // for b, the explicit auto_connect wins and the old name is dropped all the same.
  auto a = make_config(dir.path(), {{"auto_cycle", false}});
  EXPECT_EQ(a->get("auto_connect"), json(false));
  EXPECT_FALSE(a->cmdline_options().contains("auto_cycle"));
  auto b = make_config(dir.path(), {{"auto_cycle", false}, {"auto_connect", true}});
  EXPECT_EQ(b->get("auto_connect"), json(true));
  EXPECT_FALSE(b->cmdline_options().contains("auto_cycle"));
}

TEST(SimpleConfigLayers, ConfigVersionOnCommandLineIsDropped) {
  TempDir dir;
  // If the option were kept, get would answer 1 instead of the file layer's 3, and the key would
  // count as owned by the command line and could not be changed.
  auto config = make_config(dir.path(), {{"config_version", 1}});
  EXPECT_FALSE(config->cmdline_options().contains("config_version"));
  EXPECT_EQ(config->get("config_version"), json(3));
  EXPECT_TRUE(config->is_modifiable("config_version"));
}

TEST(SimpleConfigLayers, TypedGettersGiveDefaultForWrongTypes) {
  TempDir dir;
  // The typed getters do not convert: the text "12" is no integer, 2.5 is not cut to 2, and
  // 18446744073709551615 (2^64 - 1) does not fit a signed 64-bit value, so it gives the default
  // instead of wrapping to -1.
  write_text(dir / "config", R"({"config_version": 3, "b": "yes", "i": "12", "s": 5,
      "ok_b": true, "ok_i": -4, "ok_s": "t", "f": 2.5, "big": 18446744073709551615})");
  auto config = make_config(dir.path());
  // Both defaults are tried for the same key, so a getter that turned "yes" into true, or always
  // answered false, would fail one of the two lines.
  EXPECT_TRUE(config->get_bool("b", true));
  EXPECT_FALSE(config->get_bool("b", false));
  EXPECT_EQ(config->get_int("i", 9), 9);
  EXPECT_EQ(config->get_int("f", 9), 9);
  EXPECT_EQ(config->get_int("big", 9), 9);
  EXPECT_EQ(config->get_string("s", "d"), "d");
  EXPECT_TRUE(config->get_bool("ok_b", false));
  EXPECT_EQ(config->get_int("ok_i", 0), -4);
  EXPECT_EQ(config->get_string("ok_s"), "t");
  EXPECT_EQ(config->get_int("absent", 3), 3);
}

TEST(SimpleConfigLayers, ConcurrentReadersAndWriters) {
  TempDir dir;
  auto config = make_config(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable goes on changing while the threads run.
    threads.emplace_back([&config, t] {
      for (int i = 0; i < 200; ++i) {
        // Saving at every 50th step gives four saves in each thread (i = 0, 50, 100, 150), which
        // overlap with the other threads' changes. The keys after 150 are set in memory without a
        // save of their own, so the save after the joins has to put them on disk.
        config->set_key("k" + std::to_string(t) + "_" + std::to_string(i), i, i % 50 == 0);
        (void)config->get("k0_0");
        (void)config->get_int("k1_1", 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  config->save_user_config();
  auto again = make_config(dir.path());
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(again->get_int("k" + std::to_string(t) + "_199", -1), 199);
}

// ---------------------------------------------------------------------------
// Upgrades

TEST(SimpleConfigUpgrade, VersionOneServerAndAutoCycle) {
  TempDir dir;
  // A file without config_version is treated as version 1. The upgraded settings are on disk as
  // soon as the constructor returns, with no set_key or save call in between.
  write_text(dir / "config", R"({"server": "electrum.example.org:50001:t", "auto_cycle": true})");
  auto config = make_config(dir.path());
  EXPECT_EQ(read_text(dir / "config"),
            "{\n"
            "    \"auto_connect\": true,\n"
            "    \"config_version\": 3,\n"
            "    \"server\": \"electrum.example.org:50001:s\"\n"
            "}");
  EXPECT_EQ(file_mode(dir / "config"), 0600u);
  EXPECT_EQ(config->get("server"), json("electrum.example.org:50001:s"));
}

// The server text is taken apart from the right: the last field is the protocol, the one before it
// the port, and the rest is the host. So "::1:50001:t" gives host "::1", port 50001 and protocol
// t, which becomes s. An entry that cannot be read this way is removed from the file and not kept
// as it was.
TEST(SimpleConfigUpgrade, ServerRewriteTable) {
  struct Case {
    json server;  // null: absent
    std::optional<std::string> expected;
  } cases[] = {
      {"h.example:50002:s", "h.example:50002:s"},
      {"h.example:50001:t", "h.example:50001:s"},
      {"::1:50001:t", "::1:50001:s"},    // host keeps its colons
      {"h.example:50001:x", std::nullopt},  // unknown protocol
      {"h.example:port:t", std::nullopt},   // port not an integer
      {"h.example:50001", std::nullopt},    // no protocol
      {"h.example", std::nullopt},
      {"", std::nullopt},
      {5, std::nullopt},  // not a text
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    json file = {{"config_version", 1}};
    // A null row leaves the key out of the planted file altogether, so the upgrade also runs with
    // no server at all.
    if (!c.server.is_null()) file["server"] = c.server;
    write_text(dir / "config", json_dumps(file));
    auto config = make_config(dir.path());
    json saved = json_decode(std::string_view(read_text(dir / "config")));
    if (c.expected) {
      EXPECT_EQ(saved["server"], json(*c.expected)) << json_dumps(c.server);
    } else {
      EXPECT_FALSE(saved.contains("server")) << json_dumps(c.server);
    }
    EXPECT_EQ(saved["config_version"], json(3));
  }
}

TEST(SimpleConfigUpgrade, BaseUnitTable) {
  // Every planted file also carries decimal_point 8, so the table shows that the unit decides:
  // "mLTC" must overwrite the 8 with 5, and an unknown unit such as "btc" must remove it. The
  // getter then falls back to its default, which is 8 too, so the saved file is checked
  // separately.
  struct Case {
    json base_unit;
    std::optional<int> decimal_point;  // nullopt: key removed
  } cases[] = {
      {"LTC", 8}, {"mLTC", 5}, {"uLTC", 2}, {"bits", 2}, {"sat", 0}, {"MLTC", 5}, {"btc", std::nullopt},
      {"whatever", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "config", json_dumps(json{{"config_version", 2},
                                               {"base_unit", c.base_unit},
                                               {"decimal_point", 8}}));
    auto config = make_config(dir.path());
    json saved = json_decode(std::string_view(read_text(dir / "config")));
    EXPECT_FALSE(saved.contains("base_unit"));
    if (c.decimal_point) {
      EXPECT_EQ(saved["decimal_point"], json(*c.decimal_point)) << c.base_unit;
      EXPECT_EQ(config->get_decimal_point(), *c.decimal_point);
    } else {
      EXPECT_FALSE(saved.contains("decimal_point")) << c.base_unit;
      EXPECT_EQ(config->get_decimal_point(), 8);
    }
    EXPECT_EQ(saved["config_version"], json(3));
  }
  // A base unit that is not a text is left alone.
  TempDir dir;
  // The number 5 is no unit name, so neither base_unit nor the existing decimal_point changes. The
  // version still moves to 3.
  write_text(dir / "config", R"({"config_version": 2, "base_unit": 5, "decimal_point": 5})");
  auto config = make_config(dir.path());
  EXPECT_EQ(read_text(dir / "config"),
            "{\n    \"base_unit\": 5,\n    \"config_version\": 3,\n    \"decimal_point\": 5\n}");
}

TEST(SimpleConfigUpgrade, FullChainFromVersionOne) {
  TempDir dir;
  // The two flags are given opposite values on purpose: if auto_cycle were copied over an existing
  // auto_connect, the result would be false.
  write_text(dir / "config",
             R"({"auto_cycle": false, "auto_connect": true, "base_unit": "mLTC", "server": "a.b:1:s"})");
  auto config = make_config(dir.path());
  // auto_connect already present: auto_cycle is dropped, not copied.
  EXPECT_EQ(read_text(dir / "config"),
            "{\n"
            "    \"auto_connect\": true,\n"
            "    \"config_version\": 3,\n"
            "    \"decimal_point\": 5,\n"
            "    \"server\": \"a.b:1:s\"\n"
            "}");
  EXPECT_EQ(config->get_decimal_point(), 5);
}

TEST(SimpleConfigUpgrade, CurrentAndNewerVersionsAreLeftAlone) {
  for (int version : {3, 7}) {
    TempDir dir;
    // The planted keys are ones that the upgrade steps would rewrite (a base unit, and a server
    // ending in t), so byte-for-byte equal text shows that no step ran. Version 7 is loaded in the
    // same way but gives a warning as well.
    std::string text = json_dumps(json{{"config_version", version}, {"base_unit", "mLTC"},
                                       {"server", "x:1:t"}});
    write_text(dir / "config", text);
    testing::internal::CaptureStderr();
    auto config = make_config(dir.path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(dir / "config"), text);
    EXPECT_EQ(config->get("server"), json("x:1:t"));
    if (version == 7) {
      EXPECT_NE(err.find("config version (7) is higher than latest (3)"), std::string::npos) << err;
    }
  }
}

TEST(SimpleConfigUpgrade, UnexpectedVersionFails) {
  TempDir dir;
  // Zero is below the first version that the upgrade knows, so construction fails with an error
  // that names the accepted range. It must not save anything on the way, which the final
  // comparison of the file checks.
  write_text(dir / "config", R"({"config_version": 0, "x": 1})");
  std::string before = read_text(dir / "config");
  try {
    make_config(dir.path());
    FAIL() << "no error";
  } catch (const VantorelError& e) {
    EXPECT_STREQ(e.what(), "config upgrade: unexpected version 0 (should be 1-1)");
  }
  EXPECT_EQ(read_text(dir / "config"), before);
}

// ---------------------------------------------------------------------------
// Dependent keys, display unit and small settings

TEST(SimpleConfigSettings, ServerFingerprintNeedsServer) {
  TempDir dir;
  write_text(dir / "config", R"({"config_version": 3, "serverfingerprint": "ab"})");
  try {
    make_config(dir.path());
    FAIL() << "no error";
  } catch (const VantorelError& e) {
    EXPECT_STREQ(e.what(), "config key 'serverfingerprint' requires 'server' to also be set");
  }
  write_text(dir / "config",
             R"({"config_version": 3, "serverfingerprint": "ab", "server": "h:1:s"})");
  auto config = make_config(dir.path());
  // While a fingerprint is set, server is locked although it came from the file and not from the
  // command line. The fingerprint itself stays changeable until make_key_not_modifiable locks it
  // by hand.
  EXPECT_FALSE(config->is_modifiable("server"));
  EXPECT_FALSE(config->set_key("server", "other:2:s"));
  EXPECT_EQ(config->get("server"), json("h:1:s"));
  EXPECT_TRUE(config->is_modifiable("serverfingerprint"));
  config->make_key_not_modifiable("serverfingerprint");
  EXPECT_FALSE(config->set_key("serverfingerprint", "cd"));
}

TEST(SimpleConfigSettings, DecimalPointAndNumZeros) {
  // The first two columns are raw JSON, pasted into the file as they stand. The two settings
  // differ in strictness: the text "3" is accepted as num_zeros, but the text "5" is not accepted
  // as decimal_point. A decimal_point of 4 is an integer but is refused too, and a negative or
  // overlarge num_zeros gives 0.
  struct Case {
    std::string dp_json, nz_json;
    int dp, nz;
  } cases[] = {
      {"4", "0", 8, 0},       {"5", "2", 5, 2},       {"0", "1", 0, 1},     {"2", "\"3\"", 2, 3},
      {"\"abc\"", "[1]", 8, 0}, {"\"5\"", "{}", 8, 0},  {"null", "null", 8, 0}, {"8.0", "-2", 8, 0},
      {"true", "true", 8, 0}, {"99999999999", "99999999999", 8, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "config", "{\"config_version\": 3, \"decimal_point\": " + c.dp_json +
                                   ", \"num_zeros\": " + c.nz_json + "}");
    auto config = make_config(dir.path());
    EXPECT_EQ(config->get_decimal_point(), c.dp) << c.dp_json;
    EXPECT_EQ(config->num_zeros(), c.nz) << c.nz_json;
  }
  TempDir dir;
  auto config = make_config(dir.path());
  EXPECT_EQ(config->get_decimal_point(), 8);
  EXPECT_EQ(config->num_zeros(), 0);
  EXPECT_TRUE(config->set_num_zeros(3));
  EXPECT_EQ(config->num_zeros(), 3);
  // A second configuration made from the same directory shows that the value reached the file and
  // not just memory.
  EXPECT_EQ(make_config(dir.path())->num_zeros(), 3);
}

TEST(SimpleConfigSettings, AmountFormattingInConfiguredUnit) {
  TempDir dir;
  auto config = make_config(dir.path());
  EXPECT_EQ(config->get_base_unit(), "LTC");
  // With eight decimals, 100000000 is exactly 1. The point stays even when num_zeros asks for no
  // digits after it.
  EXPECT_EQ(config->format_amount(100000000), "1.");
  EXPECT_EQ(config->format_amount(100000000, true), "+1.");
  // An Amount without a value is shown as a word, so it cannot be mistaken for zero.
  EXPECT_EQ(config->format_amount(Amount()), "unknown");
  EXPECT_EQ(config->format_amount_and_units(150000000), "1.5 LTC");
  EXPECT_EQ(config->format_amount(150000000, false, true).size(), 15u);

  EXPECT_TRUE(config->set_base_unit("mLTC"));
  EXPECT_EQ(config->get_decimal_point(), 5);
  EXPECT_EQ(config->get_base_unit(), "mLTC");
  // With mLTC there are five decimals: 123456789 / 100000 = 1234.56789.
  EXPECT_EQ(config->format_amount_and_units(123456789), "1234.56789 mLTC");
  EXPECT_EQ(make_config(dir.path())->get_decimal_point(), 5);
  EXPECT_TRUE(config->set_num_zeros(2));
  EXPECT_TRUE(config->set_base_unit("sat"));
  // The unit sat has no decimals of its own, yet num_zeros = 2 still pads the number, so 7 becomes
  // "7.00".
  EXPECT_EQ(config->format_amount_and_units(7), "7.00 sat");
  EXPECT_TRUE(config->set_base_unit("uLTC"));
  // With uLTC there are two decimals, so -50 is -0.5, and num_zeros = 2 brings it to "-0.50".
  EXPECT_EQ(config->format_amount(-50), "-0.50");
  // Unit names are matched with their case. "bits" is accepted when an old file is upgraded but
  // not here, and a refused name leaves the current unit alone, as the check for 2 shows.
  EXPECT_THROW(config->set_base_unit("ltc"), UnknownBaseUnit);
  EXPECT_THROW(config->set_base_unit("bits"), UnknownBaseUnit);
  EXPECT_EQ(config->get_decimal_point(), 2);

  // A unit given on the command line is kept.
  auto pinned = make_config(dir.path(), {{"decimal_point", 0}});
  // The unit is derived from decimal_point, so a decimal_point on the command line also makes
  // set_base_unit return false.
  EXPECT_EQ(pinned->get_base_unit(), "sat");
  EXPECT_FALSE(pinned->set_base_unit("LTC"));
  EXPECT_EQ(pinned->get_base_unit(), "sat");
}

TEST(SimpleConfigSettings, SessionTimeoutVideoDeviceRecentlyOpen) {
  TempDir dir;
  write_text(dir / "config", R"({"config_version": 3, "session_timeout": "long",
      "recently_open": ["/a", "/b", 3, "/a"]})");
  auto config = make_config(dir.path());
  // The file holds the text "long", which is no number, so the default of 300 is used until a real
  // value is set.
  EXPECT_EQ(config->get_session_timeout(), 300);
  config->set_session_timeout(60);
  EXPECT_EQ(config->get_session_timeout(), 60);
  EXPECT_EQ(make_config(dir.path())->get_session_timeout(), 60);

  EXPECT_EQ(config->get_video_device(), "");
  config->set_key("video_device", "default");
  // The stored word "default" is reported as an empty text, the same as when nothing is set.
  EXPECT_EQ(config->get_video_device(), "");
  config->set_key("video_device", "/dev/video2");
  EXPECT_EQ(config->get_video_device(), "/dev/video2");

  config->remove_from_recently_open("/a");
  // One call removes one entry: the first "/a" goes, while the second one and the number 3 stay
  // where they were.
  EXPECT_EQ(config->get("recently_open"), json({"/b", 3, "/a"}));
  std::string before = read_text(dir / "config");
  config->remove_from_recently_open("/zzz");
  EXPECT_EQ(read_text(dir / "config"), before);
  config->set_key("recently_open", "not a list");
  // A setting that is not a list is left as it is, neither replaced nor reported as an error.
  config->remove_from_recently_open("/b");
  EXPECT_EQ(config->get("recently_open"), json("not a list"));
}

TEST(SimpleConfigSettings, SaveLastWallet) {
  TempDir dir;
  auto config = make_config(dir.path());
  config->save_last_wallet("/w/one");
  EXPECT_EQ(config->get("gui_last_wallet"), json("/w/one"));
  auto with_path = make_config(dir.path(), {{"wallet_path", "given"}, {"cwd", "/c"}});
  // A wallet path given on the command line counts for this run only, so it must not replace the
  // remembered wallet. with_path read "/w/one" from the file that the first save left behind.
  with_path->save_last_wallet("/w/two");
  EXPECT_EQ(with_path->get("gui_last_wallet"), json("/w/one"));
}

TEST(SimpleConfigSettings, BackupAndHeadersDir) {
  TempDir dir;
  auto config = make_config(dir.path());
  EXPECT_EQ(get_headers_dir(*config), dir.str());
  EXPECT_EQ(get_backup_dir(*config), std::nullopt);
  // An empty text and a value that is not a text both count as no backup directory, so the caller
  // gets nullopt and not an unusable path.
  config->set_key("backup_dir", "");
  EXPECT_EQ(get_backup_dir(*config), std::nullopt);
  config->set_key("backup_dir", 17);
  EXPECT_EQ(get_backup_dir(*config), std::nullopt);
  config->set_key("backup_dir", "/backups");
  EXPECT_EQ(get_backup_dir(*config), std::optional<std::string>("/backups"));
}

// ---------------------------------------------------------------------------
// Network addresses

TEST(SimpleConfigNetAddress, ParsingTable) {
  // The port must be digits alone, from 0 to 65535, so "+80", " 80" and 65536 are refused, while
  // white space around the whole text is dropped. An IPv6 host needs brackets, because in
  // "::1:7000" the last group could belong to the address. Numeric hosts such as "1.2.3" that are
  // no full IPv4 address are not taken as names. The port column is unused where host is nullopt.
  struct Case {
    json text;
    std::optional<std::string> host;
    int port;
  } cases[] = {
      {"localhost:8080", "localhost", 8080},
      {"pay.example.org:443", "pay.example.org", 443},
      {"under_score.example:1", "under_score.example", 1},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"10.1.2.3:65535", "10.1.2.3", 65535},
      {"[::1]:7000", "::1", 7000},
      {"[2001:db8::1]:80", "2001:db8::1", 80},
      {"  localhost:8080\n", "localhost", 8080},
      {"localhost", std::nullopt, 0},
      {"localhost:", std::nullopt, 0},
      {":8080", std::nullopt, 0},
      {"localhost:65536", std::nullopt, 0},
      {"localhost:-1", std::nullopt, 0},
      {"localhost:+80", std::nullopt, 0},
      {"localhost:80a", std::nullopt, 0},
      {"localhost: 80", std::nullopt, 0},
      {"::1:7000", std::nullopt, 0},  // IPv6 without brackets
      {"[::1]", std::nullopt, 0},
      {"[::1:7000", std::nullopt, 0},
      {"[]:80", std::nullopt, 0},
      {"[not-ipv6]:80", std::nullopt, 0},
      {"[127.0.0.1]:80", std::nullopt, 0},
      {"999.1.1.1:80", std::nullopt, 0},
      {"1.2.3:80", std::nullopt, 0},
      {"bad host:80", std::nullopt, 0},
      {"-x.example:80", std::nullopt, 0},
      {"a..b:80", std::nullopt, 0},
      {"a/b:80", std::nullopt, 0},
      {"", std::nullopt, 0},
      {8080, std::nullopt, 0},
      {json::array({"localhost", 80}), std::nullopt, 0},
  };
  TempDir dir;
  auto config = make_config(dir.path());
  EXPECT_EQ(config->get_netaddress("payserver_address").has_value(), false);
  for (const auto& c : cases) {
    // save=false keeps each row in memory, so the table runs without writing the file once per
    // row.
    config->set_key("payserver_address", c.text, false);
    auto addr = config->get_netaddress("payserver_address");
    if (c.host) {
      ASSERT_TRUE(addr.has_value()) << c.text;
      EXPECT_EQ(addr->host, *c.host);
      EXPECT_EQ(addr->port, c.port);
    } else {
      EXPECT_FALSE(addr.has_value()) << c.text;
    }
  }
  // The brackets are put back for an IPv6 host, so the text has the same form that the parser
  // accepts.
  EXPECT_EQ((SimpleConfig::NetAddress{"::1", 80}).to_string(), "[::1]:80");
  EXPECT_EQ((SimpleConfig::NetAddress{"example.org", 80}).to_string(), "example.org:80");
}

// ---------------------------------------------------------------------------
// The file on disk: atomic writes and unreadable files

TEST(SimpleConfigFile, AtomicWriteReplacesWithMode0600) {
  TempDir dir;
  fs::path target = dir / "f";
  write_text(target, "old");
  ::chmod(target.c_str(), 0644);
  // The old file was set to 0644, so a result of 0600 shows that the mode comes from the call and
  // is not carried over from the file being replaced.
  atomic_write_file(target, "new contents");
  EXPECT_EQ(read_text(target), "new contents");
  EXPECT_EQ(file_mode(target), 0600u);
  atomic_write_file(dir / "g", "x", 0640);
  EXPECT_EQ(file_mode(dir / "g"), 0640u);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"f", "g"}));
}

TEST(SimpleConfigFile, AtomicWriteFollowsSymlinkToFile) {
  TempDir dir;
  write_text(dir / "real", "old");
  fs::create_symlink(dir / "real", dir / "link");
  // A rename onto the link's own name would replace the link and leave "real" with the old text,
  // so the target has to be resolved before the write.
  atomic_write_file(dir / "link", "new");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_text(dir / "real"), "new");
}

TEST(SimpleConfigFile, AtomicWriteFailuresLeaveOldFile) {
  // Directory missing.
  {
    TempDir dir;
    fs::path target = dir / "missing" / "config";
    try {
      atomic_write_file(target, "x");
      FAIL() << "no error";
    } catch (const FileSystemError& e) {
      // The caller gets the system's error code, and the message names the target that was asked
      // for.
      EXPECT_EQ(e.code(), ENOENT);
      EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
    }
  }
  // The rename fails (the target is a non-empty directory): temporary file removed.
  {
    TempDir dir;
    fs::create_directory(dir / "target");
    write_text(dir / "target" / "inside", "keep");
    EXPECT_THROW(atomic_write_file(dir / "target", "x"), FileSystemError);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"target"}));
    EXPECT_EQ(read_text(dir / "target" / "inside"), "keep");
  }
  // The write fails half-way (file size limit): old file intact, no leftovers.
  {
    TempDir dir;
    fs::path target = dir / "config";
    write_text(target, "old file");
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // A write past the size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with EFBIG instead, and that is the error expected below.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be put back
    // without special rights. With 16 bytes allowed and 4096 to write, the failure comes after
    // part of the data is out.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // A flag is used instead of FAIL() in the try block: FAIL() returns from the test at once and
    // would leave the small limit and the ignored signal in force for the tests that follow.
    bool threw = false;
    try {
      atomic_write_file(target, std::string(4096, 'x'));
    } catch (const FileSystemError& e) {
      threw = true;
      EXPECT_EQ(e.code(), EFBIG);
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(threw);
    EXPECT_EQ(read_text(target), "old file");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"config"}));
  }
}

TEST(SimpleConfigFile, AtomicWriteIntoReadOnlyDirectory) {
  TempDir dir;
  // Mode 0500 still lets the user list and enter the directory but not add names to it. The file
  // itself stays writable, so EACCES here shows that the new contents go to a new file first and
  // not into the old one.
  std::string failure = run_unprivileged(dir, [&]() -> std::string {
    write_text(dir / "config", "old");
    ::chmod(dir.path().c_str(), 0500);
    std::string result = "no error";
    try {
      atomic_write_file(dir / "config", "new");
    } catch (const FileSystemError& e) {
      result = e.code() == EACCES ? "" : std::string("unexpected error: ") + e.what();
    }
    ::chmod(dir.path().c_str(), 0700);
    // Read only after the directory has its permissions back, and only when the error was the
    // expected one, so an earlier failure text is not overwritten.
    if (result.empty() && read_text(dir / "config") != "old") result = "old file changed";
    return result;
  });
  EXPECT_EQ(failure, "");
}

TEST(SimpleConfigFile, SaveFailureRaisesAndKeepsOldFile) {
  TempDir dir;
  write_text(dir / "config", R"({"config_version": 3, "a": 1})");
  auto config = make_config(dir.path());
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  bool threw = false;
  try {
    // A save that fails throws, unlike a refused key or value, for which set_key returns false.
    // The 1000-byte value is far above the limit of 8 bytes, so the write cannot complete.
    config->set_key("b", std::string(1000, 'b'));
  } catch (const FileSystemError&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(threw);
  EXPECT_EQ(read_text(dir / "config"), R"({"config_version": 3, "a": 1})");
}

TEST(SimpleConfigFile, UnreadableFileIsMovedAsideBeforeSave) {
  // Besides broken JSON, the list holds valid JSON that is no object, an empty file and a text
  // with invalid UTF-8. All of them load as defaults, and the bytes are kept because they may
  // still hold settings that someone wants to recover.
  const std::string bad_texts[] = {
      "garbage \x01\x02", "{\"config_version\": 3, \"fee_per_kb\": 100",  // truncated
      "[1, 2, 3]", "\"just a text\"", "", "{\"a\": \"\xff\"}",
  };
  for (const auto& bad : bad_texts) {
    TempDir dir;
    write_text(dir / "config", bad);
    testing::internal::CaptureStderr();
    auto config = make_config(dir.path());
    std::string err = testing::internal::GetCapturedStderr();
    // Defaults in memory; the file itself untouched until a save.
    EXPECT_EQ(config->user_config(), json({{"config_version", 3}}));
    EXPECT_EQ(read_text(dir / "config"), bad);
    EXPECT_TRUE(config->set_key("x", 1));
    std::vector<std::string> names = entries(dir.path());
    ASSERT_EQ(names.size(), 2u) << bad;
    EXPECT_EQ(names[0], "config");
    // rfind with start position 0 matches only at the beginning of the name, so this is a test for
    // the prefix.
    EXPECT_EQ(names[1].rfind("config.corrupt-", 0), 0u) << names[1];
    EXPECT_EQ(read_text(dir / names[1]), bad);
    EXPECT_EQ(read_text(dir / "config"), "{\n    \"config_version\": 3,\n    \"x\": 1\n}");
    // A second save does not move the good file.
    EXPECT_TRUE(config->set_key("y", 2));
    EXPECT_EQ(entries(dir.path()).size(), 2u);
  }
}

TEST(SimpleConfigFile, MovedAsideFilesNeverOverwriteEachOther) {
  TempDir dir;
  // Each round plants a new broken file over the good one from the round before, so three files
  // are moved aside in quick succession. A repeated name would lose one of them, and the sorted
  // contents below would then hold fewer than three texts.
  for (int i = 0; i < 3; ++i) {
    write_text(dir / "config", "broken " + std::to_string(i));
    testing::internal::CaptureStderr();
    auto config = make_config(dir.path());
    config->save_user_config();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("config.corrupt-"), std::string::npos) << err;
  }
  std::vector<std::string> kept;
  for (const auto& name : entries(dir.path()))
    if (name != "config") kept.push_back(read_text(dir / name));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"broken 0", "broken 1", "broken 2"}));
}

TEST(SimpleConfigFile, ReadUserConfigCases) {
  // No path, an empty path, a missing file and JSON that is no object all give an empty object.
  // The version number is not added here, so the 3 seen in other tests comes from SimpleConfig.
  EXPECT_EQ(read_user_config(std::nullopt), json::object());
  EXPECT_EQ(read_user_config(std::string()), json::object());
  TempDir dir;
  EXPECT_EQ(read_user_config(dir.str()), json::object());
  write_text(dir / "config", "[1]");
  EXPECT_EQ(read_user_config(dir.str()), json::object());
  write_text(dir / "config", "{\"a\": 1}");
  EXPECT_EQ(read_user_config(dir.str()), json({{"a", 1}}));
  write_text(dir / "config", "{oops");
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_user_config(dir.str()), json::object());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot read config file. " + (dir / "config").string()), std::string::npos)
      << err;
  // A directory in the file's place reads as unreadable, and is kept.
  fs::remove(dir / "config");
  fs::create_directory(dir / "config");
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_user_config(dir.str()), json::object());
  auto config = make_config(dir.path());
  // The directory named "config" is moved aside like any other unreadable entry, which frees the
  // name for a regular file. Hence the two entries below.
  config->save_user_config();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_regular_file(dir / "config"));
  EXPECT_EQ(entries(dir.path()).size(), 2u);
}

TEST(SimpleConfigFile, UnreadableDataDirectory) {
  TempDir dir;
  std::string failure = run_unprivileged(dir, [&]() -> std::string {
    const std::string original = R"({"config_version": 3, "keep": "me"})";
    fs::create_directory(dir / "d");
    write_text(dir / "d" / "config", original);
    ::chmod((dir / "d").c_str(), 0000);
    std::string result;
    try {
      // Construction has to succeed with defaults although nothing in the directory can be
      // reached. The trouble shows up at the first save, as an error that names the path.
      auto config = make_config(dir / "d");
      if (!config->get("keep").is_null()) result = "settings read through a closed directory";
      try {
        config->set_key("x", 1);
        result = "save did not fail";
      } catch (const FileSystemError& e) {
        if (std::string(e.what()).find((dir / "d").string()) == std::string::npos)
          result = std::string("error does not name the path: ") + e.what();
      }
    } catch (const std::exception& e) {
      result = std::string("construction failed: ") + e.what();
    }
    ::chmod((dir / "d").c_str(), 0700);
    // The permissions are restored before this read, since with mode 0000 the file could not be
    // opened and would look changed.
    if (result.empty() && read_text(dir / "d" / "config") != original) result = "file changed";
    return result;
  });
  EXPECT_EQ(failure, "");
}

TEST(SimpleConfigFile, DataDirectoryDeletedWhileRunning) {
  TempDir dir;
  fs::create_directory(dir / "d");
  auto config = make_config(dir / "d");
  fs::remove_all(dir / "d");
  // With the whole directory gone, set_key neither throws nor creates it again, unlike the save
  // failures above. Asking for the wallet path does report the loss.
  EXPECT_NO_THROW(config->set_key("x", 1));
  EXPECT_FALSE(fs::exists(dir / "d"));
  try {
    (void)config->get_wallet_path();
    FAIL() << "no error";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Vantorel datadir does not exist. Was it deleted while running?\nShould be at " +
                  (dir / "d").string());
  }
}

// ---------------------------------------------------------------------------
// Data directory

TEST(SimpleConfigDataDir, UserDirFromEnvironment) {
  EnvGuard vdir("VANTORELDIR"), home("HOME");
  vdir.set("/somewhere/data");
  home.set("/home/someone");
  EXPECT_EQ(user_dir(), std::optional<std::string>("/somewhere/data"));
  // An empty variable counts as unset, so the directory under HOME is used and not an empty path.
  vdir.set("");
  EXPECT_EQ(user_dir(), std::optional<std::string>("/home/someone/.vantorel-ltc"));
  vdir.unset();
  EXPECT_EQ(user_dir(), std::optional<std::string>("/home/someone/.vantorel-ltc"));
  home.unset();
  EXPECT_EQ(user_dir(), std::nullopt);
}

TEST(SimpleConfigDataDir, DefaultConstructionUsesEnvironment) {
  TempDir dir;
  EnvGuard vdir("VANTORELDIR"), home("HOME");
  vdir.unset();
  home.set(dir.str());
  {
    SimpleConfig config;
    EXPECT_EQ(config.path(), (dir / ".vantorel-ltc").string());
    EXPECT_EQ(file_mode(dir / ".vantorel-ltc"), 0700u);
  }
  vdir.set((dir / "viaenv").string());
  {
    // The variable names the data directory itself, so no ".vantorel-ltc" is added to it, but the
    // network's own subdirectory still is. Neither level exists beforehand, so both are created.
    SimpleConfig config(json{{"regtest", true}});
    EXPECT_EQ(config.path(), (dir / "viaenv" / "regtest").string());
  }
  home.unset();
  vdir.unset();
  // With both variables unset there is no place to fall back to, and the constructor throws
  // instead of using the working directory.
  EXPECT_THROW(SimpleConfig{}, VantorelError);
}

TEST(SimpleConfigDataDir, NetworkSubDirectories) {
  struct Case {
    json options;
    std::string sub;
  } cases[] = {
      {json::object(), ""},
      {{{"testnet", true}}, "testnet"},
      {{{"regtest", true}}, "regtest"},
      {{{"simnet", true}}, "simnet"},
      {{{"testnet", true}, {"regtest", true}, {"simnet", true}}, "testnet"},
      {{{"regtest", true}, {"simnet", true}}, "regtest"},
      {{{"testnet", false}, {"simnet", true}}, "simnet"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto config = make_config(dir / "root", c.options);
    fs::path expected = c.sub.empty() ? dir / "root" : dir / "root" / c.sub;
    EXPECT_EQ(config->path(), expected.string()) << c.options;
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(file_mode(expected), 0700u);
  }
  // The network in the file does not choose the directory.
  TempDir dir;
  // The file is read from the data directory, so that directory must be settled before any setting
  // in the file is known.
  write_text(dir / "config", R"({"config_version": 3, "testnet": true})");
  EXPECT_EQ(make_config(dir.path())->path(), dir.str());
}

TEST(SimpleConfigDataDir, GivenPathWinsOverUserDir) {
  TempDir dir;
  bool asked = false;
  SimpleConfig config(json{{"vantorel_path", (dir / "given").string()}, {"testnet", true}},
                      {}, [&] {
                        asked = true;
                        return std::optional<std::string>((dir / "other").string());
                      });
  // A path given as an option settles the question before the provider is called, yet the testnet
  // subdirectory is still added below it.
  EXPECT_FALSE(asked);
  EXPECT_EQ(config.path(), (dir / "given" / "testnet").string());
  EXPECT_FALSE(fs::exists(dir / "other"));
  // No data directory at all is a clear error.
  EXPECT_THROW(SimpleConfig(json::object(), {}, [] { return std::optional<std::string>(); }),
               VantorelError);
}

TEST(SimpleConfigDataDir, BadDataDirectories) {
  TempDir dir;
  // A file in the directory's place.
  write_text(dir / "file", "x");
  try {
    make_config(dir / "file");
    FAIL() << "no error";
  } catch (const FileSystemError& e) {
    // The error says that the path is not a directory, and the file found there must keep its
    // contents.
    EXPECT_EQ(e.code(), ENOTDIR);
    EXPECT_NE(std::string(e.what()).find((dir / "file").string()), std::string::npos);
  }
  EXPECT_EQ(read_text(dir / "file"), "x");
  // A dangling symlink.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  try {
    make_config(dir / "dangling");
    FAIL() << "no error";
  } catch (const VantorelError& e) {
    EXPECT_EQ(std::string(e.what()), "Dangling link: " + (dir / "dangling").string());
  }
  // The failed start must not have created the directory that the link points to.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // Missing parent directory.
  try {
    // The data directory is created but its parents are not, so a missing "a" ends in ENOENT and
    // no chain of new directories.
    make_config(dir / "a" / "b");
    FAIL() << "no error";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(std::string(e.what()).find((dir / "a" / "b").string()), std::string::npos);
  }
  // A symlink to an existing directory is fine.
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  // path() keeps the name of the link and does not resolve it to "real".
  EXPECT_EQ(make_config(dir / "link")->path(), (dir / "link").string());
}

TEST(SimpleConfigDataDir, MakeDir) {
  TempDir dir;
  make_dir((dir / "new").string());
  EXPECT_EQ(file_mode(dir / "new"), 0700u);
  ::chmod((dir / "new").c_str(), 0755);
  make_dir((dir / "new").string());  // existing: left as it is
  EXPECT_EQ(file_mode(dir / "new"), 0755u);
  fs::create_symlink(dir / "target", dir / "dangling");
  // With false as the second argument, a dangling link is refused as such. With true the call goes
  // on to mkdir, which fails because the name is already taken by the link.
  EXPECT_THROW(make_dir((dir / "dangling").string(), false), VantorelError);
  // Symlinks allowed: mkdir cannot create through a dangling link either.
  EXPECT_THROW(make_dir((dir / "dangling").string(), true), FileSystemError);
}

// ---------------------------------------------------------------------------
// Wallet path

TEST(SimpleConfigWalletPath, Rules) {
  TempDir dir;
  {
    // A relative wallet path is joined to the given cwd and not to the data directory, so a path
    // typed in a shell means what it meant there.
    auto config = make_config(dir.path(), {{"wallet_path", "w/my_wallet"}, {"cwd", "/work/dir"}});
    EXPECT_EQ(config->get_wallet_path(), "/work/dir/w/my_wallet");
    EXPECT_EQ(config->get_wallet_path(true), "/work/dir/w/my_wallet");
  }
  {
    auto config = make_config(dir.path(), {{"wallet_path", "/abs/wallet"}, {"cwd", "/work/dir"}});
    EXPECT_EQ(config->get_wallet_path(), "/abs/wallet");
  }
  {
    auto config = make_config(dir.path(), {{"wallet_path", "rel"}});  // no cwd given
    EXPECT_EQ(config->get_wallet_path(), "rel");
  }
  auto config = make_config(dir.path());
  const std::string default_wallet = (dir / "wallets" / "default_wallet").string();
  EXPECT_EQ(config->get_wallet_path(), default_wallet);
  // Asking for the default path also creates the "wallets" directory, with access for the owner
  // only.
  EXPECT_EQ(file_mode(dir / "wallets"), 0700u);
  // The last GUI wallet only when asked and when it exists.
  config->set_key("gui_last_wallet", (dir / "last").string());
  // The remembered wallet does not exist yet, so the default is used. Once the file is written,
  // the same call returns it, while a call with false still gives the default.
  EXPECT_EQ(config->get_wallet_path(true), default_wallet);
  write_text(dir / "last", "w");
  EXPECT_EQ(config->get_wallet_path(true), (dir / "last").string());
  EXPECT_EQ(config->get_wallet_path(false), default_wallet);
}

TEST(SimpleConfigWalletPath, LegacyWalletIsMovedOnlyWhenDefaultMissing) {
  TempDir dir;
  write_text(dir / "vantorel-ltc.dat", "legacy");
  auto config = make_config(dir.path());
  std::string path = config->get_wallet_path();
  EXPECT_EQ(read_text(path), "legacy");
  EXPECT_FALSE(fs::exists(dir / "vantorel-ltc.dat"));

  // The first call has put the old wallet at the default path. With that place taken, a second
  // legacy file must stay where it is, because moving it would overwrite the wallet already there.
  write_text(dir / "vantorel-ltc.dat", "another legacy");
  EXPECT_EQ(config->get_wallet_path(), path);
  EXPECT_EQ(read_text(path), "legacy");
  EXPECT_EQ(read_text(dir / "vantorel-ltc.dat"), "another legacy");
}

TEST(SimpleConfigWalletPath, WalletsSymlinkRefused) {
  TempDir dir;
  fs::create_symlink(dir / "elsewhere", dir / "wallets");
  // Construction does not look at "wallets", so the dangling link is reported by get_wallet_path
  // and not before.
  auto config = make_config(dir.path());
  try {
    (void)config->get_wallet_path();
    FAIL() << "no error";
  } catch (const VantorelError& e) {
    EXPECT_EQ(std::string(e.what()), "Dangling link: " + (dir / "wallets").string());
  }
}

// ---------------------------------------------------------------------------
// Helpers

TEST(DataDirHelpers, AssertAvailable) {
  TempDir dir;
  EXPECT_NO_THROW(assert_datadir_available(dir.str()));
  write_text(dir / "f", "x");
  EXPECT_NO_THROW(assert_file_in_datadir_available((dir / "f").string(), dir.str()));
  try {
    assert_file_in_datadir_available((dir / "g").string(), dir.str());
    FAIL();
  } catch (const FileSystemError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot find file but datadir is there.\nShould be at " + (dir / "g").string());
  }
  try {
    // When the directory itself is gone, the message blames the directory and gives its path, not
    // that of the file inside it.
    assert_file_in_datadir_available((dir / "gone" / "g").string(), (dir / "gone").string());
    FAIL();
  } catch (const FileSystemError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Vantorel datadir does not exist. Was it deleted while running?\nShould be at " +
                  (dir / "gone").string());
  }
}

TEST(DataDirHelpers, NewWalletName) {
  TempDir dir;
  EXPECT_EQ(get_new_wallet_name(dir.str()), "wallet_1");
  write_text(dir / "wallet_1", "");
  fs::create_directory(dir / "wallet_2");
  write_text(dir / "wallet_4", "");
  // The lowest free number is chosen, not the highest plus one: 1 and 4 are files, 2 is a
  // directory and blocks its name just the same, so 3 is left.
  EXPECT_EQ(get_new_wallet_name(dir.str()), "wallet_3");
  EXPECT_THROW(get_new_wallet_name((dir / "missing").string()), FileSystemError);
}

TEST(DataDirHelpers, ReadWritePermissions) {
  TempDir dir;
  write_text(dir / "wallet", "contents");
  EXPECT_NO_THROW(test_read_write_permissions((dir / "wallet").string()));
  EXPECT_EQ(read_text(dir / "wallet"), "contents");
  EXPECT_NO_THROW(test_read_write_permissions((dir / "new").string()));
  // The check on "new" may not leave a file behind, or a mere test of permissions would create an
  // empty wallet.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"wallet"}));
  EXPECT_THROW(test_read_write_permissions((dir / "missing" / "x").string()), FileSystemError);
  // A directory cannot be read as a file.
  fs::create_directory(dir / "sub");
  EXPECT_THROW(test_read_write_permissions((dir / "sub").string()), FileSystemError);
  ensure_sparse_file((dir / "wallet").string());
  EXPECT_EQ(read_text(dir / "wallet"), "contents");
}

TEST(DataDirHelpers, StandardizePath) {
  TempDir dir;
  EnvGuard home("HOME");
  home.set(dir.str());
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  // The expected path is made canonical too, because the temporary directory may itself lie below
  // a symbolic link.
  const std::string real = fs::canonical(dir / "real").string();
  EXPECT_EQ(standardize_path((dir / "link").string()), real);
  EXPECT_EQ(standardize_path((dir / "link").string() + "/"), real);
  // The last part, "w", does not exist. The existing part is resolved and the rest is kept, so a
  // path for a file yet to be created can be standardized.
  EXPECT_EQ(standardize_path((dir / "real" / ".." / "real" / "." / "w").string()), real + "/w");
  EXPECT_EQ(standardize_path("~/link/wallet"), real + "/wallet");
  EXPECT_EQ(standardize_path("~"), fs::canonical(dir.path()).string());
  // Relative paths are taken from the working directory.
  EXPECT_EQ(standardize_path("x_not_there"),
            (fs::weakly_canonical(fs::current_path()) / "x_not_there").string());
}

TEST(DataDirHelpers, ResourcePath) {
  const std::string root = resource_dir();
  EXPECT_FALSE(root.empty());
  EXPECT_EQ(resource_path({"wordlist", "english.txt"}), root + "/wordlist/english.txt");
  EXPECT_EQ(resource_path({}), root);
  // The test program has no data directory beside it: the build's source tree.
  EXPECT_EQ(root, std::string(VANTOREL_RESOURCE_DIR));
  EXPECT_FALSE(program_dir().empty());
}

// ---------------------------------------------------------------------------
// TLS context of the built-in servers

namespace {

using vantorel::test_support::TestCertificate;
TestCertificate make_certificate() { return vantorel::test_support::make_test_certificate("localhost"); }

}  // namespace

TEST(SimpleConfigTls, ContextOnlyWithBothFiles) {
  TempDir dir;
  auto config = make_config(dir.path());
  // Nothing is configured or only one of the two files is: both cases give a null context, which
  // means no TLS, and not an error.
  EXPECT_EQ(config->get_ssl_context(), nullptr);
  config->set_key("ssl_keyfile", (dir / "key.pem").string());
  EXPECT_EQ(config->get_ssl_context(), nullptr);
  config->set_key("ssl_certfile", (dir / "cert.pem").string());
  // Both set but the files are missing: the TLS library's error.
  EXPECT_THROW(config->get_ssl_context(), boost::system::system_error);

  // A key that does not belong to the certificate.
  TestCertificate one = make_certificate(), two = make_certificate();
  // The same configuration object is used again, so the files are read at the time of the call.
  // The key comes from one pair and the certificate from the other.
  write_text(dir / "key.pem", two.key_pem);
  write_text(dir / "cert.pem", one.cert_pem);
  EXPECT_THROW(config->get_ssl_context(), boost::system::system_error);
}

TEST(SimpleConfigTls, ServesRealHandshake) {
  namespace asio = boost::asio;
  namespace ssl = boost::asio::ssl;
  using asio::ip::tcp;
  TempDir dir;
  TestCertificate c = make_certificate();
  write_text(dir / "key.pem", c.key_pem);
  write_text(dir / "cert.pem", c.cert_pem);
  auto config = make_config(dir.path());
  config->set_key("ssl_keyfile", (dir / "key.pem").string());
  config->set_key("ssl_certfile", (dir / "cert.pem").string());
  std::shared_ptr<ssl::context> server_ctx = config->get_ssl_context();
  ASSERT_NE(server_ctx, nullptr);

  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint(), so
  // test runs side by side do not collide.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ssl::stream<tcp::socket> server(io, *server_ctx);
  ssl::context client_ctx(ssl::context::tls_client);
  // The client trusts just the certificate written above and also checks the name "localhost", so
  // a server presenting another certificate would fail the handshake.
  client_ctx.load_verify_file((dir / "cert.pem").string());
  client_ctx.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket> client(io, client_ctx);
  client.set_verify_callback(ssl::host_name_verification("localhost"));

  // Both results start as an error. If a handshake never completes, its handler does not run and
  // the checks at the end still fail instead of passing on an untouched value.
  boost::system::error_code server_ec = asio::error::would_block,
                            client_ec = asio::error::would_block;
  // Both ends run on one thread and each handshake waits for messages from the other, so they have
  // to be asynchronous: a blocking call on either side would hang.
  acceptor.async_accept(server.lowest_layer(), [&](boost::system::error_code ec) {
    if (ec) {
      server_ec = ec;
      return;
    }
    server.async_handshake(ssl::stream_base::server,
                           [&](boost::system::error_code e) { server_ec = e; });
  });
  client.lowest_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
    if (ec) {
      client_ec = ec;
      return;
    }
    client.async_handshake(ssl::stream_base::client,
                           [&](boost::system::error_code e) { client_ec = e; });
  });
  // Returns as soon as no work is left, and after ten seconds at the latest, so a stuck handshake
  // fails the test instead of stopping the whole run.
  io.run_for(std::chrono::seconds(10));
  EXPECT_FALSE(server_ec) << server_ec.message();
  EXPECT_FALSE(client_ec) << client_ec.message();
}
