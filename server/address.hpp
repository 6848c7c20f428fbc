// Socket addresses and networks as the server's options and logs write them.
#pragma once

#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Endpoint {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A network in CIDR form; IPv4 networks keep their four bytes at the front.
struct Network {
    int family = AF_INET;
    std::array<unsigned char, 16> bytes{};
    unsigned prefix = 0;
};

// "A.B.C.D:PORT" or "[IPv6]:PORT", dotted or numeric only: nothing is looked up.
std::optional<Endpoint> parseEndpoint(std::string_view text);

// "A.B.C.D/N", "IPv6/N", or a bare address for a network of one; an
// IPv4-mapped one (::ffff:A.B.C.D/N, N from 96) as the IPv4 network it names;
// a mapped one narrower than /96, half inside the mapped range, is refused.
std::optional<Network> parseNetwork(std::string_view text);

// Whether the peer lies in the network; an IPv4 peer of an IPv6 socket
// (::ffff:A.B.C.D) counts as the IPv4 address it carries.
bool contains(const Network& network, const sockaddr* peer);

// The peer's host, without its port, as a short key: one per machine on
// the network, that is, per IPv4 address (IPv4-mapped peers counted as
// their IPv4 address) and per IPv6 /64, but per IPv6 address within the
// server's own networks: there every machine of the LAN shares one /64.
std::string hostKey(const sockaddr* address, const std::vector<Network>& own = {});

// The IPv6 networks the box itself is on, those it reaches without a
// router: the /64s of its interfaces' addresses (from networks of /64 or
// wider: a /128 names no LAN) and of each given address it listens on, but
// for the unspecified and loopback ones, and the networks of its routes
// with no gateway, from /64 to /127 (a box given a /128 by DHCPv6 reaches
// its LAN's /64 through such a route). Asks the kernel: call it at start.
std::vector<Network> ownSlash64s(const std::vector<Endpoint>& listening);

// "A.B.C.D:PORT" or "[IPv6]:PORT", IPv4-mapped peers written as IPv4.
std::string endpointText(const sockaddr* address);

// Whether the name is a Unix socket's: a path, or @name for an abstract one.
bool namesLocalSocket(std::string_view name);

// A Unix socket: a path, or @name for an abstract one; nothing when the
// name does not fit a socket address.
std::optional<Endpoint> localEndpoint(std::string_view name);

// Whether the text can name a host: an IPv4 or IPv6 address (a link-local
// one with its interface, fe80::1%eth0, too), or a host name
// (letters, digits, '-', '_' and dots, in labels of 63 at most). What fails
// here would fail the look-up too, and is refused without one.
bool plausibleHost(std::string_view text);

// Port number 1 to 65535 in plain digits.
std::optional<unsigned> parsePort(std::string_view text);
