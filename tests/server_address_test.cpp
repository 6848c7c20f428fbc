// The box's own networks as the kernel tells them, in a network namespace
// of this program's own, where the tests put addresses and routes on
// loopback.

#include "address.hpp"
#include "private_network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// ownHas() Whether the peer's address lies in one of the networks.
bool ownHas(const std::vector<Network>& own, const char* peer) {
    Endpoint endpoint = *parseEndpoint("[" + std::string(peer) + "]:1");
    return std::any_of(own.begin(), own.end(), [&](const Network& network) { return contains(network, endpoint.get()); });
}

// A box given a /128 (as DHCPv6 gives it) reaches its LAN's /64 through a
// route with no gateway: that /64 is its own. What it reaches through a
// router is not, nor what a route to one machine, an unreachable route or
// one wider than a /64 (a tunnel's default may have no gateway) names.
TEST(OwnNetworks, AreThoseTheBoxReachesWithoutARouter) {
    if (!networkUnavailable.empty()) {
        if (std::getenv("CI") != nullptr) FAIL() << "no private network under CI: " << networkUnavailable;
        GTEST_SKIP() << "no private network: " << networkUnavailable;
    }
    ASSERT_EQ(addLoopbackAddress6("fd00:1::1", 128), "");
    // A router needs a link other than loopback: one whose LAN is on-link.
    ASSERT_EQ(addVethPair("telvo0", "telvo1"), "");
    ASSERT_EQ(addRoute6("fd00:9::", 64, nullptr, false, "telvo0"), "");
    EXPECT_FALSE(ownHas(ownSlash64s({}), "fd00:1::99")) << "a /128 alone names a LAN";
    struct RouteCase {
        const char* name;
        const char* network;
        unsigned prefix;
        const char* gateway;  // nullptr for none, on telvo0
        bool reject;
        const char* peer;
        bool own;
    };
    const std::vector<RouteCase> cases = {
        {"the LAN on-link", "fd00:1::", 64, nullptr, false, "fd00:1::99", true},
        {"a network through a router", "fd00:4::", 64, "fd00:9::5", false, "fd00:4::99", false},
        {"an unreachable network", "fd00:5::", 64, nullptr, true, "fd00:5::99", false},
        {"a point-to-point link", "fd00:6::", 127, nullptr, false, "fd00:6::1", true},
        {"a route wider than a /64", "fd00:7::", 48, nullptr, false, "fd00:7:0:1::99", false},
        {"a default route with no gateway", "::", 0, nullptr, false, "2001:db8::99", false},
        {"a route to one machine", "fd00:8::7", 128, nullptr, false, "fd00:8::7", false},
    };
    for (const RouteCase& c : cases)
        ASSERT_EQ(addRoute6(c.network, c.prefix, c.gateway, c.reject, c.gateway ? "telvo0" : "lo"), "") << c.name;
    std::vector<Network> own = ownSlash64s({});
    for (const RouteCase& c : cases) EXPECT_EQ(ownHas(own, c.peer), c.own) << c.name << ": " << c.peer;
    EXPECT_TRUE(ownHas(own, "fd00:9::99")) << "the router's LAN is on-link";
    EXPECT_FALSE(ownHas(own, "fd00:1:0:1::99")) << "the on-link /64 reaches past itself";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork("127.0.0.1"));
    return RUN_ALL_TESTS();
}
