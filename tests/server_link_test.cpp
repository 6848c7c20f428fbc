// The server's side of mpd, in-process: where mpd is looked for, and the
// conversation with it driven through scripts of what mpd says and when,
// with the time given by the test.

#include "link.hpp"
#include "place.hpp"
#include "options.hpp"
#include "private_network.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---- Where mpd is ----------------------------------------------------------------

// The name in a Unix socket address, with @ for an abstract one.
std::string socketName(const MpdPlace& place) {
    const auto* local = reinterpret_cast<const sockaddr_un*>(&place.address);
    if (place.address.ss_family != AF_UNIX) return "(not a Unix socket)";
    std::size_t length = place.length - offsetof(sockaddr_un, sun_path);
    std::string name(local->sun_path, length);
    if (!name.empty() && name[0] == '\0') name[0] = '@';
    if (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
}

struct SocketCase {
    std::string given;                     // --mpd
    std::optional<std::string> mpdHost;    // MPD_HOST, if set
    std::string password;                  // what mpd is sent
};

// A socket path is a path, @ and all: nothing of it is taken for a
// password or a host to look up, and the password comes from MPD_HOST alone.
TEST(LocateMpd, TakesASocketPathFromTheCommandLineAsItIs) {
    const std::vector<SocketCase> cases = {
        {"/tmp/with@sign/socket", std::nullopt, ""},
        {"/tmp/a@b@c/socket", std::nullopt, ""},
        {"@abstract@name", std::nullopt, ""},
        {"/tmp/with@sign/socket", "clave@/run/mpd/socket", "clave"},
    };
    // Were a path taken for a host, its name would be looked up: only ever
    // inside the private network.
    if (!networkUnavailable.empty()) {
        if (std::getenv("CI") != nullptr) FAIL() << "no private network under CI: " << networkUnavailable;
        GTEST_SKIP() << "no private network: " << networkUnavailable;
    }
    for (const SocketCase& c : cases) {
        SCOPED_TRACE(c.given + (c.mpdHost ? " with MPD_HOST=" + *c.mpdHost : ""));
        unsetenv("MPD_PORT");
        if (c.mpdHost)
            setenv("MPD_HOST", c.mpdHost->c_str(), 1);
        else
            unsetenv("MPD_HOST");
        Options options;
        options.mpdHost = c.given;
        Located located = locateMpd(options);
        unsetenv("MPD_HOST");
        ASSERT_EQ(located.error, "");
        EXPECT_EQ(located.why, PlaceError::none);
        ASSERT_EQ(located.places.size(), 1u);
        EXPECT_EQ(located.places[0].shown, c.given);
        EXPECT_EQ(socketName(located.places[0]), c.given);
        EXPECT_EQ(located.places[0].password, c.password);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork("127.0.0.1"));
    return RUN_ALL_TESTS();
}
