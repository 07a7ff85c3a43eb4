/*
 * Reads the host's routes and network interfaces afresh on each call, from /proc/net, getifaddrs
 * and /sys/class/net. readRoutes loads the two routing tables and joins what the parsers make of
 * them; the parsers take plain text, so they work without a live system. listInterfaces and
 * interfaceKind do not depend on the routes, and the interface name is what links the three kinds
 * of result.
 */
#include "platform/linux/net/net_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace halvo::internal {
namespace {

bool readText(const std::string& path, std::string* text) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  // Reads to the end of the stream instead of asking for a size, since files in /proc report a
  // size of 0.
  text->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Compares digits, so it fits the 8 of IPv4 and the 32 of IPv6; an empty field does not count as
// zero.
bool allZero(const std::string& hex) {
  return !hex.empty() && std::all_of(hex.begin(), hex.end(), [](char c) { return c == '0'; });
}

}  // namespace

std::vector<NetRoute> parseIpv4Routes(const std::string& proc_net_route) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ..., hex fields, one header line.
  std::vector<NetRoute> routes;
  std::istringstream lines(proc_net_route);
  std::string line;
  // Drops the header line, which the IPv6 table does not have.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags_text, refcnt, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags_text >> refcnt >> use >> metric >> mask)) continue;
    const unsigned long flags = std::strtoul(flags_text.c_str(), nullptr, 16);
    // Routes that are down or that refuse traffic are left out, as they lead nowhere even when
    // they cover all addresses.
    if ((flags & RTF_UP) == 0 || (flags & RTF_REJECT) != 0) continue;
    NetRoute route;
    route.interfaceName = name;
    // The mask matters too: destination 00000000 with mask 00000080 is a /1 route covering half
    // the address space, not a default route.
    route.isDefault = allZero(destination) && allZero(mask);
    route.viaGateway = (flags & RTF_GATEWAY) != 0 && !allZero(gateway);
    routes.push_back(std::move(route));
  }
  return routes;
}

std::vector<NetRoute> parseIpv6Routes(const std::string& proc_net_ipv6_route) {
  // destination prefix-length source prefix-length next-hop metric refcnt use flags iface
  std::vector<NetRoute> routes;
  std::istringstream lines(proc_net_ipv6_route);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, source_prefix, next_hop, metric, refcnt, use, flags_text, name;
    if (!(fields >> destination >> prefix >> source >> source_prefix >> next_hop >> metric >> refcnt >> use >>
          flags_text >> name)) {
      continue;
    }
    const unsigned long flags = std::strtoul(flags_text.c_str(), nullptr, 16);
    // Linux often lists an unreachable ::/0 on lo with flags such as 00200200. It lacks RTF_UP and
    // has RTF_REJECT, so it does not pass for a default route.
    if ((flags & RTF_UP) == 0 || (flags & RTF_REJECT) != 0) continue;
    NetRoute route;
    route.interfaceName = name;
    // The prefix length is hexadecimal: 40 means 64 bits, and only 00 makes a default route.
    route.isDefault = allZero(destination) && std::strtoul(prefix.c_str(), nullptr, 16) == 0;
    route.viaGateway = (flags & RTF_GATEWAY) != 0 && !allZero(next_hop);
    routes.push_back(std::move(route));
  }
  return routes;
}

std::optional<std::vector<NetRoute>> readRoutes() {
  std::string ipv4;
  std::string ipv6;
  const bool have_ipv4 = readText("/proc/net/route", &ipv4);
  const bool have_ipv6 = readText("/proc/net/ipv6_route", &ipv6);
  // One readable table is enough; the other's text stays empty and parses to no routes. An empty
  // list therefore means that no usable route was found, not that reading failed.
  if (!have_ipv4 && !have_ipv6) return std::nullopt;
  std::vector<NetRoute> routes = parseIpv4Routes(ipv4);
  std::vector<NetRoute> more = parseIpv6Routes(ipv6);
  routes.insert(routes.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return routes;
}

std::vector<NetInterface> listInterfaces() {
  std::vector<NetInterface> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::string name = entry->ifa_name;
    // getifaddrs returns an entry per address, so names repeat. The flags belong to the interface,
    // which makes the first entry sufficient.
    const bool seen = std::any_of(interfaces.begin(), interfaces.end(),
                                  [&](const NetInterface& known) { return known.name == name; });
    if (seen) continue;
    NetInterface item;
    item.name = name;
    item.up = (entry->ifa_flags & IFF_UP) != 0;
    item.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    interfaces.push_back(std::move(item));
  }
  freeifaddrs(list);
  return interfaces;
}

NetInterfaceKind interfaceKind(const std::string& name) {
  // The name becomes one path component below, and these values would lead to some other
  // directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return NetInterfaceKind::kOther;
  }
  const std::string base = "/sys/class/net/" + name;
  // Wi-Fi and mobile broadband devices can report Ethernet framing as well, so both are tested
  // before the type number.
  if (exists(base + "/wireless") || exists(base + "/phy80211")) return NetInterfaceKind::kWifi;
  std::string uevent;
  if (readText(base + "/uevent", &uevent) && uevent.find("DEVTYPE=wwan") != std::string::npos) {
    return NetInterfaceKind::kCellular;
  }
  std::string type;
  // Bridges and other virtual devices with Ethernet framing also end up as kEthernet, while
  // loopback has its own type number and falls through to kOther.
  if (readText(base + "/type", &type) && std::atoi(type.c_str()) == ARPHRD_ETHER) return NetInterfaceKind::kEthernet;
  return NetInterfaceKind::kOther;
}

}  // namespace halvo::internal
