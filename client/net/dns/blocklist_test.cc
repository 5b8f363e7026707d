// The blocklist cache: reading it, judging its age, and fetching a new copy
// from a scripted HTTPS server with a CA of the test's own.

#include "client/net/dns/blocklist.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/rt/rt.h"
#include "client/net/test_log.h"
#include "testing/https/https_server.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Five lines that yield one name: a comment, a blank line, the same host in two spellings (the
// second with a CRLF end) and a lone address. Loading it gives one entry and a count of 2.
constexpr std::string_view kPartFile =
    "# ad servers\n"
    "\n"
    "0.0.0.0 Ads.Example.COM\n"
    "0.0.0.0 ads.example.com\r\n"
    "127.0.0.1\n";

// Polls for the outcome of detached downloads, which offer nothing to wait on. The condition is
// tested before the deadline, so it runs at least once even with a limit of zero.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The stream is flushed and closed on return, so a set_age that follows is not undone by a late
// write.
void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Moves the access and modification times back by `age`. The time is split for timespec:
// 1'500'000'000 ns becomes 1 s and 500'000'000 ns. Call it after write_file, since writing sets
// the modification time anew.
void set_age(const std::string& path, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec both[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
}

// Gives each test a directory and an HTTPS server of its own. The fixture's name hides the set
// type of the same name, which is why the tests write client::Blocklist for the set.
class Blocklist : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/qv-blocklist-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    file_ = blocklist_cache_file(dir_);
    // Clears what was logged before, since the tests count exact numbers of messages.
    logs_.take();
  }
  void TearDown() override {
    // The error_code overload does not throw on a failed removal, so the clean-up cannot fail a
    // test that passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Everything in the cache directory besides the cache file.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != kBlocklistFileName) out.push_back(e.path().filename());
    return out;
  }
  // A source that trusts the test server's certificate through its CA file. The 2 s limit makes a
  // hanging transfer fail well within the 15 s that `eventually` waits.
  BlocklistSource source(const std::string& path = "/hosts") const {
    BlocklistSource s;
    s.url = server_.url(path);
    s.ca_bundle = server_.ca_file();
    s.timings.total = 2s;
    return s;
  }

  testing::LogCapture& logs_ = testing::LogCapture::get();
  qv::testing::ScriptedHttpsServer server_;
  std::string dir_, file_;
};

// Only a '#' at the start of the line, after blanks, makes a comment; one after the name is just a
// further word and is ignored. "localhost" gets no special treatment.
TEST(HostsLines, TheSecondWordLowerCasedOfEveryLineThatHasOne) {
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases{
      {"0.0.0.0 Ads.Example.COM", "ads.example.com"},
      {"\t 127.0.0.1\ttracker.test  \r", "tracker.test"},
      {"0.0.0.0 ads.example 1.2.3.4", "ads.example"},
      {"0.0.0.0 ads.example # comment", "ads.example"},
      {"127.0.0.1 localhost", "localhost"},
      {"127.0.0.1", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"# 0.0.0.0 commented.example", std::nullopt},
      {"  #0.0.0.0 commented.example", std::nullopt},
  };
  for (const auto& [line, name] : cases) EXPECT_EQ(hosts_line_name(line), name) << "'" << line << "'";
}

TEST_F(Blocklist, CommentsBlankLinesAndALoneAddressAreSkippedAndEveryInsertCounted) {
  write_file(file_, kPartFile);
  const BlocklistLoad r = load_blocklist_cache(file_);
  // The extra parentheses keep the macro from splitting its arguments at commas inside the braces.
  EXPECT_EQ(r.names, (client::Blocklist{"ads.example.com"}));
  EXPECT_EQ(r.counted, 2u);
  EXPECT_EQ(logs_.count("DNS: Loaded 2 domains from blocklist."), 1u);
}

