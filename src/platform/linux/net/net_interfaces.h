#ifndef TOVRELA_SRC_PLATFORM_LINUX_NET_NET_INTERFACES_H_
#define TOVRELA_SRC_PLATFORM_LINUX_NET_NET_INTERFACES_H_

#include <optional>
#include <string>
#include <vector>

namespace halvo::internal {

// One entry of the kernel's routing tables.
struct NetRoute {
  std::string interfaceName;
  bool isDefault = false;   // 0.0.0.0/0 or ::/0
  bool viaGateway = false;  // the route names a next hop
};

// Rows of /proc/net/route and /proc/net/ipv6_route; unreadable rows are skipped.
std::vector<NetRoute> parseIpv4Routes(const std::string& proc_net_route);
std::vector<NetRoute> parseIpv6Routes(const std::string& proc_net_ipv6_route);
// Both tables of this network namespace; empty optional when neither can be read.
std::optional<std::vector<NetRoute>> readRoutes();

struct NetInterface {
  std::string name;
  bool up = false;       // administratively up
  bool running = false;  // has a carrier
  bool loopback = false;
};

// The interfaces that have addresses, once each, in the kernel's order.
std::vector<NetInterface> listInterfaces();

enum class NetInterfaceKind { kWifi, kCellular, kEthernet, kOther };

// What link an interface is, from /sys/class/net: wireless, mobile broadband (wwan), Ethernet
// framing, or anything else.
NetInterfaceKind interfaceKind(const std::string& name);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_NET_NET_INTERFACES_H_
