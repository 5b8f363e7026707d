// The node program's own commands, run as an operator runs them: the
// configuration check, and the key file's creation and reading.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The initial status of -1 lies outside the 0 to 255 of a real exit code, so it can't be mistaken
// for a result the program gave.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that can't be opened reads as an empty string, so a missing output shows up as a failed
// comparison in the test and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class NodeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run side by side apart. An id can come
    // round again, so leftovers under the same name are cleared before the directory is made.
    dir_ = fs::temp_directory_path() / ("qv-node-program-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every argument is a path or word this test made: no quoting needed beyond ''.
  Ran run(const std::vector<std::string>& args) {
    std::string cmd = std::string("'") + QV_NODE_PROGRAM + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    // Each run overwrites the same two files, so they are read back before this method returns,
    // and a test must not name a file of its own out or err.
    cmd += " >'" + (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'";
    Ran r;
    const int st = std::system(cmd.c_str());
    // std::system gives a wait status, not an exit code: on Linux an exit with 1 comes back as
    // 256, and WEXITSTATUS turns that into 1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(dir_ / "out");
    r.err = slurp(dir_ / "err");
    return r;
  }
  std::string file(const std::string& name, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                       fs::perms::owner_write) {
    const auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the program opens the file.
    std::ofstream(p) << text;
    // Set explicitly because the umask shapes the mode of a new file, and the key file tests
    // depend on exact bits.
    fs::permissions(p, perms);
    return p.string();
  }
  fs::path dir_;
};

// Thirty-two bytes in hex, counting up from 00 to 1f: long enough to be taken as a secret and easy
// to search for in error output.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Ten broken files: each is refused with the line and the key it is about
// (never the value: some are secrets).
TEST_F(NodeProgram, CheckConfigNamesTheLineAndKeyOfEachError) {
  // The key text is well formed, so the mode, 0604 here, is the one thing left to refuse.
  const std::string world_readable_key =
      file("open.key", kHex + "\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"listen = 0.0.0.0:443\nlisten_port = 443\n", "line 2: unknown key listen_port"},
      {"exit = maybe\n", "line 1: bad value for exit"},
      {"# limits\nflow_limit = ten\n", "line 2: bad value for flow_limit"},
      {"listen = node.example:443\n", "line 1: bad value for listen"},
      {"token = a\nstatic_secret = 1234\n", "line 2: bad value for static_secret"},
      {"listen = 0.0.0.0:443\n\nlisten = 0.0.0.0:8443\n", "line 3: listen given twice (first on line 1)"},
      {"resolver = system\nhost = files.lab 10.0.0.2\n", "line 2: host needs resolver = table"},
      {"log = loudest\n", "line 1: bad value for log"},
      {"node_secret = " + kHex + "\nstatic_key_file = " + (dir_ / "missing.key").string() + "\n",
       "line 2: static_key_file: cannot read"},
      {"node_secret = " + kHex + "\nstatic_key_file = " + world_readable_key + "\n",
       "line 2: static_key_file: " + world_readable_key + " is open to others"},
      {"deny = 10.0.0.0/33\n", "line 1: bad value for deny"},
      {"metrics_listen = localhost:9100\n", "line 1: bad value for metrics_listen"},
      {"handshake_timeout_ms = 0\n", "line 1: bad value for handshake_timeout_ms"},
      {"token lab\n", "line 1: no '='"},
  };
  int refused = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    const std::string path = file("broken" + std::to_string(i) + ".conf", cases[i].text);
    Ran r = run({"--check-config", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(path + ": " + cases[i].error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kHex), std::string::npos) << "a secret in an error: " << r.err;
    refused += r.status == 1;
  }
  EXPECT_EQ(refused, static_cast<int>(std::size(cases)));

  Ran ok = run({"--check-config", file("good.conf", "listen = 0.0.0.0:443\nresolver = table\nhost = a.lab 10.0.0.1\n")});
  EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST_F(NodeProgram, KeygenWritesAPrivateKeyFileAndPubkeyReadsIt) {
  const std::string key = (dir_ / "node.key").string();
  Ran made = run({"keygen", key});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out.size(), 65u) << made.out;  // 64 hex digits and a newline
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string secret = slurp(key);
  EXPECT_EQ(secret.find(made.out.substr(0, 64)), std::string::npos) << "the file holds the secret, not the public key";

  Ran shown = run({"pubkey", key});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // pubkey works from the file alone, so equal output shows that the stored secret belongs to the
  // printed key.
  EXPECT_EQ(shown.out, made.out);

  // An existing key is never replaced by accident.
  Ran again = run({"keygen", key});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
  EXPECT_EQ(slurp(key), secret);

  // With --force a new key replaces it, and a mode the old file had is not kept.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Ran forced = run({"keygen", key, "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.out, made.out);
  EXPECT_NE(slurp(key), secret);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run({"pubkey", key}).out, forced.out);

  // A configuration names the file instead of holding the secret.
  Ran checked = run({"--check-config", file("keyed.conf", "static_key_file = " + key + "\nnode_secret = " + kHex + "\n")});
  EXPECT_EQ(checked.status, 0) << checked.err;
  // file() gives junk.key mode 0600, so the refusal has to come from its content.
  Ran bad = run({"pubkey", file("junk.key", "not a key\n")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("holds no key"), std::string::npos) << bad.err;
}

}  // namespace
