#include "private_network.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

std::string networkUnavailable = "the private network was not set up";

sockaddr_in endpoint(const char* dotted, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &address.sin_addr);
    return address;
}

std::string addressText(const sockaddr_in& address) {
    std::array<char, INET_ADDRSTRLEN> dotted{};
    inet_ntop(AF_INET, &address.sin_addr, dotted.data(), dotted.size());
    return std::string(dotted.data()) + ":" + std::to_string(ntohs(address.sin_port));
}

// Call it straight after the failing call, before another one can overwrite errno.
std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool writeFile(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    // The flush forces the write, so a refusal by the kernel, as for the /proc map files, shows in
    // the result.
    return bool(file.flush());
}

namespace {

// enterNetworkNamespace() Returns "" once this process is in a network
// namespace of its own, or why it could not get one. Without the privilege,
// a user namespace in which this process is root serves as well.
std::string enterNetworkNamespace() {
    if (unshare(CLONE_NEWNET) == 0) return "";
    std::string privileged = errnoText("unshare(CLONE_NEWNET)");
    // Read before the second unshare: in a new user namespace without a map, getuid() and getgid()
    // give the overflow ids.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return privileged + "; " + errnoText("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
    // An unprivileged process may write gid_map only after setgroups is denied. A map line reads
    // inside id, outside id, count: "0 1000 1" makes user 1000 root inside.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return "cannot map the user into the new user namespace";
    return "";
}

// bringUp() Returns "" once the interface is up, or why it could not be.
std::string bringUp(const char* name) {
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return errnoText("socket");
    ifreq interface{};
    std::strncpy(interface.ifr_name, name, IFNAMSIZ - 1);
    std::string why;
    if (ioctl(control, SIOCGIFFLAGS, &interface) != 0) why = errnoText(std::string("SIOCGIFFLAGS ") + name);
    interface.ifr_flags = short(interface.ifr_flags | IFF_UP);
    if (why.empty() && ioctl(control, SIOCSIFFLAGS, &interface) != 0) why = errnoText(std::string("SIOCSIFFLAGS ") + name);
    close(control);
    return why;
}

}  // namespace

std::vector<std::string> interfaces() {
    std::ifstream dev("/proc/net/dev");
    std::vector<std::string> names;
    for (std::string line; std::getline(dev, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;  // the two header lines
        auto start = line.find_first_not_of(' ');
        // A line "    lo: 0 ..." has start 4 and colon 6, giving "lo".
        names.push_back(line.substr(start, colon - start));
    }
    return names;
}

std::string addLoopbackAddress(const char* dotted, const char* label) {
    ifreq alias{};
    // The label makes an alias beside lo's own address; snprintf cuts the whole name to 15
    // characters.
    std::snprintf(alias.ifr_name, IFNAMSIZ, "lo:%s", label);
    auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    if (inet_pton(AF_INET, dotted, &address->sin_addr) != 1) return std::string("not a dotted address: ") + dotted;
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return errnoText("socket");
    std::string why;
    if (ioctl(control, SIOCSIFADDR, &alias) != 0) why = errnoText(std::string("SIOCSIFADDR ") + dotted);
    address->sin_addr.s_addr = htonl(0xffffffff);
    if (why.empty() && ioctl(control, SIOCSIFNETMASK, &alias) != 0) why = errnoText("SIOCSIFNETMASK");
    close(control);
    return why;
}

std::string addLoopbackAddress6(const char* address, unsigned prefix) {
    // The kernel's in6_ifreq, which glibc does not declare.
    struct {
        in6_addr address;
        std::uint32_t prefixLength;
        int interface;
    } request{};
    if (inet_pton(AF_INET6, address, &request.address) != 1) return std::string("not an IPv6 address: ") + address;
    request.prefixLength = prefix;
    // IPv6 requests name the interface by index, and 0 means it was not found.
    request.interface = static_cast<int>(if_nametoindex("lo"));
    if (request.interface == 0) return errnoText("if_nametoindex lo");
    int control = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return errnoText("socket AF_INET6");
    std::string why;
    if (ioctl(control, SIOCSIFADDR, &request) != 0) why = errnoText(std::string("SIOCSIFADDR ") + address);
    close(control);
    return why;
}

namespace {

// Sends the request to the kernel's routing socket and reads its
// acknowledgement: "" once done, else what went wrong, named by `what`.
// Netlink, not the older ioctls, which qemu's user mode does not translate
// for 32-bit targets.
std::string askKernel(const nlmsghdr* header, const std::string& what) {
    int kernel = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (kernel < 0) return errnoText("socket AF_NETLINK");
    std::string why;
    alignas(nlmsghdr) std::array<char, 1024> answer{};
    if (send(kernel, header, header->nlmsg_len, 0) != ssize_t(header->nlmsg_len)) {
        why = errnoText("send " + what);
    } else if (ssize_t got = recv(kernel, answer.data(), answer.size(), 0); got < ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
        why = errnoText("recv " + what);
    } else if (auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(answer.data())));
               error->error != 0) {
        errno = -error->error;
        why = errnoText(what);
    }
    ::close(kernel);
    return why;
}

}  // namespace