TEST_F(Blocklist, AReadFaultKeepsTheNamesBeforeItAndLogsNothing) {
  // The byte 0xff cannot occur in UTF-8, so reading stops at the second line and the valid third
  // one is never reached.
  write_file(file_, "0.0.0.0 first.example\n0.0.0.0 bad\xff.example\n0.0.0.0 after.example\n");
  const BlocklistLoad r = load_blocklist_cache(file_);
  EXPECT_EQ(r.names, (client::Blocklist{"first.example"}));
  EXPECT_FALSE(r.complete);

  // No file, and a cache "file" that cannot be read (a directory).
  EXPECT_TRUE(load_blocklist_cache(dir_ + "/missing.txt").names.empty());
  fs::remove(file_);
  // Whether opening the directory or reading from it fails, the result is an empty set and no
  // message.
  fs::create_directory(file_);
  EXPECT_TRUE(load_blocklist_cache(file_).names.empty());
  // Covers all three loads above: the bad line, the missing file and the directory.
  EXPECT_EQ(logs_.count("DNS: Loaded"), 0u);
}

// One fixed `now` goes into both the cases and the call, so the limit can be tested exactly: a
// week to the tick is fresh, 1 µs more is stale.
TEST(BlocklistAge, StaleOnlyWithoutATimeOrMoreThanAWeekOld) {
  const auto now = std::chrono::system_clock::now();
  const std::vector<std::pair<std::optional<std::chrono::system_clock::time_point>, bool>> cases{
      {std::nullopt, true},
      {now - 6 * 24h, false},
      {now - 8 * 24h, true},
      {now - kBlocklistMaxAge, false},
      {now - kBlocklistMaxAge - 1us, true},
      {now + 30 * 24h, false},  // from the future: age 0
  };
  for (const auto& [modified, stale] : cases)
    EXPECT_EQ(blocklist_stale_at(modified, now), stale)
        << (modified ? std::chrono::duration_cast<std::chrono::seconds>(now - *modified).count() : -1);
}

TEST_F(Blocklist, TheFileAgeDecidesTheRefresh) {
  server_.answer({.body = "0.0.0.0 fresh.example\n"});
  // The source is state of the whole process, so one set by an earlier test would still be in
  // force here.
  set_blocklist_source({});  // the program's source is not set: nothing is fetched
  EXPECT_TRUE(blocklist_is_stale(file_)) << "no file";
  EXPECT_TRUE(load_blocklist_with_refresh(dir_)->empty());
  set_blocklist_source(source());

  write_file(file_, kPartFile);
  set_age(file_, 6 * 24h);
  EXPECT_FALSE(blocklist_is_stale(file_));
  // Six days is under the limit, so this load must start no download; the request list further
  // down proves it.
  EXPECT_EQ(*load_blocklist_with_refresh(dir_), (client::Blocklist{"ads.example.com"}));

  set_age(file_, 8 * 24h);
  EXPECT_TRUE(blocklist_is_stale(file_));
  EXPECT_EQ(*load_blocklist_with_refresh(dir_), (client::Blocklist{"ads.example.com"}))
      << "the running engine keeps what it read";
  // Waiting also keeps the detached download from running on after the server and the directory
  // are gone.
  ASSERT_TRUE(eventually([&] { return logs_.count("DNS: Blocklist downloaded successfully.") == 1; }));
  // The list holds every request so far, so a single entry shows that the loads without a source
  // and with the six-day file fetched nothing.
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"GET /hosts HTTP/1.1"}) << "only the stale file was fetched";
  EXPECT_EQ(logs_.count("DNS: Starting background download"), 1u);
  // The file renamed into place was just written, so its new modification time makes the cache
  // fresh again.
  EXPECT_FALSE(blocklist_is_stale(file_));
}

TEST_F(Blocklist, AFirstRunWithoutAFileFetchesItAndTheNextSetUpLoadsIt) {
  const std::string body = "# list\n0.0.0.0 one.example\n0.0.0.0 Two.Example\n";
  server_.answer({.body = body});
  set_blocklist_source(source());
  // The set-up does not wait for the download: with no file it returns an empty set at once.
  EXPECT_TRUE(load_blocklist_with_refresh(dir_)->empty());
  ASSERT_TRUE(eventually([&] { return logs_.count("DNS: Blocklist downloaded successfully.") == 1; }));
  EXPECT_EQ(logs_.count("DNS: Starting background download to " + file_), 1u);
  // The body is stored as received, comment and capitals included; names are lower-cased only when
  // the file is read, as the last check shows.
  EXPECT_EQ(read_file(file_), body) << "written byte for byte";
  EXPECT_TRUE(strays().empty());
  EXPECT_EQ(*load_blocklist_with_refresh(dir_), (client::Blocklist{"one.example", "two.example"}));
}

