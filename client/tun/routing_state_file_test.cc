/*
 * Checks that the record of routing changes survives encoding and decoding, that text of a
 * slightly different shape is refused, and that the file on disk is private to its user and no
 * longer read once it might not be. The text cases damage one fully filled record that is encoded
 * once. The disk cases share a fixture that gives them a folder of their own. The last test
 * compares process identities, with a forked child as an owner known to have ended.
 */
#include "client/tun/routing_state_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv::client::tun {
namespace {

namespace fs = std::filesystem;
using namespace qv::route;

// The refusal cases search the encoded text for these very values, so changing one here means
// changing its needle there.
RoutingStateRecord full_record() {
  RoutingStateRecord r;
  r.owner = ProcessIdentity{4242, 987654, "0d3c8f4e-5b7a-4c1e-9f2d-1a2b3c4d5e6f", 4026531840};
  r.undo = {Ipv4RouteDelete{"198.51.100.7", std::string("255.255.255.255"), std::string("192.0.2.1")},
            Ipv4RouteDelete{"0.0.0.0", std::string("128.0.0.0"), std::string("10.0.0.2")},
            Ipv6RouteDelete{"fc00::/7", 3}, Ipv6RouteDelete{"2001:db8:5::7/128", 3}};
  r.saved_ipv4_default = DefaultRoute{"192.0.2.1", "veth0", 100};
  r.saved_ipv6_default_routes = {{"fe80::1", 3, 1024}, {"2001:db8:1::1", 4, 1}};
  // 0644 octal is 420 decimal, which is the number the encoded text carries and the "mode" case
  // looks for.
  r.dns = ResolverFileDns{ResolverFileDns::Kind::File, "nameserver 192.0.2.53\nsearch lan\n", 0644};
  return r;
}

TEST(RoutingStateFile, EveryRecordComesBackAsWritten) {
  std::vector<RoutingStateRecord> records;
  records.push_back(full_record());
  // Only the owner is set: empty lists and unset optionals must come back as empty and unset.
  RoutingStateRecord bare;
  bare.owner = ProcessIdentity{1, 2, "b", 3};
  records.push_back(bare);
  RoutingStateRecord resolved = full_record();
  resolved.dns = ResolvedLinkDns{};
  // A default route may lack a metric and a device; an absent metric must not come back as 0.
  resolved.saved_ipv4_default->metric.reset();
  resolved.saved_ipv4_default->device.clear();
  records.push_back(resolved);
  for (auto dns : {ResolverFileDns{ResolverFileDns::Kind::Missing, "", 0644},
                   ResolverFileDns{ResolverFileDns::Kind::Symlink, "../run/NetworkManager/resolv.conf", 0777}}) {
    RoutingStateRecord r = full_record();
    r.dns = dns;
    records.push_back(r);
  }
  for (const auto& r : records) {
    const std::string text = encode_routing_state(r);
    auto back = decode_routing_state(text);
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    EXPECT_EQ(*back, r) << text;
  }
}

// Each case changes one thing in a good file; none may be taken.
TEST(RoutingStateFile, AnythingButTheExactShapeIsRefused) {
  const std::string good = encode_routing_state(full_record());
  // Replaces the first match only. The needles use the encoder's own spacing and line breaks, so a
  // change of layout shows up here as a needle not found.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  // Several values sit just past a limit: 4294967296 is 2^32, one more than 32 bits hold; /129
  // exceeds the 128 bits of an IPv6 address; 2048 is 04000 octal, above 0777.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"not JSON", "{\"version\": 1,"},
      {"trailing text", good + "x"},
      {"a list", "[]"},
      {"other version", with("\"version\": 1", "\"version\": 2")},
      {"key twice", with("\"version\": 1", "\"version\": 1,\n \"version\": 1")},
      {"unknown key", with("\"version\": 1", "\"version\": 1, \"run\": \"reboot\"")},
      {"missing owner", with("\"owner\"", "\"owner_\"")},
      {"pid as text", with("\"pid\": 4242", "\"pid\": \"4242\"")},
      {"negative pid", with("\"pid\": 4242", "\"pid\": -1")},
      {"address with zeros", with("\"198.51.100.7\"", "\"198.051.100.7\"")},
      {"address with a word", with("\"198.51.100.7\"", "\"198.51.100.7 dev lo\"")},
      {"host name", with("\"198.51.100.7\"", "\"example.com\"")},
      {"holes in a mask", with("\"255.255.255.255\"", "\"255.0.255.0\"")},
      {"gateway missing", with(",\n   \"via\": \"192.0.2.1\"\n  }", "\n  }")},
      {"prefix too long", with("\"fc00::/7\"", "\"fc00::/129\"")},
      {"prefix without length", with("\"fc00::/7\"", "\"fc00::\"")},
      {"prefix with an option", with("\"fc00::/7\"", "\"-6\"")},
      {"interface as text", with("\"interface\": 3", "\"interface\": \"3\"")},
      {"device with a blank", with("\"veth0\"", "\"veth0 table 7\"")},
      {"device as an option", with("\"veth0\"", "\"-batch\"")},
      {"device with a shell word", with("\"veth0\"", "\"$(reboot)\"")},
      {"metric too large", with("\"metric\": 100", "\"metric\": 4294967296")},
      {"metric as a fraction", with("\"metric\": 100", "\"metric\": 1.5")},
      {"next hop not IPv6", with("\"fe80::1\"", "\"192.0.2.1\"")},
      {"mode beyond 0777", with("\"mode\": 420", "\"mode\": 2048")},
      {"resolver of another kind", with("\"file\": \"file\"", "\"file\": \"copy\"")},
      {"resolved not true", [] {
         auto r = full_record();
         r.dns = ResolvedLinkDns{};
         std::string t = encode_routing_state(r);
         // 16 is the length of the text being replaced, quotes and blank included.
         return t.replace(t.find("\"resolved\": true"), 16, "\"resolved\": \"quil0\"");
       }()},
  };
  for (const auto& [name, text] : cases) {
    auto r = decode_routing_state(text);
    EXPECT_FALSE(r) << name << "\n" << text;
  }
  // One entry more than kRoutingStateUndoMax: the loop runs from 0 to 4096 inclusive, so 4097
  // times. At about 30 characters each the text stays near 123,000, well below
  // kRoutingStateFileMax, so the count is the limit it passes.
  std::string many = "{\"version\":1,\"owner\":{\"pid\":1,\"start\":2,\"boot\":\"b\",\"netns\":3},\"ipv6_defaults\":[],\"undo\":[";
  for (size_t i = 0; i <= kRoutingStateUndoMax; ++i) many += std::string(i ? "," : "") + R"({"ipv6":"::/1","interface":1})";
  many += "]}";
  EXPECT_FALSE(decode_routing_state(many));
}

class RoutingStateFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder. The
    // "state" folder below it is left for the write to make.
    dir_ = fs::path(::testing::TempDir()) / ("qv-rsf-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path() const { return (dir_ / "state" / "routing-state.json").string(); }
  fs::path dir_;
};

TEST_F(RoutingStateFileOnDisk, WrittenReadAndRemoved) {
  auto none = read_routing_state(path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(write_routing_state(path(), full_record()));
  EXPECT_EQ(fs::status(dir_ / "state").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
  auto back = read_routing_state(path());
  ASSERT_TRUE(back && *back) << (back ? "" : back.error());
  EXPECT_EQ(**back, full_record());
  ASSERT_TRUE(remove_routing_state(path()));
  EXPECT_FALSE(fs::exists(path()));
  // Removing a file that is already gone succeeds, so a removal can be repeated.
  EXPECT_TRUE(remove_routing_state(path()));
}

TEST_F(RoutingStateFileOnDisk, FilesAnotherUserCouldHaveWrittenAreNotRead) {
  ASSERT_TRUE(write_routing_state(path(), full_record()));
  fs::permissions(path(), fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(read_routing_state(path()));
  fs::permissions(path(), fs::perms::group_write, fs::perm_options::remove);
  // Readable again once the bit is cleared, which shows that the bit alone caused the refusal.
  ASSERT_TRUE(read_routing_state(path()));
  // A link may lead anywhere.
  fs::rename(path(), path() + ".real");
  // The link leads to the file accepted a moment ago, so what is refused is the link itself.
  fs::create_symlink("routing-state.json.real", path());
  EXPECT_FALSE(read_routing_state(path()));
  fs::remove(path());
  fs::create_directory(path());
  EXPECT_FALSE(read_routing_state(path()));
}

TEST(ProcessIdentity, TellsARunningOwnerFromAnEndedOne) {
  const ProcessIdentity self = current_process_identity();
  // Without these checks two empty identities would compare equal below and prove nothing.
  ASSERT_NE(self.start_ticks, 0u);
  ASSERT_FALSE(self.boot_id.empty());
  ASSERT_NE(self.netns, 0u);
  EXPECT_EQ(current_process_identity(), self);
  EXPECT_EQ(owner_status(self, self), OwnerStatus::Running);

  // The parent runs; a reaped child has ended; our pid with another start
  // time was an earlier process under the same number.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stdio buffers the child inherited from the test runner.
  if (child == 0) ::_exit(0);
  ProcessIdentity ended = self;
  ended.pid = static_cast<uint64_t>(child);
  // Until it is reaped, an ended child still holds its pid, so the wait must come before the
  // status check.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(owner_status(ended, self), OwnerStatus::Ended);
  ProcessIdentity reused = self;
  reused.start_ticks += 1;
  EXPECT_EQ(owner_status(reused, self), OwnerStatus::Ended);

  ProcessIdentity elsewhere = self;
  elsewhere.netns += 1;
  EXPECT_EQ(owner_status(elsewhere, self), OwnerStatus::OtherNamespace);
  // Built from the reused identity, which alone gives Ended, so OtherBoot shows that the boot is
  // compared first.
  ProcessIdentity earlier_boot = reused;
  earlier_boot.boot_id = "another";
  EXPECT_EQ(owner_status(earlier_boot, self), OwnerStatus::OtherBoot);
}

}  // namespace
}  // namespace qv::client::tun
