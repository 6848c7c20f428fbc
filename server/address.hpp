// Socket addresses and networks as the server's options and logs write them.
#pragma once

#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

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
// IPv4-mapped one (::ffff:A.B.C.D/N, N from 96) as the IPv4 network it names.
std::optional<Network> parseNetwork(std::string_view text);

// Whether the peer lies in the network; an IPv4 peer of an IPv6 socket
// (::ffff:A.B.C.D) counts as the IPv4 address it carries.
bool contains(const Network& network, const sockaddr* peer);

// The peer's host, without its port, as a short key: one per machine on
// the network, that is, per IPv4 address (IPv4-mapped peers counted as
// their IPv4 address) and per IPv6 /64.
std::string hostKey(const sockaddr* address);

// "A.B.C.D:PORT" or "[IPv6]:PORT", IPv4-mapped peers written as IPv4.
std::string endpointText(const sockaddr* address);

// A Unix socket: a path, or @name for an abstract one; nothing when the
// name does not fit a socket address.
std::optional<Endpoint> localEndpoint(std::string_view name);

// Port number 1 to 65535 in plain digits.
std::optional<unsigned> parsePort(std::string_view text);
