#include "address.hpp"

#include "fd.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <ifaddrs.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>

#include <charconv>
#include <cstddef>
#include <cstring>

namespace {

// The family and address bytes of a peer, IPv4-mapped IPv6 turned into IPv4.
struct Host {
    int family;
    std::array<unsigned char, 16> bytes{};
    unsigned port;
};

// Bytes past an IPv4 address stay zero. A family other than the two handled here keeps its number,
// with zero bytes and port 0.
Host hostOf(const sockaddr* address) {
    Host host{address->sa_family, {}, 0};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(host.bytes.data(), &v4->sin_addr, 4);
        host.port = ntohs(v4->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        host.port = ntohs(v6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            host.family = AF_INET;
            std::memcpy(host.bytes.data(), v6->sin6_addr.s6_addr + 12, 4);
        } else {
            std::memcpy(host.bytes.data(), v6->sin6_addr.s6_addr, 16);
        }
    }
    return host;
}

// inet_pton wants a terminated string; anything longer than an address is not one.
bool parseHost(std::string_view text, int family, void* out) {
    std::array<char, INET6_ADDRSTRLEN> terminated{};
    // The buffer starts zeroed, so refusing a text that fills it keeps at least one zero byte as
    // terminator.
    if (text.empty() || text.size() >= terminated.size()) return false;
    text.copy(terminated.data(), text.size());
    return inet_pton(family, terminated.data(), out) == 1;
}

std::optional<unsigned> parseNumber(std::string_view text, unsigned max) {
    unsigned value = 0;
    // Five digits at most cannot overflow the value. A leading zero is refused, so "080" fails
    // while "0" alone passes.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping before the end means a stray character: "80x" parses as 80 but is refused here.
    if (error != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

}  // namespace

bool namesLocalSocket(std::string_view name) { return name.starts_with("/") || name.starts_with("@"); }

std::optional<Endpoint> localEndpoint(std::string_view name) {
    Endpoint endpoint;
    auto* local = reinterpret_cast<sockaddr_un*>(&endpoint.storage);
    // A name must be shorter than sun_path, which leaves a zero byte of the cleared storage after
    // a path.
    if (name.empty() || name.size() >= sizeof local->sun_path) return std::nullopt;
    local->sun_family = AF_UNIX;
    std::memcpy(local->sun_path, name.data(), name.size());
    if (name[0] == '@') local->sun_path[0] = '\0';  // abstract: no file, no terminator
    // The length counts the terminator for a path starting with '/': "/run/x" adds 7 to the
    // offset. "@abc" adds exactly 4, since in an abstract name every counted byte is part of the
    // name, zeros included.
    endpoint.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/'));
    return endpoint;
}

// Addresses are tried first because the label check below refuses colons. The part after '%' is
// checked by a recursive call, which alone would accept an IPv6 address there; the search for a
// later ':' rules that out.
bool plausibleHost(std::string_view text) {
    std::array<unsigned char, 16> ignored{};
    if (parseHost(text, AF_INET, ignored.data()) || parseHost(text, AF_INET6, ignored.data())) return true;
    // A link-local address with its interface, fe80::1%eth0, as the look-up takes it.
    if (auto percent = text.find('%'); percent != std::string_view::npos)
        return parseHost(text.substr(0, percent), AF_INET6, ignored.data()) &&
               plausibleHost(text.substr(percent + 1)) && text.find(':', percent) == std::string_view::npos;
    if (text.ends_with(".")) text.remove_suffix(1);  // a name may be written fully qualified
    if (text.empty() || text.size() > 253) return false;
    std::size_t label = 0;
    for (char c : text) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '.') {
            // An empty label, as in ".a" or "a..b", is refused here; one at the end, as in "a..",
            // loses one dot above and fails at the final return.
            if (label == 0) return false;
            label = 0;
        } else if (letter || c == '-' || c == '_') {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return label > 0;
}

std::optional<unsigned> parsePort(std::string_view text) {
    auto port = parseNumber(text, 65535);
    if (!port || *port == 0) return std::nullopt;
    return port;
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
    // The last colon is the split, so the colons within "[::1]:6600" stay with the host. An IPv6
    // address without brackets goes to the IPv4 branch and is refused there.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parsePort(text.substr(colon + 1));
    auto host = text.substr(0, colon);
    if (!port) return std::nullopt;
    Endpoint endpoint;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.storage);
        if (!parseHost(host.substr(1, host.size() - 2), AF_INET6, &v6->sin6_addr)) return std::nullopt;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(*port));
        endpoint.length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.storage);
        if (!parseHost(host, AF_INET, &v4->sin_addr)) return std::nullopt;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(*port));
        endpoint.length = sizeof(sockaddr_in);
    }
    return endpoint;
}