// Calls download_blocklist directly, so each case is over when the call returns and no polling is
// needed.
TEST_F(Blocklist, AFailedDownloadLeavesTheOldFileAsItWas) {
  const std::string old = std::string(kPartFile);
  const std::string long_body(64 * 1024, 'x');
  struct Case {
    const char* what;
    qv::testing::HttpsAnswer answer;
    std::string log;
    // Only the stall is about time; the others get the product's limit, so
    // that a slow TLS handshake (a sanitizer on a loaded machine) cannot
    // turn their answer into a time-out.
    std::chrono::milliseconds total = BlocklistTimings{}.total;
  };
  // Each case fails at a different point. The 404 has a body, which on_body refuses; the 500 has
  // none, so only the status check can catch it. The stall of 5 s runs into the 400 ms limit. The
  // cut sends 1000 of 65536 bytes under a good status, so only curl's result gives it away.
  const std::vector<Case> cases{
      {"404", {.status = 404, .reason = "Not Found", .body = "gone"}, "DNS: Download failed with status 404 Not Found"},
      {"500", {.status = 500, .reason = "Internal Server Error"}, "DNS: Download failed with status 500 Internal Server Error"},
      {"stall", {.body = "0.0.0.0 late.example\n", .stall = 5s}, "DNS: Background update failed: Timeout was reached", 400ms},
      {"cut", {.body = long_body, .cut_after = 1000}, "DNS: Background update failed: "},
  };
  for (const auto& c : cases) {
    BlocklistSource s = source();
    s.timings.total = c.total;
    // Written again for each case, so that damage done by one could not show up as a failure of
    // the next.
    write_file(file_, old);
    logs_.take();
    server_.answer(c.answer);
    download_blocklist(file_, s);
    EXPECT_EQ(logs_.count(c.log), 1u) << c.what;
    EXPECT_EQ(logs_.count("downloaded successfully"), 0u) << c.what;
    EXPECT_EQ(read_file(file_), old) << c.what;
    EXPECT_TRUE(strays().empty()) << c.what;
  }
}

TEST_F(Blocklist, AnUntrustedServerAndAFailedWriteAreUpdateFailures) {
  server_.answer({.body = "0.0.0.0 x.example\n"});
  BlocklistSource untrusted = source();
  // Holds no certificates, so the transfer fails before any HTTP status arrives and the error
  // comes from curl's result.
  untrusted.ca_bundle = "/dev/null";
  download_blocklist(file_, untrusted);
  EXPECT_EQ(logs_.count("DNS: Background update failed: "), 1u);
  EXPECT_FALSE(fs::exists(file_));

  // The cache file's place is taken by a directory: the rename fails and the
  // body written beside it goes again.
  fs::create_directory(file_);
  logs_.take();
  download_blocklist(file_, source());
  // The body arrived whole here, so the failure comes from the last step of replace_file, which
  // has to remove its temporary file.
  EXPECT_EQ(logs_.count("DNS: Background update failed: cannot replace " + file_), 1u);
  EXPECT_TRUE(strays().empty());
}

TEST_F(Blocklist, AWriteThatRunsOutOfRoomLeavesTheOldFileWhole) {
  const std::string old = std::string(kPartFile);
  write_file(file_, old);
  server_.answer({.body = std::string(256 * 1024, 'x')});
  // A file size limit stands in for a full disk: writes past it fail.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered: a process may raise that back up to its hard limit without
  // privileges.
  rlimit small = saved;
  // 16 KiB against a body of 256 KiB, so the write is sure to fail part of the way. The limit
  // holds for the whole process, hence the old file is written before it and the limit is restored
  // before the checks.
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  download_blocklist(file_, source());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // "cannot write" and not "cannot create": an empty file is within the limit, so the temporary
  // file did exist, and the last check shows that it was removed.
  EXPECT_EQ(logs_.count("DNS: Background update failed: cannot write "), 1u);
  EXPECT_EQ(read_file(file_), old);
  EXPECT_TRUE(strays().empty());
}

}  // namespace
}  // namespace qv::client
