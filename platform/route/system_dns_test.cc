/*
 * Runs LinuxSystemDns against a throwaway folder tree and a fake program runner, so neither the
 * machine's resolver file nor resolvectl is touched. The tests mostly walk the real order of
 * calls, inspect(), point(), restore(), and then compare the file on disk or the recorded
 * commands. Which way is taken depends on what a test writes beforehand: the marker files in the
 * resolve folder and the form and text of etc/resolv.conf.
 */
#include "platform/route/system_dns.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv::route {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than throws.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call looks at it.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::trunc) << text;
}

class SystemDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs out of each other's folders; the removal below
    // clears what a crashed run with the same id left.
    dir_ = fs::path(::testing::TempDir()) / ("qv-dns-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "run/systemd/resolve");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path resolver() const { return dir_ / "etc" / "resolv.conf"; }
  // The runner starts nothing: it appends each argv to ran_ and reports exit_code. It captures the
  // fixture, so the returned object must not outlive the test.
  LinuxSystemDns dns(int exit_code = 0) {
    LinuxSystemDns::Paths paths;
    paths.resolver_file = resolver().string();
    paths.resolved_dir = (dir_ / "run/systemd/resolve").string();
    return LinuxSystemDns(paths, [this, exit_code](const Argv& argv) -> std::expected<ProgramResult, std::string> {
      ran_.push_back(argv);
      return ProgramResult{true, exit_code, {}, {}};
    });
  }
  // An empty file is enough, since inspect() asks just whether the name exists.
  void resolved_runs() { write_text(dir_ / "run/systemd/resolve/io.systemd.Resolve", ""); }

  fs::path dir_;
  std::vector<Argv> ran_;
};