std::optional<Network> parseNetwork(std::string_view text) {
    auto slash = text.find('/');
    // Without a slash the position is npos, and substr takes the whole text.
    auto host = text.substr(0, slash);
    Network network;
    if (parseHost(host, AF_INET, network.bytes.data())) {
        network.family = AF_INET;
    } else if (parseHost(host, AF_INET6, network.bytes.data())) {
        network.family = AF_INET6;
    } else {
        return std::nullopt;
    }
    unsigned bits = network.family == AF_INET ? 32 : 128;
    network.prefix = bits;
    if (slash != std::string_view::npos) {
        auto prefix = parseNumber(text.substr(slash + 1), bits);
        if (!prefix) return std::nullopt;
        network.prefix = *prefix;
    }
    // IPv4 peers are matched as IPv4, so an IPv4-mapped network (::ffff:A.B.C.D/N,
    // N of 96 or more) is the IPv4 network it names; otherwise it would never match.
    in6_addr address{};
    std::memcpy(&address, network.bytes.data(), sizeof address);
    if (network.family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&address)) {
        if (network.prefix < 96) return std::nullopt;
        network.family = AF_INET;
        // Cleared first, so that no mapped bytes remain behind the four IPv4 ones.
        network.bytes = {};
        std::memcpy(network.bytes.data(), address.s6_addr + 12, 4);
        network.prefix -= 96;
    }
    return network;
}

bool contains(const Network& network, const sockaddr* peer) {
    Host host = hostOf(peer);
    if (host.family != network.family) return false;
    unsigned whole = network.prefix / 8, rest = network.prefix % 8;
    if (std::memcmp(host.bytes.data(), network.bytes.data(), whole) != 0) return false;
    // Must come before the masked comparison: with a /128, whole is 16 and would index past the
    // arrays.
    if (rest == 0) return true;
    unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    return (host.bytes[whole] & mask) == (network.bytes[whole] & mask);
}

std::string hostKey(const sockaddr* address, const std::vector<Network>& own) {
    Host host = hostOf(address);
    // The key is raw bytes, not text: the family, then 4 bytes for IPv4, 16 for an IPv6 address
    // inside own, or 8 for a /64.
    std::string key(1, static_cast<char>(host.family));
    // Away from the box's own LAN an IPv6 host picks any address of its /64
    // at will (privacy addresses do it by themselves): only the /64 tells
    // one host from another. On the LAN the /64 is everybody's.
    bool byAddress = host.family == AF_INET ||
                     std::any_of(own.begin(), own.end(), [&](const Network& network) { return contains(network, address); });
    key.append(reinterpret_cast<const char*>(host.bytes.data()), byAddress ? (host.family == AF_INET ? 4 : 16) : 8);
    return key;
}

