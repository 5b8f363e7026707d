/*
 * Saves a routing record as JSON, reads it back under strict checks, and tells whether the process
 * named in it still runs. Writing encodes the record and swaps it in through a temporary file;
 * reading checks the opened file first, then decodes it, and returns a record only when every
 * value has passed. The encoder and decoder must agree on the exact set of keys, since an unknown,
 * missing or repeated key makes the whole file unreadable. The functions keep no state between
 * calls, so the order of saving, changing routes and removing is up to the caller.
 */
#include "client/tun/routing_state_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv::client::tun {
namespace {

using nlohmann::json;
using namespace qv::route;

#ifndef SO_NETNS_COOKIE
// Older system headers lack this name. A kernel that does not know the option makes getsockopt
// fail, and netns_cookie then takes its other path.
#define SO_NETNS_COOKIE 71
#endif

// The decoder accepts this version alone, and its error text spells the number out, so the two
// change together.
constexpr int kVersion = 1;

// The error number is passed in because a later call, such as close or unlink, may overwrite errno
// before the text is made.
std::string errno_text(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

// Reads to the end of the stream instead of asking for the size, since files under /proc report a
// size of 0. No value means the file could not be opened; an empty file gives an empty text.
std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// Field 22 of /proc/PID/stat, counted after the command's closing parenthesis.
std::optional<uint64_t> start_ticks_of(const std::string& pid) {
  auto stat = read_small_file(("/proc/" + pid + "/stat").c_str());
  if (!stat) return std::nullopt;
  // The command name may itself hold spaces and parentheses, as in "42 (a) b) S 1", so only the
  // last parenthesis ends it.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::string field;
  // Fields 1 and 2 lie before the parenthesis, so the first word read here is field 3, and the
  // loop leaves field 22 in the variable.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(field.c_str(), &end, 10);
  // The whole field must be a number: an overflow, no digits at all or trailing characters give no
  // value rather than a wrong one.
  if (errno != 0 || end == field.c_str() || *end != '\0') return std::nullopt;
  return v;
}

// Identifies the network namespace of this process. The kernel's cookie is preferred because it is
// not handed out again during a boot, while the inode number used as the fallback can return once
// a namespace is gone. The result is 0 when neither can be had.
uint64_t netns_cookie() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    const bool ok = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) == 0 && len == sizeof cookie;
    ::close(fd);
    if (ok) return cookie;
  }
  struct stat st {};
  if (::stat("/proc/self/ns/net", &st) == 0) return st.st_ino;
  return 0;
}

// Reading: one checker per kind of value, each failing with the key's name.
class Reader {
 public:
  // Holds the first failure only. It stays empty until a check fails, so it has a meaning only
  // after one did.
  std::string error;

  // Returns false so that a check can report and return in one statement. Later failures do not
  // replace the first, which lets a caller read several values and test them together.
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  // Exactly the keys named (optional ones may be absent).
  bool keys(const json& o, std::string_view where, std::initializer_list<std::string_view> required,
            std::initializer_list<std::string_view> optional = {}) {
    if (!o.is_object()) return fail(fmt::format("{}: not an object", where));
    for (auto it = o.begin(); it != o.end(); ++it) {
      bool known = false;
      for (auto k : required) known = known || it.key() == k;
      for (auto k : optional) known = known || it.key() == k;
      if (!known) return fail(fmt::format("{}: unknown key {}", where, it.key()));
    }
    for (auto k : required) {
      if (!o.contains(std::string(k))) return fail(fmt::format("{}: missing {}", where, k));
    }
    return true;
  }

