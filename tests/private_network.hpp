// The private network the test programs run in: a network namespace of the
// test process's own, holding only loopback and the addresses the tests put
// on it, so nothing a program under test sends can leave the machine.

#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

std::string errnoText(std::string_view what);

bool writeFile(const char* path, const std::string& text);

// An IPv4 socket address from dotted digits, and back as "A.B.C.D:PORT".
sockaddr_in endpoint(const char* dotted, std::uint16_t port);
std::string addressText(const sockaddr_in& address);

// The interfaces /proc/net/dev lists for this process's namespace.
std::vector<std::string> interfaces();

// addLoopbackAddress() Puts the dotted IPv4 address on loopback as a /32,
// labelled "lo:<label>". Returns "" or why it could not.
std::string addLoopbackAddress(const char* dotted, const char* label);

// addLoopbackAddress6() Puts the IPv6 address on loopback, as a /128 unless
// told otherwise. Returns "" or why it could not.
std::string addLoopbackAddress6(const char* address, unsigned prefix = 128);

// addRoute6() Routes the IPv6 network to the interface: on-link, through
// `gateway` when one is given, or as unreachable when `reject`. Returns ""
// or why it could not.
std::string addRoute6(const char* network, unsigned prefix, const char* gateway = nullptr, bool reject = false,
                      const char* interface = "lo");

// addVethPair() Makes a pair of virtual Ethernet interfaces joined to each
// other, both up, for routes through a router (loopback takes none). Returns
// "" or why it could not.
std::string addVethPair(const char* name, const char* peer);

// setUpPrivateNetwork() Moves this process into a network namespace of its
// own and returns "" once loopback is up and carries serverHost, in a
// namespace that has no other interface; otherwise why not.
std::string setUpPrivateNetwork(const char* serverHost);

// Why the tests cannot run here; empty once the private network is ready.
extern std::string networkUnavailable;

class PrivateNetwork : public ::testing::Environment {
  public:
    explicit PrivateNetwork(const char* serverHost) : serverHost(serverHost) {}
    void SetUp() override { networkUnavailable = setUpPrivateNetwork(serverHost); }

  private:
    const char* serverHost;
};
