#pragma once
// The blocklist: hosts-format names answered NXDOMAIN. Each engine set-up
// reads the cache file once; a missing or week-old file is fetched again in
// the background, for the next set-up to read.
//
//   auto names = load_blocklist_with_refresh(config.cache_path);  // engine set-up

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/rt/timings.h"
#include "client/net/dns/dns_answer.h"

namespace qv::client {

inline constexpr std::string_view kBlocklistFileName = "hosts_cache.txt";
inline constexpr std::chrono::seconds kBlocklistMaxAge{604'800};

struct BlocklistTimings {
  rt::Millis total{30'000};  // connection, request and the whole body
};

// The public hosts list the program fetches.
inline constexpr std::string_view kPublicBlocklistUrl = "https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts";

// Where the list comes from: the program sets the public list at start; an
// empty URL (the default, so that no test or lab reaches outside) fetches
// nothing. Tests point it at their own server and trust their own CA through
// `ca_bundle` (empty: the system's store).
struct BlocklistSource {
  std::string url{};
  std::string ca_bundle{};
  BlocklistTimings timings{};
};
void set_blocklist_source(BlocklistSource source);
BlocklistSource blocklist_source();

std::string blocklist_cache_file(const std::string& cache_path);

// The name a hosts line blocks: the second word, lower-cased. Nothing for an
// empty line, a comment or a line of one word.
std::optional<std::string> hosts_line_name(std::string_view line);

struct BlocklistLoad {
  Blocklist names;
  uint64_t counted = 0;   // every insert, duplicates too
  bool complete = false;  // read to the end without a fault
};
// Lines until the end or the first read fault (an I/O error or a line that
// is not UTF-8); what was read before a fault stays.
BlocklistLoad read_hosts_lines(std::istream& in);

// The cache file; logs "DNS: Loaded {} domains from blocklist." only when the
// whole file was read. A missing file gives an empty set without a log.
BlocklistLoad load_blocklist_cache(const std::string& file);

// Stale: no modification time, or one more than a week before `now` (a time
// in the future counts as age 0).
bool blocklist_stale_at(std::optional<std::chrono::system_clock::time_point> modified,
                        std::chrono::system_clock::time_point now);
std::optional<std::chrono::system_clock::time_point> file_modified_time(const std::string& file);
bool blocklist_is_stale(const std::string& file);

// Fetches the list and replaces the cache file; every outcome is logged.
// Blocking: runs on the blocking pool.
void download_blocklist(const std::string& file, const BlocklistSource& source);
asio::awaitable<void> blocklist_download_task(std::string file, BlocklistSource source);

// The engine set-up's step: the cache read, then a detached download when the
// file is missing or stale and a source is set.
std::shared_ptr<const Blocklist> load_blocklist_with_refresh(const std::string& cache_path);

// "404 Not Found".
std::string http_status_text(long status);

}  // namespace qv::client