  // The key must exist, because at() throws otherwise; keys() has to accept the object first.
  // Negative numbers and fractions are refused, and the limit makes the callers' casts to 32 bits
  // lossless.
  std::optional<uint64_t> u64(const json& o, const char* key, uint64_t max = UINT64_MAX) {
    const json& v = o.at(key);
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
      fail(fmt::format("{}: not a number up to {}", key, max));
      return std::nullopt;
    }
    return v.get<uint64_t>();
  }

  // The limit counts bytes, not characters. A NUL is refused because the address checks pass
  // c_str() on, which would end there and leave the rest unchecked.
  std::optional<std::string> text(const json& o, const char* key, size_t max) {
    const json& v = o.at(key);
    if (!v.is_string() || v.get_ref<const std::string&>().size() > max ||
        v.get_ref<const std::string&>().find('\0') != std::string::npos) {
      fail(fmt::format("{}: not a text of up to {} bytes", key, max));
      return std::nullopt;
    }
    return v.get<std::string>();
  }

  // Dotted IPv4 in its one canonical spelling.
  std::optional<std::string> ipv4(const json& o, const char* key) {
    auto t = text(o, key, 15);
    if (!t) return std::nullopt;
    in_addr a{};
    char back[INET_ADDRSTRLEN] = {};
    // The address is parsed and written back, and must come out as the same text. One address
    // therefore has one spelling, and texts can be compared directly.
    if (inet_pton(AF_INET, t->c_str(), &a) != 1 || !inet_ntop(AF_INET, &a, back, sizeof back) || *t != back) {
      fail(fmt::format("{}: not an IPv4 address", key));
      return std::nullopt;
    }
    return t;
  }

  std::optional<std::string> netmask(const json& o, const char* key) {
    auto t = ipv4(o, key);
    if (!t) return std::nullopt;
    in_addr a{};
    // The result needs no check, as ipv4() has just parsed the same text.
    inet_pton(AF_INET, t->c_str(), &a);
    // Contiguous: the inverted mask plus one is a power of two.
    const uint32_t inv = ~ntohl(a.s_addr);
    if ((inv & (inv + 1)) != 0) {
      fail(fmt::format("{}: not a netmask", key));
      return std::nullopt;
    }
    return t;
  }

  // Unlike ipv4(), this accepts any spelling inet_pton parses and returns the text as given, so
  // two equal addresses may differ as texts.
  std::optional<std::string> ipv6(const json& o, const char* key) {
    auto t = text(o, key, 45);
    if (!t) return std::nullopt;
    in6_addr a{};
    if (inet_pton(AF_INET6, t->c_str(), &a) != 1) {
      fail(fmt::format("{}: not an IPv6 address", key));
      return std::nullopt;
    }
    return t;
  }

  std::optional<std::string> ipv6_prefix(const json& o, const char* key) {
    // Room for a 45-byte address plus "/128".
    auto t = text(o, key, 49);
    if (!t) return std::nullopt;
    const size_t slash = t->find('/');
    in6_addr a{};
    const std::string len = slash == std::string::npos ? std::string() : t->substr(slash + 1);
    // The order matters: stoi runs only on one to three digits, so it can neither throw nor
    // overflow. "64" and "0" pass, "064" fails for its leading zero and "129" for its range.
    const bool len_ok = !len.empty() && len.size() <= 3 && len.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoi(len) <= 128 && (len.size() == 1 || len[0] != '0');
    if (slash == std::string::npos || !len_ok || inet_pton(AF_INET6, t->substr(0, slash).c_str(), &a) != 1) {
      fail(fmt::format("{}: not an IPv6 prefix", key));
      return std::nullopt;
    }
    return t;
  }

  // An interface name (or, from the Windows tools, its address): never blank,
  // never an option.
  std::optional<std::string> device(const json& o, const char* key) {
    auto t = text(o, key, 64);
    if (!t) return std::nullopt;
    for (char c : *t) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == ':' || c == '@' || c == '-';
      if (!ok) {
        fail(fmt::format("{}: not an interface name", key));
        return std::nullopt;
      }
    }
    // The emptiness test comes first because front() on an empty string is undefined. Linux itself
    // refuses "." and ".." as interface names.
    if (!t->empty() && (t->front() == '-' || *t == "." || *t == "..")) {
      fail(fmt::format("{}: not an interface name", key));
      return std::nullopt;
    }
    return t;
  }
};

// Duplicate keys are refused: the last one would silently win otherwise.
std::expected<json, std::string> parse_strict(std::string_view text) {
  // One set of keys for each object still open, innermost last. The same key in two sibling
  // objects, such as "via" in two undo entries, is therefore no duplicate.
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  // The callback only watches: it returns true throughout, so no value is dropped from the result.
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  // The false turns exceptions off, so broken input comes back as a discarded value, tested next.
  json j = json::parse(text, cb, false);
  if (j.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (duplicate) return std::unexpected(std::string("a key given twice"));
  return j;
}

// The first key, "ipv4" or "ipv6", is what the decoder tells the two kinds by. std::get throws for
// any other kind of step, so an undo list may hold only these two deletions.
json encode_step(const RouteStep& step) {
  if (const auto* d4 = std::get_if<Ipv4RouteDelete>(&step)) {
    return json{{"ipv4", d4->network}, {"mask", d4->mask.value_or("")}, {"via", d4->gateway.value_or("")}};
  }
  const auto& d6 = std::get<Ipv6RouteDelete>(step);
  return json{{"ipv6", d6.prefix}, {"interface", d6.interface_index}};
}

}  // namespace