std::string addRoute6(const char* network, unsigned prefix, const char* gateway, bool reject, const char* interface) {
    in6_addr destination{}, via{};
    if (inet_pton(AF_INET6, network, &destination) != 1) return std::string("not an IPv6 address: ") + network;
    if (gateway && inet_pton(AF_INET6, gateway, &via) != 1) return std::string("not an IPv6 address: ") + gateway;
    int index = static_cast<int>(if_nametoindex(interface));
    if (index == 0) return errnoText(std::string("if_nametoindex ") + interface);
    alignas(nlmsghdr) std::array<char, 256> message{};
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    header->nlmsg_type = RTM_NEWROUTE;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
    route->rtm_family = AF_INET6;
    route->rtm_dst_len = static_cast<unsigned char>(prefix);
    route->rtm_table = RT_TABLE_MAIN;
    route->rtm_protocol = RTPROT_BOOT;
    route->rtm_scope = RT_SCOPE_UNIVERSE;
    route->rtm_type = reject ? RTN_UNREACHABLE : RTN_UNICAST;
    auto add = [&](unsigned short type, const void* data, std::size_t size) {
        auto* attribute = reinterpret_cast<rtattr*>(message.data() + NLMSG_ALIGN(header->nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), data, size);
        header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    };
    add(RTA_DST, &destination, sizeof destination);
    if (gateway) add(RTA_GATEWAY, &via, sizeof via);
    if (!reject) add(RTA_OIF, &index, sizeof index);
    std::uint32_t metric = 1024;
    add(RTA_PRIORITY, &metric, sizeof metric);
    return askKernel(header, "RTM_NEWROUTE " + std::string(network) + "/" + std::to_string(prefix));
}

std::string addVethPair(const char* name, const char* peer) {
    // RTM_NEWLINK with the kind and the peer's name nested in its link info.
    alignas(nlmsghdr) std::array<char, 512> message{};
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    header->nlmsg_type = RTM_NEWLINK;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    auto open = [&](unsigned short type, const void* data, std::size_t size) {
        auto* attribute = reinterpret_cast<rtattr*>(message.data() + NLMSG_ALIGN(header->nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        if (size > 0) std::memcpy(RTA_DATA(attribute), data, size);
        header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
        return attribute;
    };
    auto close = [&](rtattr* attribute) {
        attribute->rta_len = static_cast<unsigned short>(message.data() + header->nlmsg_len -
                                                         reinterpret_cast<char*>(attribute));
    };
    open(IFLA_IFNAME, name, std::strlen(name) + 1);
    rtattr* info = open(IFLA_LINKINFO, nullptr, 0);
    open(IFLA_INFO_KIND, "veth", 4);
    rtattr* data = open(IFLA_INFO_DATA, nullptr, 0);
    ifinfomsg peerInfo{};
    rtattr* peerAttribute = open(VETH_INFO_PEER, &peerInfo, sizeof peerInfo);
    open(IFLA_IFNAME, peer, std::strlen(peer) + 1);
    close(peerAttribute);
    close(data);
    close(info);

    std::string why = askKernel(header, std::string("RTM_NEWLINK veth ") + name);
    if (why.empty()) why = bringUp(name);
    if (why.empty()) why = bringUp(peer);
    return why;
}

std::string setUpPrivateNetwork(const char* serverHost) {
    if (std::string why = enterNetworkNamespace(); !why.empty()) return why;
    if (interfaces() != std::vector<std::string>{"lo"})
        return "the new network namespace has interfaces other than lo";

    std::string why = bringUp("lo");

    in_addr server{};
    if (why.empty() && inet_pton(AF_INET, serverHost, &server) != 1)
        why = std::string("not a dotted address: ") + serverHost;
    if (why.empty() && (ntohl(server.s_addr) >> 24) != 127) why = addLoopbackAddress(serverHost, "telvo");
    return why;
}