namespace {

// routesWithoutRouter() Returns the IPv6 networks of /64 to /127 that the
// kernel's routes reach directly, with no gateway: the LANs on-link, as a
// router's advertisement or DHCPv6's /128 leave them. None when the kernel
// cannot be asked. A /128 names one machine, no LAN; a route wider than a
// /64 is no LAN's either (a tunnel's default route may have no gateway),
// and would have the whole Internet counted by address.
std::vector<Network> routesWithoutRouter() {
    std::vector<Network> routes;
    Fd kernel(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!kernel) return routes;
    // The kernel answers at once; the bound is only so that a start can never hang here.
    timeval bound{1, 0};
    (void)setsockopt(kernel.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET6;
    ssize_t sent = uninterrupted([&] { return send(kernel.fd, &request, sizeof request, 0); });
    if (sent != static_cast<ssize_t>(sizeof request)) return routes;
    alignas(nlmsghdr) std::array<char, 32 * 1024> answer;
    for (;;) {
        ssize_t got = uninterrupted([&] { return recv(kernel.fd, answer.data(), answer.size(), 0); });
        if (got <= 0) return routes;
        auto left = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) return routes;
            if (message->nlmsg_type != RTM_NEWROUTE) continue;
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
            if (route->rtm_family != AF_INET6 || route->rtm_type != RTN_UNICAST || route->rtm_dst_len < 64 ||
                route->rtm_dst_len > 127)
                continue;
            Network network{AF_INET6, {}, route->rtm_dst_len};
            bool direct = true;
            int length = static_cast<int>(RTM_PAYLOAD(message));
            for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
                 attribute = RTA_NEXT(attribute, length)) {
                // A nexthop object may name a gateway: taken as one.
                if (attribute->rta_type == RTA_GATEWAY || attribute->rta_type == RTA_VIA ||
                    attribute->rta_type == RTA_MULTIPATH || attribute->rta_type == RTA_NH_ID)
                    direct = false;
                if (attribute->rta_type == RTA_DST && RTA_PAYLOAD(attribute) == network.bytes.size())
                    std::memcpy(network.bytes.data(), RTA_DATA(attribute), network.bytes.size());
            }
            if (direct) routes.push_back(network);
        }
    }
}

}  // namespace

std::vector<Network> ownSlash64s(const std::vector<Endpoint>& listening) {
    std::vector<Network> own;
    auto add = [&](const Network& network) {
        bool known = std::any_of(own.begin(), own.end(), [&](const Network& other) {
            return other.prefix == network.prefix && other.bytes == network.bytes;
        });
        if (!known) own.push_back(network);
    };
    auto addSlash64 = [&](const in6_addr& address) {
        if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_V4MAPPED(&address))
            return;
        Network network{AF_INET6, {}, 64};
        std::memcpy(network.bytes.data(), address.s6_addr, 8);
        add(network);
    };
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (const ifaddrs* each = interfaces; each; each = each->ifa_next) {
            if (!each->ifa_addr || each->ifa_addr->sa_family != AF_INET6 || !each->ifa_netmask) continue;
            const auto& mask = reinterpret_cast<const sockaddr_in6*>(each->ifa_netmask)->sin6_addr;
            if (mask.s6_addr[8] != 0) continue;  // narrower than /64
            addSlash64(reinterpret_cast<const sockaddr_in6*>(each->ifa_addr)->sin6_addr);
        }
        freeifaddrs(interfaces);
    }
    for (const Endpoint& endpoint : listening)
        if (endpoint.storage.ss_family == AF_INET6)
            addSlash64(reinterpret_cast<const sockaddr_in6*>(&endpoint.storage)->sin6_addr);
    for (const Network& route : routesWithoutRouter()) add(route);
    return own;
}

std::string endpointText(const sockaddr* address) {
    Host host = hostOf(address);
    std::array<char, INET6_ADDRSTRLEN> text{};
    inet_ntop(host.family, host.bytes.data(), text.data(), text.size());
    // The brackets keep the address's own colons apart from the one before the port, as
    // parseEndpoint expects.
    std::string shown = host.family == AF_INET6 ? "[" + std::string(text.data()) + "]" : text.data();
    return shown + ":" + std::to_string(host.port);
}