// A part that cannot be read stays 0 or empty instead of failing the call. The boot id loses its
// trailing newline, so that it compares equal to one read back from the file.
ProcessIdentity current_process_identity() {
  ProcessIdentity id;
  id.pid = static_cast<uint64_t>(::getpid());
  id.start_ticks = start_ticks_of("self").value_or(0);
  if (auto boot = read_small_file("/proc/sys/kernel/random/boot_id")) {
    while (!boot->empty() && (boot->back() == '\n' || boot->back() == ' ')) boot->pop_back();
    id.boot_id = std::move(*boot);
  }
  id.netns = netns_cookie();
  return id;
}

// The boot is compared first, because process numbers, start times and namespace ids mean nothing
// across a reboot. A process number alone proves little, since it can be reused: if the record
// says pid 500 started at tick 1000 and pid 500 now shows 2000, the owner has ended. A start time
// that cannot be read also counts as ended.
OwnerStatus owner_status(const ProcessIdentity& owner, const ProcessIdentity& self) {
  if (owner.boot_id != self.boot_id) return OwnerStatus::OtherBoot;
  if (owner.netns != self.netns) return OwnerStatus::OtherNamespace;
  if (owner.pid == self.pid) return owner.start_ticks == self.start_ticks ? OwnerStatus::Running : OwnerStatus::Ended;
  auto start = start_ticks_of(std::to_string(owner.pid));
  return start && *start == owner.start_ticks ? OwnerStatus::Running : OwnerStatus::Ended;
}

