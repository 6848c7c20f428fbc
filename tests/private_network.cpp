/*
 * Moves the running process into a network namespace holding only a loopback interface, brings
 * that up and gives it the addresses the tests need. setUpPrivateNetwork() drives the sequence:
 * enter the namespace, check that it is empty, raise lo, then add the server's address if lo does
 * not cover it. The setup steps return an empty string for success and otherwise a reason, so the
 * first failure is passed up as text. Steps already taken are not undone on failure.
 */
#include "private_network.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>

#include <arpa/inet.h>
#include <net/if.h>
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

std::string setUpPrivateNetwork(const char* serverHost) {
    if (std::string why = enterNetworkNamespace(); !why.empty()) return why;
    if (interfaces() != std::vector<std::string>{"lo"})
        return "the new network namespace has interfaces other than lo";

    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return errnoText("socket");
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    std::string why;
    if (ioctl(control, SIOCGIFFLAGS, &loopback) != 0) why = errnoText("SIOCGIFFLAGS lo");
    // Flags are read first so that adding IFF_UP keeps the others.
    loopback.ifr_flags = short(loopback.ifr_flags | IFF_UP);
    if (why.empty() && ioctl(control, SIOCSIFFLAGS, &loopback) != 0) why = errnoText("SIOCSIFFLAGS lo");
    close(control);

    in_addr server{};
    if (why.empty() && inet_pton(AF_INET, serverHost, &server) != 1)
        why = std::string("not a dotted address: ") + serverHost;
    if (why.empty() && (ntohl(server.s_addr) >> 24) != 127) why = addLoopbackAddress(serverHost, "telvo");
    return why;
}