TEST(ResolvedManages, OnlyWhenItRunsAndTheResolverFileListsOnlyItsStub) {
  struct Case {
    bool running;
    std::string text;
    bool manages;
  };
  const Case cases[] = {
      {true, "nameserver 127.0.0.53\n", true},
      {true, "# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n", true},
      {true, "nameserver\t127.0.0.54\r\n", true},
      // resolved's uplink list: the network's servers, asked directly.
      {true, "# uplink\nnameserver 192.168.1.1\n", false},
      // Another server beside the stub is asked directly: a leak.
      {true, "nameserver 127.0.0.53\nnameserver 192.168.1.1\n", false},
      {true, "options edns0\n", false},
      {true, "", false},
      {false, "nameserver 127.0.0.53\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolved_manages(c.running, c.text), c.manages) << c.running << " " << c.text;
  }
}

// Which form of the resolver file is taken for what, as inspect() finds it
// on disk: only the stub file hands the machine's names to resolved.
TEST_F(SystemDnsTest, OnlyTheStubFileMeansResolvedAnswersForTheMachine) {
  // Both files lie in resolved's folder and resolved counts as running in both cases, so the text
  // behind the link alone makes the difference.
  resolved_runs();
  write_text(dir_ / "run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  write_text(dir_ / "run/systemd/resolve/resolv.conf", "nameserver 192.168.1.1\nnameserver 192.168.1.2\n");
  struct Case {
    const char* link;
    bool resolved;
  };
  const Case cases[] = {
      {"../run/systemd/resolve/stub-resolv.conf", true},
      {"../run/systemd/resolve/resolv.conf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove(resolver());
    fs::create_symlink(c.link, resolver());
    auto d = dns();
    auto how = d.inspect("10.0.0.2");
    ASSERT_TRUE(how) << how.error();
    EXPECT_EQ(std::holds_alternative<ResolvedLinkDns>(*how), c.resolved);
    if (c.resolved) continue;
    // The uplink list is replaced by the tunnel's resolver, and comes back.
    ASSERT_TRUE(d.point(*how, "10.0.0.2"));
    EXPECT_EQ(read_text(resolver()), resolver_file_text("10.0.0.2"));
    d.restore(*how, "10.0.0.2");
    EXPECT_EQ(fs::read_symlink(resolver()), c.link);
  }
  // The stub case stops after inspect() and the uplink case goes through the file, so no command
  // may have run.
  EXPECT_TRUE(ran_.empty());
}

TEST_F(SystemDnsTest, ResolvedGetsTheAdapterLinkWithTheCatchAllDomainAndRevertsIt) {
  resolved_runs();
  write_text(dir_ / "run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n");
  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", resolver());
  auto d = dns();
  auto how = d.inspect("10.0.0.2");
  ASSERT_TRUE(how) << how.error();
  EXPECT_TRUE(std::holds_alternative<ResolvedLinkDns>(*how));
  ASSERT_TRUE(d.point(*how, "10.0.0.2"));
  d.restore(*how, "10.0.0.2");
  // The order matters: server, then domain, from point(), and a single revert from restore().
  // quil0 is the default link name, which dns() leaves alone.
  EXPECT_EQ(ran_, (std::vector<Argv>{{"resolvectl", "dns", "quil0", "10.0.0.2"},
                                     {"resolvectl", "domain", "quil0", "~."},
                                     {"resolvectl", "revert", "quil0"}}));
  // The resolver file itself is never touched on that path.
  EXPECT_TRUE(fs::is_symlink(resolver()));
}

TEST_F(SystemDnsTest, ResolvedThatRefusesIsAnError) {
  resolved_runs();
  // A plain file with the stub address also selects resolved; a link is not required.
  write_text(resolver(), "nameserver 127.0.0.53\n");
  auto d = dns(1);
  auto how = d.inspect("10.0.0.2");
  ASSERT_TRUE(how);
  auto r = d.point(*how, "10.0.0.2");
  ASSERT_FALSE(r);
  // The first of the two commands already fails, so the message names "dns" and not "domain".
  EXPECT_EQ(r.error(), "Command failed: resolvectl dns quil0 10.0.0.2 with status exit code: 1");
}

TEST_F(SystemDnsTest, ResolverFilePointedIntoTheTunnelAndBackAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::string original = "# local\nnameserver 192.168.1.1\nsearch lan\n";
  const Case cases[] = {
      {"file", [&](const fs::path& p) {
         write_text(p, original);
         // Differs from the 0644 that point() writes, so the check at the end shows that the mode
         // was restored and not just left over.
         fs::permissions(p, fs::perms(0640));
       }},
      {"symlink", [&](const fs::path& p) {
         write_text(p.parent_path() / "real.conf", original);
         fs::create_symlink("real.conf", p);
       }},
      {"missing", [](const fs::path&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case restored; removing a path that does not exist is no error here.
    fs::remove(resolver());
    c.make(resolver());
    auto d = dns();
    auto how = d.inspect("10.0.0.2");
    ASSERT_TRUE(how) << how.error();
    ASSERT_TRUE(std::holds_alternative<ResolverFileDns>(*how));
    ASSERT_TRUE(d.point(*how, "10.0.0.2"));
    // In the symlink case the link itself must have been replaced. Written through it, real.conf
    // would hold the tunnel's text and the original would be lost.
    EXPECT_FALSE(fs::is_symlink(resolver()));
    EXPECT_EQ(read_text(resolver()), resolver_file_text("10.0.0.2"));
    EXPECT_NE(read_text(resolver()).find("\nnameserver 10.0.0.2\n"), std::string::npos);
    // A second set-up (a restart) sees its own file and keeps the first copy.
    EXPECT_FALSE(d.inspect("10.0.0.2"));

    d.restore(*how, "10.0.0.2");
    if (std::string(c.name) == "missing") {
      // symlink_status does not follow links, so even a dangling link would count as existing and
      // fail the check.
      EXPECT_FALSE(fs::exists(fs::symlink_status(resolver())));
    } else if (std::string(c.name) == "symlink") {
      ASSERT_TRUE(fs::is_symlink(resolver()));
      EXPECT_EQ(fs::read_symlink(resolver()), "real.conf");
      EXPECT_EQ(read_text(resolver()), original);
    } else {
      EXPECT_EQ(read_text(resolver()), original);
      struct stat st {};
      ASSERT_EQ(::stat(resolver().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    // The temporary name must be gone after both replacements.
    EXPECT_FALSE(fs::exists(resolver().parent_path() / ".resolv.conf.quillvane"));
  }
  EXPECT_TRUE(ran_.empty());
}

TEST_F(SystemDnsTest, ResolverFileChangedWhileConnectedIsLeftAlone) {
  write_text(resolver(), "nameserver 192.168.1.1\n");
  auto d = dns();
  auto how = d.inspect("10.0.0.2");
  ASSERT_TRUE(how && d.point(*how, "10.0.0.2"));
  // Differs from both the saved and the tunnel's text, so either kind of overwrite would show.
  write_text(resolver(), "nameserver 172.16.0.1\n");  // a network manager took over
  d.restore(*how, "10.0.0.2");
  EXPECT_EQ(read_text(resolver()), "nameserver 172.16.0.1\n");
}

TEST_F(SystemDnsTest, ResolverFilesThatCannotBeKept) {
  // 0xff and 0xfe occur nowhere in valid UTF-8. The server line is ordinary, so it is the encoding
  // check that refuses the file.
  write_text(resolver(), "nameserver 192.168.1.1\n# \xff\xfe\n");
  EXPECT_FALSE(dns().inspect("10.0.0.2"));
  // One byte over the cap, 65537 in all, the smallest size that is refused.
  write_text(resolver(), std::string(kResolverFileMax + 1, '#'));
  EXPECT_FALSE(dns().inspect("10.0.0.2"));
  fs::remove(resolver());
  // A directory exists but is not a regular file, so look() fails before any read.
  fs::create_directory(resolver());
  EXPECT_FALSE(dns().inspect("10.0.0.2"));
}

}  // namespace
}  // namespace qv::route