// The lists "undo" and "ipv6_defaults" are written even when empty, because the decoder requires
// them. "ipv4_default" and "dns" are left out when there is nothing to save, and their absence is
// how that is read back.
std::string encode_routing_state(const RoutingStateRecord& r) {
  json j = {{"version", kVersion},
            {"owner", {{"pid", r.owner.pid}, {"start", r.owner.start_ticks}, {"boot", r.owner.boot_id}, {"netns", r.owner.netns}}}};
  json undo = json::array();
  for (const RouteStep& s : r.undo) undo.push_back(encode_step(s));
  j["undo"] = std::move(undo);
  if (r.saved_ipv4_default) {
    json d = {{"via", r.saved_ipv4_default->gateway}, {"device", r.saved_ipv4_default->device}};
    // An unknown metric is left out, not written as 0, so the two stay distinct.
    if (r.saved_ipv4_default->metric) d["metric"] = *r.saved_ipv4_default->metric;
    j["ipv4_default"] = std::move(d);
  }
  json v6 = json::array();
  for (const auto& d : r.saved_ipv6_default_routes) {
    v6.push_back({{"via", d.next_hop}, {"interface", d.interface_index}, {"metric", d.metric}});
  }
  j["ipv6_defaults"] = std::move(v6);
  if (r.dns) {
    if (std::holds_alternative<ResolvedLinkDns>(*r.dns)) {
      j["dns"] = {{"resolved", true}};
    } else {
      const auto& f = std::get<ResolverFileDns>(*r.dns);
      // Each kind has its own exact set of members, and the decoder counts them. A member added
      // here must be added there too.
      switch (f.kind) {
        case ResolverFileDns::Kind::Missing:
          j["dns"] = {{"file", "missing"}};
          break;
        case ResolverFileDns::Kind::Symlink:
          j["dns"] = {{"file", "symlink"}, {"previous", f.previous}};
          break;
        case ResolverFileDns::Kind::File:
          j["dns"] = {{"file", "file"}, {"previous", f.previous}, {"mode", f.mode}};
          break;
      }
    }
  }
  // Never throws: the resolver text was checked when it was taken.
  return j.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Turns untrusted text into a record, or into an error naming the first value that failed. Nothing
// partial is returned: one bad entry refuses the whole file. Steps are rebuilt from checked
// addresses and numbers, so no command text can come in from the file.
std::expected<RoutingStateRecord, std::string> decode_routing_state(std::string_view text) {
  if (text.size() > kRoutingStateFileMax) return std::unexpected(std::string("the file is too large"));
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  Reader rd;
  RoutingStateRecord r;
  // Use this only after a check of the reader has failed; before that the error text is empty.
  auto bad = [&] { return std::unexpected(rd.error); };

  // This must come before the lookups below, since operator[] on a constant object is undefined
  // for a missing key.
  if (!rd.keys(j, "state", {"version", "owner", "undo", "ipv6_defaults"}, {"ipv4_default", "dns"})) return bad();
  if (!j["version"].is_number_unsigned() || j["version"].get<uint64_t>() != kVersion) {
    return std::unexpected(std::string("version: not 1"));
  }

  const json& o = j["owner"];
  if (!rd.keys(o, "owner", {"pid", "start", "boot", "netns"})) return bad();
  // Process ids are signed 32-bit numbers on Linux, so a larger value cannot name one.
  auto pid = rd.u64(o, "pid", INT32_MAX);
  auto start = rd.u64(o, "start");
  auto boot = rd.text(o, "boot", 64);
  auto netns = rd.u64(o, "netns");
  if (!pid || !start || !boot || !netns) return bad();
  r.owner = ProcessIdentity{*pid, *start, *boot, *netns};

  const json& undo = j["undo"];
  if (!undo.is_array() || undo.size() > kRoutingStateUndoMax) {
    return std::unexpected(fmt::format("undo: not a list of up to {} entries", kRoutingStateUndoMax));
  }
  for (const json& u : undo) {
    // An entry that is not an object goes to the other branch, where keys() refuses it.
    if (u.is_object() && u.contains("ipv4")) {
      if (!rd.keys(u, "undo", {"ipv4", "mask", "via"})) return bad();
      auto net = rd.ipv4(u, "ipv4");
      auto mask = rd.netmask(u, "mask");
      auto via = rd.ipv4(u, "via");
      if (!net || !mask || !via) return bad();
      r.undo.push_back(Ipv4RouteDelete{*net, *mask, *via});
    } else {
      if (!rd.keys(u, "undo", {"ipv6", "interface"})) return bad();
      auto prefix = rd.ipv6_prefix(u, "ipv6");
      auto idx = rd.u64(u, "interface", UINT32_MAX);
      if (!prefix || !idx) return bad();
      r.undo.push_back(Ipv6RouteDelete{*prefix, static_cast<uint32_t>(*idx)});
    }
  }

  if (j.contains("ipv4_default")) {
    const json& d = j["ipv4_default"];
    if (!rd.keys(d, "ipv4_default", {"via", "device"}, {"metric"})) return bad();
    auto via = rd.ipv4(d, "via");
    auto dev = rd.device(d, "device");
    if (!via || !dev) return bad();
    std::optional<uint32_t> metric;
    if (d.contains("metric")) {
      auto m = rd.u64(d, "metric", UINT32_MAX);
      if (!m) return bad();
      metric = static_cast<uint32_t>(*m);
    }
    r.saved_ipv4_default = DefaultRoute{*via, *dev, metric};
  }

  const json& v6 = j["ipv6_defaults"];
  if (!v6.is_array() || v6.size() > 256) return std::unexpected(std::string("ipv6_defaults: not a list of up to 256 entries"));
  for (const json& d : v6) {
    if (!rd.keys(d, "ipv6_defaults", {"via", "interface", "metric"})) return bad();
    auto via = rd.ipv6(d, "via");
    auto idx = rd.u64(d, "interface", UINT32_MAX);
    auto metric = rd.u64(d, "metric", UINT32_MAX);
    if (!via || !idx || !metric) return bad();
    r.saved_ipv6_default_routes.push_back(Ipv6DefaultRoute{*via, static_cast<uint32_t>(*idx), static_cast<uint32_t>(*metric)});
  }

  if (j.contains("dns")) {
    const json& d = j["dns"];
    if (d.is_object() && d.contains("resolved")) {
      if (!rd.keys(d, "dns", {"resolved"})) return bad();
      // The member is only a marker, so false or any other value is an error rather than "not
      // resolved".
      if (d["resolved"] != true) return std::unexpected(std::string("resolved: not true"));
      r.dns = ResolvedLinkDns{};
    } else {
      // The keys are loosely checked here; the size tests below fix the exact set for each kind. A
      // "file" record without "mode", for example, has two members and matches no branch.
      if (!rd.keys(d, "dns", {"file"}, {"previous", "mode"})) return bad();
      auto kind = rd.text(d, "file", 16);
      if (!kind) return bad();
      ResolverFileDns f;
      if (*kind == "missing" && d.size() == 1) {
        f.kind = ResolverFileDns::Kind::Missing;
      } else if (*kind == "symlink" && d.size() == 2 && d.contains("previous")) {
        auto target = rd.text(d, "previous", 4095);
        if (!target) return bad();
        if (target->empty() || target->find('\n') != std::string::npos) return std::unexpected(std::string("previous: not a link target"));
        f.kind = ResolverFileDns::Kind::Symlink;
        f.previous = std::move(*target);
        // The file holds no mode for a link; 0777 is what Linux shows for a symbolic link.
        f.mode = 0777;
      } else if (*kind == "file" && d.size() == 3 && d.contains("previous") && d.contains("mode")) {
        auto previous = rd.text(d, "previous", kResolverFileMax);
        // Permission bits only. JSON holds the mode in decimal, so 0644 stands as 420, while 04755
        // is 2541, above the limit of 511, and is refused.
        auto mode = rd.u64(d, "mode", 0777);
        if (!previous || !mode) return bad();
        f.kind = ResolverFileDns::Kind::File;
        f.previous = std::move(*previous);
        f.mode = static_cast<uint32_t>(*mode);
      } else {
        return std::unexpected(std::string("dns: not a resolver file record"));
      }
      r.dns = std::move(f);
    }
  }
  return r;
}

// Replaces the file in one step: a reader sees the old record or the new one, never half of one.
// The text is written to a temporary file, synced, then renamed over the path. If anything fails
// before the rename, the old record stays in place and the error is returned.
std::expected<void, std::string> write_routing_state(const std::string& path, const RoutingStateRecord& record) {
  const std::filesystem::path p(path);
  std::error_code ec;
  // Only a folder created here gets owner-only permissions; one that already exists keeps its own.
  if (p.has_parent_path() && !std::filesystem::exists(p.parent_path(), ec)) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", p.parent_path().string(), ec.message()));
    std::filesystem::permissions(p.parent_path(), std::filesystem::perms::owner_all, ec);
  }
  // The temporary file lies in the same folder because rename cannot cross file systems. One left
  // by an interrupted write is unlinked first, or O_EXCL would make the open below fail.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text("cannot create", tmp, errno));
  const std::string text = encode_routing_state(record);
  size_t done = 0;
  int err = 0;
  // A write may take only part of the text, so the loop goes on from the count done so far. An
  // interrupted call changes neither the count nor the error and is simply repeated.
  while (done < text.size() && err == 0) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // Synced before the rename; otherwise a power loss could keep the new name but lose the
  // contents.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text("cannot write", path, err));
  }
  // The rename itself must outlive a power loss too.
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  // A failure here is not reported, as the new file already stands under its name.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Gives three outcomes the caller must tell apart: an empty optional when there is no file, an
// error when something is there but cannot be accepted, and otherwise the record.
std::expected<std::optional<RoutingStateRecord>, std::string> read_routing_state(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at the path an error, and O_NONBLOCK keeps the open from
  // hanging on a pipe without a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<RoutingStateRecord>{};
    return std::unexpected(errno_text("cannot open", path, errno));
  }
  struct stat st {};
  std::string text;
  std::string error;
  // The checks look at the open descriptor, not the path, so they apply to the very file that is
  // read below.
  if (::fstat(fd, &st) != 0) {
    error = errno_text("cannot look at", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    // The file must belong to the effective user and be writable by the owner alone: mode 0644
    // passes, 0664 does not.
    error = fmt::format("{} is not a regular file", path);
  } else if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    error = fmt::format("{} may have been written by someone else (owner {}, mode {:o})", path, st.st_uid,
                        st.st_mode & 07777);
  } else if (static_cast<uint64_t>(st.st_size) > kRoutingStateFileMax) {
    error = fmt::format("{} is too large", path);
  } else {
    char buf[8192];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno_text("cannot read", path, errno);
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // The size is checked again while reading, because the file may have grown since fstat.
      if (text.size() > kRoutingStateFileMax) {
        error = fmt::format("{} is too large", path);
        break;
      }
    }
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(std::move(error));
  auto record = decode_routing_state(text);
  if (!record) return std::unexpected(fmt::format("{}: {}", path, record.error()));
  return std::optional<RoutingStateRecord>(std::move(*record));
}

// A file that is already gone counts as removed, so the call can be repeated.
std::expected<void, std::string> remove_routing_state(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text("cannot remove", path, errno));
  return {};
}

// Only absolute paths are taken from the environment; an unset, empty or relative value falls
// through to the next choice. With HOME=/root and no XDG_STATE_HOME the result is
// /root/.local/state/quillvane. The folder is not created here.
std::string default_routing_state_dir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/quillvane";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/quillvane";
  return "/var/lib/quillvane";
}

}  // namespace qv::client::tun
