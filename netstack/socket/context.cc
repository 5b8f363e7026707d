/*
 * Turns endpoints and poll times into text: a listen endpoint without an address becomes "*:80",
 * and times are given in total microseconds.
 */
#include "netstack/socket/context.h"

#include <fmt/format.h>

namespace vastrel {

std::string IpEndpoint::to_string() const {
  return fmt::format("{}:{}", addr.to_string(), port);
}

std::string IpListenEndpoint::to_string() const {
  if (!addr) return fmt::format("*:{}", port);
  return IpEndpoint{*addr, port}.to_string();
}

std::string PollAt::to_string() const {
  switch (kind) {
    case Kind::Now: return "Now";
    case Kind::Time: return fmt::format("Time({})", time.total_micros());
    case Kind::Ingress: return "Ingress";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

}  // namespace vastrel
