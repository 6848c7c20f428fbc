// The server's side of mpd, in-process: where mpd is looked for, and the
// conversation with it driven through scripts of what mpd says and when,
// with the time given by the test.

#include "link.hpp"
#include "mpd.hpp"
#include "options.hpp"
#include "place.hpp"
#include "private_network.hpp"

#include <gtest/gtest.h>
#include <mpd/client.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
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

// A host that only the resolver reads (the short forms of an IPv4 address
// that inet_aton takes, with no name to look up) is found as a name is:
// the place it gives has the port, as a dotted address's has.
TEST(LocateMpd, GivesAnIPv4PlaceFoundByTheResolverItsPort) {
    if (!networkUnavailable.empty()) {
        if (std::getenv("CI") != nullptr) FAIL() << "no private network under CI: " << networkUnavailable;
        GTEST_SKIP() << "no private network: " << networkUnavailable;
    }
    unsetenv("MPD_HOST");
    unsetenv("MPD_PORT");
    for (const char* given : {"127.1", "2130706433"}) {
        SCOPED_TRACE(given);
        Options options;
        options.mpdHost = given;
        options.mpdPort = 6601;
        Located located = locateMpd(options);
        ASSERT_EQ(located.error, "");
        ASSERT_EQ(located.places.size(), 1u);
        const MpdPlace& place = located.places[0];
        ASSERT_EQ(place.address.ss_family, AF_INET);
        EXPECT_EQ(place.length, sizeof(sockaddr_in));
        EXPECT_EQ(addressText(reinterpret_cast<const sockaddr_in&>(place.address)), "127.0.0.1:6601");
        EXPECT_EQ(place.shown, std::string(given) + ":6601");
    }
}

// An IPv6 address is an IPv6 place, with the port.
TEST(LocateMpd, GivesAnIPv6AddressAnIPv6PlaceWithItsPort) {
    unsetenv("MPD_HOST");
    unsetenv("MPD_PORT");
    Options options;
    options.mpdHost = "::1";
    options.mpdPort = 6601;
    Located located = locateMpd(options);
    ASSERT_EQ(located.error, "");
    ASSERT_EQ(located.places.size(), 1u);
    const MpdPlace& place = located.places[0];
    ASSERT_EQ(place.address.ss_family, AF_INET6);
    EXPECT_EQ(place.length, sizeof(sockaddr_in6));
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(place.address);
    EXPECT_EQ(ntohs(v6.sin6_port), 6601);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr));
}

// ---- The conversation with mpd, scripted ------------------------------------------

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// What the link sends mpd.
const std::string greeting = "OK MPD 0.23.5\n";
const std::string refresh = "command_list_ok_begin\nstatus\ncurrentsong\ncommand_list_end\n";
const std::string idle = "idle player mixer options playlist\n";
const std::string noidle = "noidle\n";
const std::string playCommand = "command_list_ok_begin\nplay\nstatus\ncurrentsong\ncommand_list_end\n";
const std::string pauseCommand = "command_list_ok_begin\npause 1\nstatus\ncurrentsong\ncommand_list_end\n";

// What mpd answers to a status and current song: a paused or playing
// player, 12 s into a song of 10 minutes of CD sound unless told otherwise.
std::string statusPairs(std::string_view state, std::string_view elapsed = "12.000",
                        std::string_view audio = "44100:16:2") {
    return "volume: 50\nrepeat: 0\nrandom: 0\nplaylistlength: 3\nstate: " + std::string(state) +
           "\nsong: 0\nsongid: 1\nelapsed: " + std::string(elapsed) + "\nduration: 600.000\ntime: 12:600\naudio: " +
           std::string(audio) + "\n";
}
const std::string songPairs = "file: x.flac\nArtist: Artista\nTitle: Titulo\nTime: 600\nduration: 600.000\nPos: 0\nId: 1\n";
std::string stateReply(std::string_view state, std::string_view elapsed = "12.000",
                       std::string_view audio = "44100:16:2") {
    return statusPairs(state, elapsed, audio) + "list_OK\n" + songPairs + "list_OK\nOK\n";
}
// The answer to play or pause 1: the word's own part, then the state.
std::string commandReply(std::string_view state) { return "list_OK\n" + stateReply(state); }

// What clients are answered.
const std::string song = "Cancion: Artista - Titulo\n";
const std::string infoTail =
    "Volumen: 50%\nCola: 1 de 3\nRepetir: no\nAleatorio: no\nSolo una: no\nConsumir: no\n";
const std::string pausedInfo = "Estado: en pausa\n" + song + "Tiempo: 0:12 / 10:00\n" + infoTail;
std::string playingInfo(std::string_view time) {
    return "Estado: reproduciendo\n" + song + "Tiempo: " + std::string(time) + " / 10:00\n" + infoTail;
}
const std::string playAnswer = "Estado: reproduciendo\n" + song;
const std::string pauseAnswer = "Estado: en pausa\n" + song;

// One thing that happens in a script, at a moment counted from the start.
struct Step {
    enum class Kind {
        says,       // mpd sends text
        closes,     // mpd closes the connection
        connects,   // the connection being dialed is made
        refused,    // ... or cannot be: error
        asks,       // client asks for word, with the 2 s the server gives it
        sent,       // mpd has been sent exactly text since the last check
        answered,   // client has been answered text, at this moment
        failed,     // client has been answered the failure line text, at this moment
        done,       // client has been told its word was done, though text says why no state follows
        dials,      // the link wanted a new connection to place, at this moment
        check,      // look at what the link holds
        told,       // look at the news of mpd the link has given so far
        answers,    // mpd answers what it was sent since it last spoke, as reply says
        sentTimes,  // mpd has been sent text between low and high times since the last check
        allAnswered,  // clients low to high have each been told a state, within `within` of asking
        judged,     // client has been answered by now, its answer and the moment as judge says
    };
    Kind kind = Kind::check;
    Ms at{0};
    std::string text;
    Asker client = 0;
    Word word = Word::info;
    std::size_t place = 0;
    int error = 0;
    std::function<void(const Link&)> look;
    std::function<void(const std::vector<LinkNotice>&)> notices;
    std::function<std::string(std::string_view sent)> reply;
    std::size_t low = 0, high = 0;
    Ms within{0};
    std::function<void(Ms when, const std::string& answer)> judge;
};

Step step(Step::Kind kind, Ms at, std::string text = {}) {
    Step made;
    made.kind = kind;
    made.at = at;
    made.text = std::move(text);
    return made;
}
Step says(Ms at, std::string text) { return step(Step::Kind::says, at, std::move(text)); }
Step closes(Ms at) { return step(Step::Kind::closes, at); }
Step connects(Ms at) { return step(Step::Kind::connects, at); }
Step refused(Ms at, int error = ECONNREFUSED) {
    Step made = step(Step::Kind::refused, at);
    made.error = error;
    return made;
}
Step asks(Ms at, Asker client, Word word) {
    Step made = step(Step::Kind::asks, at);
    made.client = client;
    made.word = word;
    return made;
}
Step sent(Ms at, std::string text) { return step(Step::Kind::sent, at, std::move(text)); }
Step answered(Ms at, Asker client, std::string text) {
    Step made = step(Step::Kind::answered, at, std::move(text));
    made.client = client;
    return made;
}
Step failed(Ms at, Asker client, std::string line) {
    Step made = step(Step::Kind::failed, at, std::move(line));
    made.client = client;
    return made;
}
Step done(Ms at, Asker client, Word word, std::string line) {
    Step made = step(Step::Kind::done, at, std::move(line));
    made.client = client;
    made.word = word;
    return made;
}
Step dials(Ms at, std::size_t place = 0) {
    Step made = step(Step::Kind::dials, at);
    made.place = place;
    return made;
}
using Reply = std::function<std::string(std::string_view sent)>;
Step answers(Ms at, Reply reply) {
    Step made = step(Step::Kind::answers, at);
    made.reply = std::move(reply);
    return made;
}
Step sentTimes(Ms at, std::string text, std::size_t low, std::size_t high) {
    Step made = step(Step::Kind::sentTimes, at, std::move(text));
    made.low = low;
    made.high = high;
    return made;
}
Step allAnswered(Ms at, Asker low, Asker high, Ms within) {
    Step made = step(Step::Kind::allAnswered, at);
    made.low = low;
    made.high = high;
    made.within = within;
    return made;
}
Step judged(Ms at, Asker client, std::function<void(Ms, const std::string&)> judge) {
    Step made = step(Step::Kind::judged, at);
    made.client = client;
    made.judge = std::move(judge);
    return made;
}
// mpd answering as reply says, every millisecond from `from` to `to`.
std::vector<Step> answering(Ms from, Ms to, const Reply& reply) {
    std::vector<Step> steps;
    for (Ms at = from; at <= to; at += 1ms) steps.push_back(answers(at, reply));
    return steps;
}
Step check(Ms at, std::function<void(const Link&)> look) {
    Step made = step(Step::Kind::check, at);
    made.look = std::move(look);
    return made;
}
Step told(Ms at, std::function<void(const std::vector<LinkNotice>&)> look) {
    Step made = step(Step::Kind::told, at);
    made.notices = std::move(look);
    return made;
}

// mpd reached at `at` on its first place, greeted and its state taken.
std::vector<Step> reached(Ms at, std::string_view state = "pause", std::string_view elapsed = "12.000",
                          std::string_view audio = "44100:16:2") {
    return {dials(at), connects(at), says(at, greeting), sent(at, refresh + idle),
            says(at, stateReply(state, elapsed, audio))};
}

std::vector<Step> operator+(std::vector<Step> first, const std::vector<Step>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// mpd that fails at once after its status, as `fails` says, and is tried
// again as the pause between attempts doubles up to 5 s; then, back at
// 21.3 s, it stays up 5 s: the pause after that starts again at 0.1 s.
// Each time, the link tells that mpd came up and went down; how much of
// that the log keeps is its owner's to decide.
std::vector<Step> flapping(Step (*fails)(Ms)) {
    std::vector<Step> steps;
    for (Ms at : {0ms, 100ms, 300ms, 700ms, 1500ms, 3100ms, 6300ms, 11300ms, 16300ms}) {
        steps = steps + reached(at) + std::vector<Step>{fails(at)};
        if (at == 700ms || at == 1500ms)
            steps.push_back(told(at, [at](const std::vector<LinkNotice>& notices) {
                ASSERT_EQ(notices.size(), at == 700ms ? 8u : 10u) << "up and down, each time";
                for (std::size_t i = 0; i < notices.size(); ++i) {
                    if (i % 2 == 0) {
                        ASSERT_TRUE(std::holds_alternative<MpdUp>(notices[i])) << "notice " << i;
                        EXPECT_EQ(std::get<MpdUp>(notices[i]).place, "/run/mpd/socket");
                    } else {
                        ASSERT_TRUE(std::holds_alternative<MpdDown>(notices[i])) << "notice " << i;
                        EXPECT_TRUE(faultLine(std::get<MpdDown>(notices[i]).fault).starts_with("Error de mpd: "))
                            << faultLine(std::get<MpdDown>(notices[i]).fault);
                    }
                }
            }));
    }
    return steps + reached(21300ms) +
           std::vector<Step>{fails(26300ms), dials(26400ms), refused(26400ms), dials(26600ms)};
}

struct LinkScript {
    LinkScript(std::string name, std::vector<Step> steps, std::vector<std::string> places = {"/run/mpd/socket"},
               std::string password = {})
        : name(std::move(name)), steps(std::move(steps)), places(std::move(places)), password(std::move(password)) {}
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> places;
    std::string password;
};

constexpr auto wordDeadline = 2s;  // as the server gives each word

// What the client is sent for the reply, as its owner makes it.
std::string answerOf(const MpdReply& reply) { return answerFor(reply.word, reply.outcome); }

// Runs a script against a link, with time that moves only as the script
// says, deadlines taken at the very moment they fall due.
class LinkRun {
  public:
    explicit LinkRun(const LinkScript& script) {
        std::vector<MpdPlace> places;
        for (const std::string& where : script.places) {
            Options options;
            options.mpdHost = where;
            Located located = locateMpd(options);
            EXPECT_EQ(located.error, "") << where;
            for (MpdPlace& place : located.places) {
                place.password = script.password;
                shown.push_back(place.shown);
                places.push_back(std::move(place));
            }
        }
        startLink(link, std::move(places), start);
        collect(Ms(0));
    }

    void run(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            advance(step.at);
            perform(step);
            if (testing::Test::HasFatalFailure()) return;
        }
        for (const auto& [when, reply] : replies)
            ADD_FAILURE() << "unexpected answer for client " << reply.asker << " at " << when.count()
                          << " ms: " << answerOf(reply);
        for (const auto& [when, place] : dialed)
            ADD_FAILURE() << "unexpected connection to place " << place << " at " << when.count() << " ms";
    }

  private:
    Link link;
    const Clock::time_point start = Clock::time_point{} + 1000h;
    Ms now{0};
    std::string toMpd;       // sent, not yet checked
    std::string unanswered;  // sent since mpd last spoke
    std::deque<std::pair<Ms, MpdReply>> replies;
    std::vector<MpdReply> taken;  // from the link, before they join replies
    std::vector<std::string> shown;  // the places, as the link names them, in its order
    std::deque<std::pair<Ms, std::size_t>> dialed;
    std::map<Asker, Ms> asked;
    std::vector<LinkNotice> notices;     // taken from the link
    std::vector<LinkNotice> toldNotices;  // all of them, in order

    Clock::time_point at(Ms moment) const { return start + moment; }

    std::size_t placeIndex(const MpdPlace& place) const {
        return std::size_t(std::find(shown.begin(), shown.end(), place.shown) - shown.begin());
    }

    // Takes what the link gave out, as its socket's owner would.
    void collect(Ms moment) {
        if (takeLinkTurn(link) == LinkTurn::dialled) dialed.emplace_back(moment, placeIndex(linkPlace(link)));
        if (linkSocket(link) != LinkSocket::none) {
            std::string_view out = linkOutgoing(link);
            toMpd += out;
            unanswered += out;
            linkSent(link, out.size());
        }
        takeLinkReplies(link, taken);
        for (MpdReply& reply : taken) replies.emplace_back(moment, std::move(reply));
        takeLinkNotices(link, notices);
        toldNotices.insert(toldNotices.end(), notices.begin(), notices.end());
    }

    // Every deadline up to the moment, each at its own time.
    void advance(Ms to) {
        for (int turns = 0; nextLinkTime(link) <= at(to); ++turns) {
            if (turns == 1000) {
                ADD_FAILURE() << "a deadline that does not go away, at " << now.count() << " ms";
                return;
            }
            now = std::max(now, std::chrono::duration_cast<Ms>(nextLinkTime(link) - start));
            onLinkTime(link, at(now));
            collect(now);
        }
        now = std::max(now, to);
    }

    void perform(const Step& step) {
        std::string where = " at " + std::to_string(step.at.count()) + " ms";
        switch (step.kind) {
        case Step::Kind::says:
            unanswered.clear();
            linkReceived(link, step.text, at(now));
            break;
        case Step::Kind::answers: {
            std::string said = step.reply(unanswered);
            unanswered.clear();
            linkReceived(link, said, at(now));
            break;
        }
        case Step::Kind::sentTimes: {
            std::size_t times = 0;
            for (std::size_t found = toMpd.find(step.text); found != std::string::npos;
                 found = toMpd.find(step.text, found + step.text.size()))
                ++times;
            EXPECT_GE(times, step.low) << "times mpd was sent " << step.text << "by" << where;
            EXPECT_LE(times, step.high) << "times mpd was sent " << step.text << "by" << where;
            toMpd.clear();
            break;
        }
        case Step::Kind::closes: linkClosed(link, "connection closed", at(now)); break;
        case Step::Kind::connects: linkConnected(link); break;
        case Step::Kind::refused: linkUnreachable(link, step.error, at(now)); break;
        case Step::Kind::asks:
            asked[step.client] = now;
            if (std::optional<MpdReply> reply = linkAsk(link, step.client, step.word, at(now) + wordDeadline, at(now)))
                replies.emplace_back(now, std::move(*reply));
            break;
        case Step::Kind::allAnswered:
            for (Asker client = step.low; client <= step.high; ++client) {
                auto found = std::find_if(replies.begin(), replies.end(),
                                          [&](const auto& reply) { return reply.second.asker == client; });
                if (found == replies.end()) {
                    ADD_FAILURE() << "client " << client << " not answered by" << where;
                    continue;
                }
                EXPECT_TRUE(answerOf(found->second).starts_with("Estado: ")) << "client " << client << ": "
                                                                             << answerOf(found->second);
                EXPECT_LE(found->first - asked[client], step.within)
                    << "client " << client << " asked at " << asked[client].count() << " ms";
                replies.erase(found);
            }
            break;
        case Step::Kind::check: step.look(link); break;
        case Step::Kind::told: step.notices(toldNotices); break;
        case Step::Kind::judged: {
            auto found = std::find_if(replies.begin(), replies.end(),
                                      [&](const auto& reply) { return reply.second.asker == step.client; });
            if (found == replies.end()) {
                ADD_FAILURE() << "client " << step.client << " not answered by" << where;
                break;
            }
            step.judge(found->first, answerOf(found->second));
            replies.erase(found);
            break;
        }
        case Step::Kind::sent:
            EXPECT_EQ(toMpd, step.text) << "sent to mpd by" << where;
            toMpd.clear();
            break;
        case Step::Kind::dials:
            if (dialed.empty()) {
                ADD_FAILURE() << "no connection to place " << step.place << where;
                break;
            }
            EXPECT_EQ(dialed.front().first, step.at) << "the connection to place " << step.place;
            EXPECT_EQ(dialed.front().second, step.place) << "the place dialed" << where;
            dialed.pop_front();
            break;
        case Step::Kind::answered:
        case Step::Kind::failed:
        case Step::Kind::done: {
            auto found = std::find_if(replies.begin(), replies.end(),
                                      [&](const auto& reply) { return reply.second.asker == step.client; });
            if (found == replies.end()) {
                ADD_FAILURE() << "client " << step.client << " not answered by" << where;
                break;
            }
            EXPECT_EQ(found->first, step.at) << "when client " << step.client << " was answered";
            const auto* failure = std::get_if<MpdFailure>(&found->second.outcome);
            if (step.kind == Step::Kind::answered) {
                EXPECT_EQ(answerOf(found->second), step.text) << "client " << step.client << where;
                EXPECT_FALSE(failure) << "client " << step.client << where;
            } else if (step.kind == Step::Kind::failed) {
                EXPECT_EQ(answerOf(found->second), step.text + "\n") << "client " << step.client << where;
                ASSERT_TRUE(failure) << "client " << step.client << where;
                EXPECT_EQ(faultLine(failure->fault), step.text) << "client " << step.client << where;
                EXPECT_FALSE(failure->done) << "client " << step.client << where;
            } else {
                EXPECT_EQ(answerOf(found->second),
                          "Hecho: " + std::string(wordName(step.word)) + "\nEstado desconocido: " + step.text + "\n")
                    << "client " << step.client << where;
                ASSERT_TRUE(failure) << "client " << step.client << where;
                EXPECT_EQ(faultLine(failure->fault), step.text) << "client " << step.client << where;
                EXPECT_TRUE(failure->done) << "client " << step.client << where;
            }
            replies.erase(found);
            break;
        }
        }
        collect(now);
    }
};

// The number of values the song holds for the tag.
std::size_t tagCount(const mpd_song* song, mpd_tag_type type) {
    std::size_t count = 0;
    while (song && mpd_song_get_tag(song, type, static_cast<unsigned>(count))) ++count;
    return count;
}

// A current song whose Artist lines never end, some 4 MiB of them.
const std::string endlessArtists = [] {
    std::string lines = "file: x.flac\n";
    std::string artist = "Artist: " + std::string(1000, 'a') + "\n";
    while (lines.size() < 4 * 1024 * 1024) lines += artist;
    return lines;
}();

// A current song of many tags, as a file can carry (mpd keeps up to some
// 65,000): 60,000 Genre lines, and Artist lines past the first.
const std::string manyTags = [] {
    std::string lines = "file: x.flac\nArtist: Artista\n";
    for (int i = 0; i < 60000; ++i) lines += "Genre: Rock\n";
    for (int i = 0; i < 5000; ++i) lines += "Artist: Otro " + std::to_string(i) + "\n";
    return lines + "Title: Titulo\nTitle: Otro\nTime: 600\nPos: 0\nId: 1\n";
}();

const std::string timedOut = "Error de mpd: connection timed out";

// A status with 3 MiB of pairs past those it knows.
const std::string longStatus = [] {
    std::string pairs = statusPairs("pause");
    std::string unknown = "unknown: " + std::string(1000, 'u') + "\n";
    while (pairs.size() < 3 * 1024 * 1024) pairs += unknown;
    return pairs;
}();

// mpd answering each command list with the state, and idle as `idleAnswer`
// says: with a change at once, for a chattering mpd, or never, for a calm
// one (whose idle noidle then ends).
std::string answerAll(std::string_view sent, std::string_view idleAnswer, std::string_view noidleAnswer,
                      std::string_view elapsed = "12.000", std::string_view audio = "44100:16:2") {
    std::string said;
    while (!sent.empty()) {
        if (sent.starts_with(refresh)) {
            said += stateReply("play", elapsed, audio);
            sent.remove_prefix(refresh.size());
        } else if (sent.starts_with(idle)) {
            said += idleAnswer;
            sent.remove_prefix(idle.size());
        } else if (sent.starts_with(noidle)) {
            said += noidleAnswer;
            sent.remove_prefix(noidle.size());
        } else {
            ADD_FAILURE() << "mpd is sent what it was not meant to: " << sent;
            break;
        }
    }
    return said;
}
std::string chattering(std::string_view sent) { return answerAll(sent, "changed: player\nOK\n", ""); }
std::string calm(std::string_view sent) { return answerAll(sent, "", "OK\n"); }
// An mpd that ends every idle at once, telling of no change.
std::string hasty(std::string_view sent) { return answerAll(sent, "OK\n", ""); }

const std::string noRead = "you don't have permission for \"status\"";
const std::string refusedLine = "No se pudo conectar con mpd en /run/mpd/socket: connection refused";

// An mpd whose player plays and pauses as it is told, and counts the
// commands it ran; idle tells of each change at once, as mpd's does.
struct ScriptedPlayer {
    std::string state;
    int commands = 0;
    bool news = false;    // a change idle has not told of yet
    bool idling = false;  // idle is waiting for news
};

std::string answerAsPlayer(ScriptedPlayer& player, std::string_view sent) {
    std::string said;
    while (!sent.empty()) {
        if (sent.starts_with(refresh)) {
            said += stateReply(player.state);
            sent.remove_prefix(refresh.size());
        } else if (sent.starts_with(idle)) {
            if (player.news) said += "changed: player\nOK\n";
            player.idling = !player.news;
            player.news = false;
            sent.remove_prefix(idle.size());
        } else if (sent.starts_with(noidle)) {
            if (player.idling) said += "OK\n";  // mpd ignores noidle when not idle
            player.idling = false;
            sent.remove_prefix(noidle.size());
        } else if (sent.starts_with(playCommand) || sent.starts_with(pauseCommand)) {
            bool play = sent.starts_with(playCommand);
            std::string state = play ? "play" : "pause";
            ++player.commands;
            player.news = player.news || state != player.state;
            player.state = state;
            said += commandReply(state);
            sent.remove_prefix((play ? playCommand : pauseCommand).size());
        } else {
            ADD_FAILURE() << "mpd is sent what it was not meant to: " << sent;
            break;
        }
    }
    return said;
}

// Clients asking for `word(i)` one a millisecond for a second, of an mpd
// that answers at once, its player in `state` at first: mpd runs some 25
// commands a second (after a first few at once), and every client is told
// a state within one pace of asking.
std::vector<Step> flood(std::string state, Word (*word)(int)) {
    auto player = std::make_shared<ScriptedPlayer>(ScriptedPlayer{state, 0, false, true});  // reached() left it idle
    Reply mpd = [player](std::string_view sent) { return answerAsPlayer(*player, sent); };
    std::vector<Step> steps = reached(0ms, state);
    for (int i = 1; i <= 1000; ++i) {
        steps.push_back(asks(Ms(i), Asker(i), word(i)));
        steps.push_back(answers(Ms(i), mpd));
    }
    return steps + answering(1001ms, 1100ms, mpd) +
           std::vector<Step>{allAnswered(1100ms, 1, 1000, 41ms), check(1100ms, [=](const Link&) {
                                 EXPECT_GE(player->commands, 20) << "commands mpd ran";
                                 EXPECT_LE(player->commands, 32) << "commands mpd ran";
                             })};
}

// mpd's elapsed time, in seconds, at a moment of a script.
using MpdTime = std::function<double(Ms)>;

// A playing mpd's answer to what it was sent, its time as mpdTime says at
// the moment: idle waits for news that never comes, noidle ends it.
std::string answerPlaying(std::string_view sent, double elapsed, std::string_view audio) {
    std::array<char, 32> text;
    std::snprintf(text.data(), text.size(), "%.3f", elapsed);
    return answerAll(sent, "", "OK\n", text.data(), audio);
}

// The seconds a Tiempo line of info shows, or -1.
int shownSeconds(const std::string& answer) {
    std::size_t at = answer.find("Tiempo: ");
    if (at == std::string::npos) return -1;
    unsigned minutes = 0, seconds = 0;
    if (std::sscanf(answer.c_str() + at, "Tiempo: %u:%u", &minutes, &seconds) != 2) return -1;
    return int(minutes * 60 + seconds);
}

// mpd's time as mpd and mpc show it: rounded, a half up.
int mpdShown(double elapsed) { return int(std::floor(elapsed + 0.5)); }

// mpd playing, its time as `time` says, reached at 0 and answering every
// millisecond up to `to`, and a client asking info every `every` from then
// on; each answer is judged by `judge` (the moment asked, the moment
// answered, the seconds shown). Its sound is `audio`, as mpd's status tells it.
std::vector<Step> clientsAskingWhilePlaying(const MpdTime& time, Ms every, Ms to,
                                            const std::function<void(Ms, Ms, int)>& judge,
                                            std::string audio = "44100:16:2") {
    std::array<char, 32> first;
    std::snprintf(first.data(), first.size(), "%.3f", time(0ms));
    std::vector<Step> steps = reached(0ms, "play", first.data(), audio);
    Asker client = 0;
    std::vector<std::pair<Asker, Ms>> pending;
    for (Ms at = 1ms; at <= to; at += 1ms) {
        steps.push_back(
            answers(at, [time, at, audio](std::string_view sent) { return answerPlaying(sent, time(at), audio); }));
        // mpd answers the refresh an info waits for within a millisecond; 5 ms is plenty.
        while (!pending.empty() && pending.front().second + 5ms <= at) {
            Ms asked = pending.front().second;
            steps.push_back(judged(at, pending.front().first, [judge, asked](Ms when, const std::string& answer) {
                judge(asked, when, shownSeconds(answer));
            }));
            pending.erase(pending.begin());
        }
        if (at % every == 0ms && at + 5ms <= to) {
            steps.push_back(asks(at, ++client, Word::info));
            pending.emplace_back(client, at);
        }
    }
    return steps;
}

// mpd 0.23's own answers to status and currentsong, as a real mpd gave
// them for silent FLAC files of CD sound made for the purpose: larga.flac
// holds 20 s though its header says 10 s (mpd plays it to its end, and
// decoded through ffmpeg, as larga.tak, is sought past 10 s), breve.flac
// holds 0.3 s, normal.flac 20 s. Each time field is mpd's own rounding of
// the elapsed time.
std::string capturedStatus(std::string_view state, std::string_view song, std::string_view elapsed,
                           std::string_view duration, std::string_view extra = {}) {
    std::string text = "volume: 100\nrepeat: 0\nrandom: 0\nsingle: 0\nconsume: 0\npartition: default\n"
                       "playlist: 11\nplaylistlength: 3\nmixrampdb: 0\nstate: " + std::string(state) + "\n" +
                       std::string(song);
    if (!elapsed.empty()) {
        double seconds = std::strtod(std::string(duration).c_str(), nullptr);
        text += "time: " + std::to_string(int(std::floor(std::strtod(std::string(elapsed).c_str(), nullptr) + 0.5))) +
                ":" + std::to_string(int(std::floor(seconds + 0.5))) + "\nelapsed: " + std::string(elapsed) +
                "\nbitrate: 4\nduration: " + std::string(duration) + "\naudio: 44100:16:2\n";
    }
    return text + std::string(extra) + "list_OK\n";
}
std::string largaReply(std::string_view state, std::string_view elapsed) {
    return capturedStatus(state, "song: 0\nsongid: 7\n", elapsed, "10.000", "nextsong: 1\nnextsongid: 8\n") +
           "file: larga.flac\nLast-Modified: 2027-01-03T13:36:48Z\nFormat: 44100:16:2\nTitle: Larga\nTime: 10\n"
           "duration: 10.000\nPos: 0\nId: 7\nlist_OK\nOK\n";
}
const std::string largaSought =
    capturedStatus("pause", "song: 2\nsongid: 9\n", "11.000", "10.000") +
    "file: larga.tak\nLast-Modified: 2027-01-03T13:38:25Z\nFormat: 44100:16:2\nTitle: Larga\nTime: 10\n"
    "duration: 10.000\nPos: 2\nId: 9\nlist_OK\nOK\n";
const std::string brevePaused =
    capturedStatus("pause", "song: 1\nsongid: 8\n", "0.000", "0.300", "nextsong: 2\nnextsongid: 9\n") +
    "file: breve.flac\nLast-Modified: 2027-01-03T13:36:48Z\nFormat: 44100:16:2\nTitle: Breve\nTime: 0\n"
    "duration: 0.300\nPos: 1\nId: 8\nlist_OK\nOK\n";
// normal.flac stopped by a seek past its end, with mpd's error, and the
// same once another client cleared it (mpd tells no news of that).
std::string normalStopped(std::string_view extra) {
    return capturedStatus("stop", "song: 0\nsongid: 10\n", "", "", extra) +
           "file: normal.flac\nLast-Modified: 2027-01-03T13:37:32Z\nFormat: 44100:16:2\nTitle: Normal\nTime: 20\n"
           "duration: 20.000\nPos: 0\nId: 10\nlist_OK\nOK\n";
}
const std::string capturedTail = "Volumen: 100%\nCola: {} de 3\nRepetir: no\nAleatorio: no\nSolo una: no\nConsumir: no\n";
std::string tailAt(int position) {
    std::string tail = capturedTail;
    return tail.replace(tail.find("{}"), 2, std::to_string(position));
}
std::string largaInfo(std::string_view state, std::string_view time, int position = 1) {
    return "Estado: " + std::string(state) + "\nCancion: Larga\nTiempo: " + std::string(time) + "\n" + tailAt(position);
}

const std::vector<LinkScript> linkScripts = {
    {"InfoIsAnsweredFromTheMirrorAtOnce",
     reached(0ms) + std::vector<Step>{asks(100ms, 1, Word::info), answered(100ms, 1, pausedInfo), sent(100ms, "")}},
    // mpd plays on from 590 s at the pace of the script's clock: info tells
    // its time at the moment of the answer, rounded as mpd rounds, from the
    // mirror while it is under a second old; after a quiet spell, from a
    // fresh status, one for every info that came meanwhile.
    {"ElapsedTimeIsMpdsAtTheMomentOfTheAnswer",
     reached(0ms, "play", "590.000") +
         std::vector<Step>{asks(400ms, 1, Word::info), answered(400ms, 1, playingInfo("9:50")),
                           asks(600ms, 2, Word::info), answered(600ms, 2, playingInfo("9:51")),
                           sent(600ms, ""), sent(950ms, noidle + refresh + idle),
                           says(1000ms, "OK\n" + stateReply("play", "591.000")), sent(1000ms, ""),
                           asks(5600ms, 3, Word::info), sent(5600ms, noidle + refresh + idle),
                           asks(5601ms, 4, Word::info), sent(5601ms, ""),
                           says(5602ms, "OK\n" + stateReply("play", "595.602")),
                           answered(5602ms, 3, playingInfo("9:56")), answered(5602ms, 4, playingInfo("9:56")),
                           asks(5700ms, 5, Word::info), answered(5700ms, 5, playingInfo("9:56")), sent(5700ms, "")}},
    // mpd's time to the millisecond as it writes it: 12.492 s, 5 ms on,
    // rounds to 0:12 (libmpdclient reads it as 12.499 s), 9 ms on to 0:13.
    {"ElapsedIsReadToTheMillisecond",
     reached(0ms, "play", "12.492") +
         std::vector<Step>{asks(5ms, 1, Word::info), answered(5ms, 1, playingInfo("0:12")),
                           asks(9ms, 2, Word::info), answered(9ms, 2, playingInfo("0:13"))}},
    // While clients keep asking, the mirror is asked for again before it
    // is a second old: none of them waits, each is told mpd's time, and mpd
    // is asked for its state about once a second.
    {"MirrorOfAPlayingMpdStaysFreshWhileAsked",
     clientsAskingWhilePlaying([](Ms at) { return 12 + at.count() / 1000.0; }, 100ms, 3100ms,
                               [](Ms asked, Ms when, int shown) {
                                   EXPECT_EQ(when, asked) << "the info asked at " << asked.count() << " ms waited";
                                   EXPECT_EQ(shown, mpdShown(12 + when.count() / 1000.0))
                                       << "answered at " << when.count() << " ms";
                               }) +
         std::vector<Step>{sentTimes(3100ms, refresh, 3, 3)}},
    // mpd's time stands still from 2 s to 6 s, then goes on: once a
    // refresh shows it, the clock adds nothing, with one step back at
    // most, and once it moves again no answer stays behind it.
    {"StalledStreamNeverFlipFlops",
     [] {
         auto time = [](Ms at) {
             double ms = double(at.count());
             return 12 + (ms < 2000 ? ms : ms < 6000 ? 2000 : ms - 4000) / 1000;
         };
         auto last = std::make_shared<int>(-1);
         auto stepsBack = std::make_shared<int>(0);
         return clientsAskingWhilePlaying(time, 300ms, 9000ms, [=](Ms, Ms when, int shown) {
             int mpds = mpdShown(time(when));
             // mpd's time reaches the server a moment after mpd read it:
             // at a half second, one less.
             int least = mpdShown(time(when - 5ms));
             std::string where = "answered at " + std::to_string(when.count()) + " ms";
             EXPECT_GE(shown, least) << where;
             EXPECT_LE(shown, mpds + 1) << where;
             // A second to see the stall, and a second for the refresh that shows it.
             if (when >= 4000ms) {
                 EXPECT_LE(shown, mpds) << where;
             }
             if (shown < *last) {
                 ++*stepsBack;
                 EXPECT_EQ(shown, *last - 1) << where;
             }
             EXPECT_LE(*stepsBack, 1) << "the time went back again, " << where;
             *last = shown;
         });
     }()},
    // mpd's time stands still from 2 s to 6 s, then catches up with the
    // clock twenty times as fast (as it does once its output takes sound
    // again, or mpd goes on after a signal stopped it): no answer stays
    // behind it meanwhile.
    {"StallThatEndsCatchingUpIsFollowed",
     [] {
         auto time = [](Ms at) {
             double ms = double(at.count());
             if (ms < 2000) return 12 + ms / 1000;
             if (ms < 6000) return 14.0;
             return std::min(12 + ms / 1000, 14 + 20 * (ms - 6000) / 1000);
         };
         return clientsAskingWhilePlaying(time, 50ms, 8000ms, [=](Ms, Ms when, int shown) {
             std::string where = "answered at " + std::to_string(when.count()) + " ms";
             EXPECT_GE(shown, mpdShown(time(when - 5ms))) << where;
             if (when >= 4000ms) {
                 EXPECT_LE(shown, mpdShown(time(when))) << where;
             }
         });
     }()},
    // mpd catches up after a stall, then crawls at a fifth of the clock's
    // pace: the mirror stays on mpd's word, and no answer runs ahead of it.
    {"StreamThatCrawlsAfterCatchingUpIsToldAsMpdTellsIt",
     [] {
         auto time = [](Ms at) {
             double ms = double(at.count());
             if (ms < 2000) return 12 + ms / 1000;
             if (ms < 6000) return 14.0;
             if (ms < 6100) return 14 + 20 * (ms - 6000) / 1000;
             return 16 + 0.2 * (ms - 6100) / 1000;
         };
         return clientsAskingWhilePlaying(time, 700ms, 10000ms, [=](Ms, Ms when, int shown) {
             std::string where = "answered at " + std::to_string(when.count()) + " ms";
             EXPECT_GE(shown, mpdShown(time(when - 5ms))) << where;
             if (when >= 8000ms) {
                 EXPECT_LE(shown, mpdShown(time(when))) << where;
             }
         });
     }()},
    // mpd's time moves a chunk of sound at a time (a quarter of a second
    // for 8 kHz mono, as mpd shows it): a refresh just after the last
    // status may show a whole chunk more than the clock went on, and info
    // is still answered from the mirror at once.
    {"ChunkOfSoundBetweenCloseStatusesIsKeepingPace",
     reached(0ms, "play", "12.000") +
         std::vector<Step>{says(100ms, "changed: mixer\nOK\n"), sent(100ms, refresh + idle),
                           says(101ms, stateReply("play", "12.251")), asks(200ms, 1, Word::info),
                           answered(200ms, 1, playingInfo("0:12")), sent(200ms, "")}},
    // mpd keeping the clock's pace, its statuses 0.8 s apart, then 1 s: the
    // pace is judged over the whole stretch, and it keeps it; info is
    // answered from the mirror at once.
    {"PaceIsJudgedOverTheWholeStretchOfCloseStatuses",
     reached(0ms, "play", "12.000") +
         std::vector<Step>{says(800ms, "changed: mixer\nOK\n"), sent(800ms, refresh + idle),
                           says(800ms, stateReply("play", "12.800")),
                           says(1800ms, "changed: mixer\nOK\n"), sent(1800ms, refresh + idle),
                           says(1800ms, stateReply("play", "13.800")), asks(1900ms, 1, Word::info),
                           answered(1900ms, 1, playingInfo("0:14")), sent(1900ms, "")}},
    // mpd held still since before 0 s (stopped by a signal, its time 12 s
    // and no further), then from 0.6 s catching up four times as fast as
    // the clock: the status at 0.8 s, 0.8 s on in 0.2 s, is mpd catching up,
    // and only mpd knows its time then; info is told it from a fresh status.
    {"TimeAheadOfTheClockBetweenCloseStatusesIsCatchingUp",
     reached(0ms, "play", "12.000") +
         std::vector<Step>{says(600ms, "changed: mixer\nOK\n"), sent(600ms, refresh + idle),
                           says(600ms, stateReply("play", "12.000")),
                           says(800ms, "changed: mixer\nOK\n"), sent(800ms, refresh + idle),
                           says(800ms, stateReply("play", "12.800")), asks(1000ms, 1, Word::info),
                           sent(1000ms, noidle + refresh + idle), says(1001ms, "OK\n" + stateReply("play", "13.604")),
                           answered(1001ms, 1, playingInfo("0:14"))}},
    // The times and lengths mpd gave, shown as mpc showed them at the same
    // moment: a time past the length the header states, playing and paused
    // after a seek, and a length under half a second.
    {"TimesAndLengthsAreShownAsMpdGivesThem",
     [] {
         std::vector<Step> steps = reached(0ms);
         Ms at = 0ms;
         for (auto [status, shown] : std::vector<std::pair<std::string, std::string>>{
                  {largaReply("play", "11.200"), largaInfo("reproduciendo", "0:11 / 0:10")},  // mpc 0:11/0:10
                  {largaSought, largaInfo("en pausa", "0:11 / 0:10", 3)},                    // mpc 0:11/0:10
                  {brevePaused, "Estado: en pausa\nCancion: Breve\nTiempo: 0:00 / 0:00\n" + tailAt(2)}}) {  // mpc 0:00/0:00
             steps = steps + std::vector<Step>{says(at += 100ms, "changed: player\nOK\n"), sent(at, refresh + idle),
                                               says(at += 10ms, status), asks(at, 1, Word::info),
                                               answered(at, 1, shown)};
         }
         return steps;
     }()},
    // mpd 9.8 s into a file whose header says 10 s: the clock carries info
    // to 9.95 s, and no further; past the length only mpd knows whether it
    // plays on, and each info is told mpd's own time from a fresh status.
    {"TheClockStopsAtTheSongsLengthAndMpdTellsWhatComesAfter",
     reached(0ms) +
         std::vector<Step>{says(100ms, "changed: player\nOK\n"), sent(100ms, refresh + idle),
                           says(100ms, largaReply("play", "9.800")), asks(250ms, 1, Word::info),
                           answered(250ms, 1, largaInfo("reproduciendo", "0:10 / 0:10")), sent(250ms, ""),
                           asks(350ms, 2, Word::info), sent(350ms, noidle + refresh + idle),
                           says(351ms, "OK\n" + largaReply("play", "10.051")),
                           answered(351ms, 2, largaInfo("reproduciendo", "0:10 / 0:10")),
                           asks(900ms, 3, Word::info), sent(900ms, noidle + refresh + idle),
                           says(901ms, "OK\n" + largaReply("play", "10.601")),
                           answered(901ms, 3, largaInfo("reproduciendo", "0:11 / 0:10"))}},
    // mpd sends no news when another client clears its error: the error is
    // shown from a status a second old at most, asked for again before
    // then while clients ask, and asked for anew after a quiet spell.
    {"AnErrorAnotherClientClearedIsNotShown",
     reached(0ms) +
         std::vector<Step>{
             says(100ms, "changed: player\nOK\n"), sent(100ms, refresh + idle),
             says(100ms, normalStopped("error: Decoder failed to seek\n")), asks(200ms, 1, Word::info),
             answered(200ms, 1, "Estado: detenido\nError: Decoder failed to seek\nCancion: Normal\n" + tailAt(1)),
             sent(1049ms, ""), sent(1050ms, noidle + refresh + idle), says(1051ms, "OK\n" + normalStopped("")),
             asks(1200ms, 2, Word::info), answered(1200ms, 2, "Estado: detenido\nCancion: Normal\n" + tailAt(1)),
             says(2000ms, "changed: player\nOK\n"), sent(2000ms, refresh + idle),
             says(2000ms, normalStopped("error: Decoder failed to seek\n")), sent(6000ms, ""),
             asks(6000ms, 3, Word::info), sent(6000ms, noidle + refresh + idle),
             says(6001ms, "OK\n" + normalStopped("")),
             answered(6001ms, 3, "Estado: detenido\nCancion: Normal\n" + tailAt(1))}},
    // mpd's time at the pace a real mpd showed with an output that takes
    // sound at half the pace of the clock (0.251 s in 0.505 s), a chunk of
    // CD sound at a time: after a second to see it, no answer runs ahead of
    // mpd's time, and none stays behind it.
    {"ATimeSlowerThanTheClockIsToldAsMpdTellsIt",
     [] {
         auto time = [](Ms at) {
             double chunk = 4096.0 / (44100 * 4);
             return 12 + std::floor(0.251 / 0.505 * double(at.count()) / 1000 / chunk) * chunk;
         };
         return clientsAskingWhilePlaying(time, 130ms, 10000ms, [=](Ms, Ms when, int shown) {
             std::string where = "answered at " + std::to_string(when.count()) + " ms";
             EXPECT_GE(shown, mpdShown(time(when - 5ms))) << where;
             if (when >= 1000ms) {
                 EXPECT_LE(shown, mpdShown(time(when))) << where;
             }
         });
     }()},
    // A file that decodes at half the clock's pace steps its time a chunk
    // on and then a few milliseconds back, as a real mpd showed (2.026,
    // 2.023, 2.045, 2.042 s). Here in 8 kHz mono's quarter-second chunks,
    // with clients asking as often as mpd is asked: a step back of 3 ms is
    // no seek, the slow time is followed still, and no answer runs ahead.
    {"ASlowTimeThatStepsBackAMomentIsStillSlow",
     [] {
         auto time = [](Ms at) {
             constexpr double chunk = 4096.0 / (8000 * 2);
             double back = at.count() / 50 % 2 ? 0.003 : 0;
             return 12 + std::floor(0.5 * double(at.count()) / 1000 / chunk) * chunk - back;
         };
         return clientsAskingWhilePlaying(
             time, 50ms, 6000ms,
             [=](Ms, Ms when, int shown) {
                 std::string where = "answered at " + std::to_string(when.count()) + " ms";
                 EXPECT_GE(shown, mpdShown(time(when - 5ms) - 0.003)) << where;
                 if (when >= 1000ms) {
                     EXPECT_LE(shown, mpdShown(time(when))) << where;
                 }
             },
             "8000:16:1");
     }()},
    // 8 kHz mono moves mpd's time a quarter of a second at a time: that is
    // keeping pace, and while clients ask, mpd is asked about once a second
    // and no info waits; the time told is within a chunk of mpd's.
    {"CoarseChunksOfSoundKeepThePace",
     [] {
         constexpr double chunk = 4096.0 / (8000 * 2);
         auto time = [](Ms at) { return 12 + std::floor(double(at.count()) / 1000 / chunk) * chunk; };
         return clientsAskingWhilePlaying(
                    time, 100ms, 3100ms,
                    [=](Ms asked, Ms when, int shown) {
                        EXPECT_EQ(when, asked) << "the info asked at " << asked.count() << " ms waited";
                        EXPECT_GE(shown, mpdShown(time(when) - chunk)) << "answered at " << when.count() << " ms";
                        EXPECT_LE(shown, mpdShown(time(when) + chunk)) << "answered at " << when.count() << " ms";
                    },
                    "8000:16:1") +
                std::vector<Step>{sentTimes(3100ms, refresh, 3, 3)};
     }()},
    // 0.15 s on from 599.8 s, mpd's status says 600, and so does info.
    {"ElapsedTimeStopsAtTheSongsLength",
     reached(0ms, "play", "599.800") +
         std::vector<Step>{asks(150ms, 1, Word::info), answered(150ms, 1, playingInfo("10:00"))}},
    // Paused at each time, mpd's status (its time field) and mpc show these
    // seconds: the nearest, a half up.
    {"ElapsedSecondsAreRoundedAsMpdRoundsThem",
     [] {
         std::vector<Step> steps = reached(0ms, "pause", "0.000");
         Ms at = 0ms;
         for (auto [elapsed, shown] : std::vector<std::pair<std::string, std::string>>{
                  {"1.200", "0:01"}, {"1.499", "0:01"}, {"1.500", "0:02"}, {"1.733", "0:02"},
                  {"61.500", "1:02"}, {"119.900", "2:00"}}) {
             steps = steps + std::vector<Step>{
                 says(at += 100ms, "changed: player\nOK\n"), sent(at, refresh + idle),
                 says(at += 10ms, stateReply("pause", elapsed)), asks(at, 1, Word::info),
                 answered(at, 1, "Estado: en pausa\n" + song + "Tiempo: " + shown + " / 10:00\n" + infoTail)};
         }
         return steps;
     }()},
    // Asked, an old mirror is asked for again once a second at most; not
    // asked, mpd is asked nothing.
    {"MirrorAskedForIsRefreshedOnceASecondAndOnlyWhileAsked",
     reached(0ms) + std::vector<Step>{asks(100ms, 1, Word::info), answered(100ms, 1, pausedInfo), sent(100ms, ""),
                                      asks(900ms, 2, Word::info), answered(900ms, 2, pausedInfo), sent(900ms, ""),
                                      sent(1000ms, noidle + refresh + idle),
                                      says(1010ms, "OK\n" + stateReply("pause")), sent(1010ms, ""),
                                      asks(1500ms, 3, Word::info), answered(1500ms, 3, pausedInfo),
                                      sent(2009ms, ""), sent(2010ms, noidle + refresh + idle),
                                      says(2020ms, "OK\n" + stateReply("pause")), sent(9000ms, ""),
                                      asks(9000ms, 4, Word::info), answered(9000ms, 4, pausedInfo),
                                      sent(9000ms, noidle + refresh + idle)}},
    // mpd frozen while idle: the refresh that info brings falls due, and
    // from then on info is told that mpd does not answer.
    {"FrozenMpdIsNoticedThroughTheRefresh",
     reached(0ms, "pause") +
         std::vector<Step>{asks(100ms, 1, Word::info), answered(100ms, 1, pausedInfo),
                           sent(1000ms, noidle + refresh + idle), asks(2900ms, 2, Word::info),
                           answered(2900ms, 2, pausedInfo), asks(3000ms, 3, Word::info),
                           failed(3000ms, 3, "Error de mpd: connection timed out"), dials(3100ms)}},
    // Playing, an info on a mirror over a second old waits for the refresh
    // on its way, and is told the time-out with it.
    {"FrozenMpdWhilePlayingIsNoticedThroughTheRefresh",
     reached(0ms, "play") +
         std::vector<Step>{asks(100ms, 1, Word::info), answered(100ms, 1, playingInfo("0:12")),
                           sent(950ms, noidle + refresh + idle), asks(2900ms, 2, Word::info),
                           failed(2950ms, 2, "Error de mpd: connection timed out"), asks(3000ms, 3, Word::info),
                           failed(3000ms, 3, "Error de mpd: connection timed out"), dials(3050ms)}},
    // The word ran; only the state that follows it was refused.
    {"WordDoneButItsStateRefusedIsToldAsDone",
     reached(0ms) +
         std::vector<Step>{asks(100ms, 1, Word::play), sent(100ms, noidle + playCommand + idle),
                           says(150ms, "OK\nlist_OK\nACK [4@1] {status} you don't have permission for \"status\"\n"),
                           done(150ms, 1, Word::play, "Error de mpd: you don't have permission for \"status\"")}},
    // The word sent behind a refresh that mpd refused is told as mpd
    // answers it, and the connection ends after it.
    {"WordSentBehindARefusedRefreshIsToldAsMpdAnswersIt",
     std::vector<Step>{dials(0ms), connects(0ms), says(0ms, greeting), sent(0ms, refresh + idle),
                       asks(10ms, 1, Word::play), sent(10ms, noidle + playCommand + idle),
                       says(20ms, "ACK [4@0] {status} you don't have permission for \"status\"\nOK\nlist_OK\n"
                                  "ACK [4@1] {status} you don't have permission for \"status\"\n"),
                       done(20ms, 1, Word::play, "Error de mpd: you don't have permission for \"status\""),
                       check(20ms, [](const Link& link) { EXPECT_TRUE(linkSocket(link) == LinkSocket::none); }),
                       dials(120ms)}},
    // Numbers no mpd can send, as libmpdclient reads them (a negative
    // time wraps around), are shown as unknown; the rest of the state is shown.
    {"NumbersMpdCannotMeanAreShownUnknown",
     reached(0ms) +
         std::vector<Step>{
             says(100ms, "changed: player\nOK\n"), sent(100ms, refresh + idle),
             says(200ms, "volume: 1215752191\nrepeat: 0\nrandom: 0\nplaylistlength: 3\nstate: pause\nsong: 99\n"
                         "songid: 1\ntime: 0:-10\nelapsed: -5.000\nlist_OK\n" + songPairs + "list_OK\nOK\n"),
             asks(300ms, 1, Word::info),
             answered(300ms, 1,
                      "Estado: en pausa\n" + song +
                          "Tiempo: desconocido / desconocido\nVolumen: desconocido\nCola: desconocida\n"
                          "Repetir: no\nAleatorio: no\nSolo una: no\nConsumir: no\n"),
             says(400ms, "changed: player\nOK\n"), sent(400ms, refresh + idle),
             says(500ms, "volume: 50\nrepeat: 0\nrandom: 0\nplaylistlength: 3\nstate: play\nsong: 0\n"
                         "songid: 1\ntime: 0:600\nelapsed: -5.000\nlist_OK\n" + songPairs + "list_OK\nOK\n"),
             asks(600ms, 2, Word::info),
             answered(600ms, 2, "Estado: reproduciendo\n" + song + "Tiempo: desconocido / 10:00\n" + infoTail)}},
    {"StreamWithoutTitleShowsItsName",
     reached(0ms) + std::vector<Step>{
         asks(100ms, 1, Word::play), sent(100ms, noidle + playCommand + idle),
         says(150ms, "OK\nlist_OK\n" + statusPairs("play") +
                         "list_OK\nfile: http://192.0.2.1:8000/stream\nName: Radio \x01Uno\nPos: 0\nId: 1\nlist_OK\nOK\n"),
         answered(150ms, 1, "Estado: reproduciendo\nCancion: Radio \xEF\xBF\xBDUno\n")}},
    {"MpdsErrorIsShownInInfo",
     reached(0ms) + std::vector<Step>{
         asks(100ms, 1, Word::play), sent(100ms, noidle + playCommand + idle),
         says(150ms, "OK\nlist_OK\nvolume: 50\nrepeat: 0\nrandom: 0\nplaylistlength: 3\nstate: stop\nsong: 0\n"
                     "songid: 1\nerror: Failed to decode x.flac\nlist_OK\n" + songPairs + "list_OK\nOK\n"),
         answered(150ms, 1, "Estado: detenido\nError: Failed to decode x.flac\n" + song),
         asks(200ms, 2, Word::info),
         answered(200ms, 2, "Estado: detenido\nError: Failed to decode x.flac\n" + song + infoTail)}},
    {"PlayLeavesIdleAndIsAnsweredWithTheState",
     reached(0ms) + std::vector<Step>{asks(100ms, 1, Word::play), sent(100ms, noidle + playCommand + idle),
                                      says(150ms, "OK\n" + commandReply("play")), answered(150ms, 1, playAnswer),
                                      asks(200ms, 2, Word::pause), sent(200ms, noidle + pauseCommand + idle),
                                      says(250ms, "OK\n" + commandReply("pause")), answered(250ms, 2, pauseAnswer)}},
    // One command of words on its way at most: those asked meanwhile go
    // as one, the last deciding, and are all told the state after it.
    {"WordsAskedWhileOneIsOnItsWayGoAsOneTheLastDeciding",
     reached(0ms) + std::vector<Step>{asks(100ms, 1, Word::play), sent(100ms, noidle + playCommand + idle),
                                      asks(110ms, 2, Word::play), asks(120ms, 3, Word::pause),
                                      asks(130ms, 4, Word::pause), sent(130ms, ""),
                                      says(150ms, "OK\n" + commandReply("play")), answered(150ms, 1, playAnswer),
                                      sent(150ms, noidle + pauseCommand + idle),
                                      says(200ms, "OK\n" + commandReply("pause")), answered(200ms, 2, pauseAnswer),
                                      answered(200ms, 3, pauseAnswer), answered(200ms, 4, pauseAnswer)}},
    // A flood reaches mpd a few tens of times a second, whether its words
    // change the player or not: each command asks mpd's player for a status.
    {"AFloodOfTogglesReachesMpdAFewTensOfTimesASecond",
     flood("pause", [](int i) { return i % 2 ? Word::play : Word::pause; })},
    {"AFloodOfPlayWhilePlayingReachesMpdAFewTensOfTimesASecond", flood("play", [](int) { return Word::play; })},
    {"PlayRefusedByMpdIsItsFailure",
     reached(0ms) + std::vector<Step>{asks(100ms, 1, Word::play), sent(100ms, noidle + playCommand + idle),
                                      says(150ms, "OK\nACK [50@0] {play} Playlist is empty\n"),
                                      failed(150ms, 1, "Error de mpd: playlist is empty")}},
    {"PlayIsTriedOnceMoreWhenMpdClosesAWorkingConnection",
     reached(0ms) + std::vector<Step>{asks(100ms, 1, Word::play), closes(200ms), dials(200ms), connects(200ms),
                                      says(200ms, greeting), sent(200ms, noidle + playCommand + idle + playCommand + idle),
                                      says(300ms, commandReply("play")), answered(300ms, 1, playAnswer)}},
    {"PlayIsTriedNoMoreThanOnceMore",
     reached(0ms) + std::vector<Step>{asks(100ms, 1, Word::play), closes(200ms), dials(200ms), connects(200ms),
                                      says(200ms, greeting), closes(300ms),
                                      failed(300ms, 1, "Error de mpd: connection closed"),
                                      // The pause since mpd was last up: 100 ms, then 200.
                                      dials(500ms), refused(500ms), asks(600ms, 2, Word::play), dials(600ms),
                                      refused(600ms),
                                      failed(600ms, 2, "No se pudo conectar con mpd en /run/mpd/socket: connection refused")}},
    {"PauseBetweenAttemptsDoublesAndStartsAgainOnceALinkHasStayedUp",
     std::vector<Step>{dials(0ms), refused(0ms), dials(100ms), refused(100ms), dials(300ms), refused(300ms)} +
         reached(700ms) + std::vector<Step>{closes(5700ms), dials(5800ms), refused(5800ms), dials(6000ms)}},
    {"MpdThatClosesOnIdleIsTriedAsOneThatRefuses", flapping([](Ms at) { return closes(at); })},
    {"MpdThatAnswersIdleWithAnErrorIsTriedAsOneThatRefuses",
     flapping([](Ms at) { return says(at, "ACK [5@0] {idle} no\n"); })},
    {"MpdThatAnswersIdleWithGarbageIsTriedAsOneThatRefuses",
     flapping([](Ms at) { return says(at, "no pair here\n"); })},
    {"InfoWaitsWhileTheMirrorIsKnownToBeOutOfDate",
     reached(0ms) + std::vector<Step>{says(100ms, "changed: player\nOK\n"), sent(100ms, refresh + idle),
                                      asks(150ms, 1, Word::info), says(200ms, stateReply("play", "20.000")),
                                      answered(200ms, 1, playingInfo("0:20"))}},
    {"InfoWaitsForAPlayOnItsWay",
     reached(0ms) + std::vector<Step>{asks(100ms, 1, Word::play), asks(120ms, 2, Word::info),
                                      sent(120ms, noidle + playCommand + idle),
                                      says(150ms, "OK\n" + commandReply("play")), answered(150ms, 1, playAnswer),
                                      answered(150ms, 2, playingInfo("0:12"))}},
    {"IdleAnswerBegunAndLeftUnfinishedTimesOut",
     reached(0ms) + std::vector<Step>{says(100ms, "changed: player\n"),
                                      // An mpd that has just timed out fails what comes at once.
                                      asks(2150ms, 1, Word::info), failed(2150ms, 1, timedOut), dials(2200ms)}},
    {"RequestDeadlineHoldsForAnMpdThatIsSlowButAlive",
     std::vector<Step>{dials(0ms), connects(0ms), asks(100ms, 1, Word::play), says(1500ms, greeting),
                       sent(1500ms, playCommand + idle), failed(2100ms, 1, timedOut),
                       says(3000ms, commandReply("play")), asks(3100ms, 2, Word::info),
                       answered(3100ms, 2, playingInfo("0:12"))}},
    {"NoGreetingTimesOutAndTheNextPlaceIsTriedAfterARefusal",
     std::vector<Step>{dials(0ms, 0), refused(0ms, ENOENT), dials(0ms, 1), connects(0ms), asks(500ms, 1, Word::info),
                       failed(2000ms, 1, "No se pudo conectar con mpd en 127.0.0.1:6600: connection timed out"),
                       dials(2100ms, 0)},
     {"/run/mpd/socket", "127.0.0.1"}},
    {"MalformedGreetingEndsTheConnection",
     std::vector<Step>{dials(0ms), connects(0ms), asks(0ms, 1, Word::info), says(0ms, "HELLO\n"),
                       failed(0ms, 1, "No se pudo conectar con mpd en /run/mpd/socket: malformed greeting"),
                       dials(100ms)}},
    // A state that lacks its status or its song is no state: the info
    // waiting for it is told so, and the connection ends.
    {"RefreshAnsweredWithoutItsSongIsMalformed",
     std::vector<Step>{dials(0ms), connects(0ms), says(0ms, greeting), sent(0ms, refresh + idle),
                       asks(0ms, 1, Word::info), says(10ms, statusPairs("pause") + "list_OK\nOK\n"),
                       failed(10ms, 1, "Error de mpd: malformed response"), dials(110ms)}},
    {"RefreshAnsweredWithoutItsStatusIsMalformed",
     std::vector<Step>{dials(0ms), connects(0ms), says(0ms, greeting), sent(0ms, refresh + idle),
                       asks(0ms, 1, Word::info), says(10ms, "list_OK\n" + songPairs + "list_OK\nOK\n"),
                       failed(10ms, 1, "Error de mpd: malformed response"), dials(110ms)}},
    {"PasswordGoesFirst",
     std::vector<Step>{dials(0ms), connects(0ms), says(0ms, greeting),
                       sent(0ms, "password \"cla\\\"ve\"\n" + refresh + idle), says(0ms, "OK\n" + stateReply("pause")),
                       asks(100ms, 1, Word::info), answered(100ms, 1, pausedInfo)},
     {"/run/mpd/socket"},
     "cla\"ve"},
    // No word goes out before the password is taken: a refused one is what
    // every word and info waiting is told, as mpd tells it.
    {"WrongPasswordIsMpdsError",
     std::vector<Step>{dials(0ms), connects(0ms), asks(0ms, 1, Word::info), asks(0ms, 2, Word::play),
                       says(0ms, greeting), sent(0ms, "password \"mal\"\n" + refresh + idle),
                       says(10ms, "ACK [3@0] {password} incorrect password\n"),
                       failed(10ms, 1, "Error de mpd: incorrect password"),
                       failed(10ms, 2, "Error de mpd: incorrect password"), dials(110ms),
                       // A refusal right after the greeting stands until the next attempt tells otherwise.
                       asks(200ms, 3, Word::pause), failed(200ms, 3, "Error de mpd: incorrect password"),
                       connects(200ms), says(200ms, greeting), sent(200ms, "password \"mal\"\n" + refresh + idle),
                       says(210ms, "ACK [3@0] {password} incorrect password\n"), dials(410ms)},
     {"/run/mpd/socket"},
     "mal"},
    {"InfoWhileMpdIsAwayTriesAtOnce",
     std::vector<Step>{dials(0ms), refused(0ms), asks(50ms, 1, Word::info)} + reached(50ms) +
         std::vector<Step>{answered(50ms, 1, pausedInfo)}},
    {"WhatAnEndlessAnswerFeedsTheSongIsBounded",
     reached(0ms) +
         std::vector<Step>{says(100ms, "changed: player\nOK\n"), sent(100ms, refresh + idle),
                           says(200ms, statusPairs("pause") + "list_OK\n" + endlessArtists),
                           check(200ms,
                                 [](const Link& link) {
                                     ASSERT_TRUE(linkSocket(link) != LinkSocket::none);
                                     std::size_t kept = tagCount(linkHeld(link).song, MPD_TAG_ARTIST);
                                     EXPECT_GT(kept, 0u);
                                     EXPECT_LT(kept * 1000, endlessArtists.size() / 2) << "artists kept";
                                 }),
                           says(300ms, "list_OK\nOK\n"), asks(400ms, 1, Word::info),
                           answered(400ms, 1, "Estado: en pausa\nCancion: x.flac\nTiempo: 0:12 / 10:00\n" + infoTail)}},
    // The song is given only what the mirror shows: no tag it does not
    // show, and of those it shows, the first value alone.
    {"ASongOfManyTagsIsGivenOnlyWhatIsShown",
     reached(0ms) +
         std::vector<Step>{says(100ms, "changed: player\nOK\n"), sent(100ms, refresh + idle),
                           says(200ms, statusPairs("pause") + "list_OK\n" + manyTags),
                           check(200ms,
                                 [](const Link& link) {
                                     ASSERT_TRUE(linkSocket(link) != LinkSocket::none);
                                     const mpd_song* song = linkHeld(link).song;
                                     ASSERT_TRUE(song);
                                     EXPECT_EQ(tagCount(song, MPD_TAG_GENRE), 0u);
                                     EXPECT_EQ(tagCount(song, MPD_TAG_ARTIST), 1u);
                                     EXPECT_EQ(tagCount(song, MPD_TAG_TITLE), 1u);
                                 }),
                           says(300ms, "list_OK\nOK\n"), asks(400ms, 1, Word::info),
                           answered(400ms, 1, pausedInfo)}},
    // An mpd that answers idle with a change at once, for a second: the
    // refreshes are spaced, and info is still answered; then, after a quiet
    // time, one change is followed at once.
    {"ChatteringMpdIsRefreshedAFewTensOfTimesASecondAtMost",
     reached(0ms, "play") + std::vector<Step>{says(1ms, "changed: player\nOK\n")} +
         answering(2ms, 499ms, chattering) +
         std::vector<Step>{asks(500ms, 1, Word::info), answers(500ms, chattering),
                           answered(500ms, 1, playingInfo("0:12"))} +
         answering(501ms, 1000ms, chattering) + answering(1001ms, 1100ms, calm) +
         std::vector<Step>{sentTimes(1100ms, refresh, 10, 30), sent(1999ms, ""),
                           says(2000ms, "changed: player\nOK\n"), sent(2000ms, refresh + idle)}},
    // After a quiet time, an mpd that chatters within one millisecond has
    // a few refreshes at once, four, and then one each 50 ms.
    {"ChatteringAfterAQuietTimeIsRefreshedAFewTimesAtOnceThenPaced",
     reached(0ms, "play") + std::vector<Step>{says(1000ms, "changed: player\nOK\n")} +
         answering(1000ms, 1000ms, chattering) + answering(1000ms, 1000ms, chattering) +
         answering(1000ms, 1000ms, chattering) + answering(1000ms, 1000ms, chattering) +
         answering(1000ms, 1000ms, chattering) + answering(1000ms, 1000ms, chattering) +
         std::vector<Step>{sentTimes(1000ms, refresh, 4, 4)} + answering(1001ms, 1049ms, chattering) +
         std::vector<Step>{sentTimes(1049ms, refresh, 0, 0), sentTimes(1050ms, refresh, 1, 1)}},
    // The news a word brings, just after the state was taken, is followed at once.
    {"NewsOfAWordIsRefreshedAtOnce",
     reached(0ms) + std::vector<Step>{asks(10ms, 1, Word::play), sent(10ms, noidle + playCommand + idle),
                                      says(20ms, "OK\n" + commandReply("play") + "changed: player\nOK\n"),
                                      answered(20ms, 1, playAnswer), sent(20ms, refresh + idle)}},
    // What is fed of the status and of the song is bounded for each on its own.
    {"ALongStatusLeavesTheSongItsShare",
     reached(0ms) + std::vector<Step>{says(100ms, "changed: player\nOK\n"), sent(100ms, refresh + idle),
                                      says(200ms, longStatus + "list_OK\n" + songPairs + "list_OK\nOK\n"),
                                      asks(300ms, 1, Word::info), answered(300ms, 1, pausedInfo)}},
    {"ALineLongerThanTheLinkTakesIsCut",
     reached(0ms) +
         std::vector<Step>{says(100ms, "changed: player\nOK\n"), sent(100ms, refresh + idle),
                           // In two pieces, the line's cut falling in the second.
                           says(200ms, statusPairs("pause") + "list_OK\nfile: x.flac\nTitle: " + std::string(40 * 1024, 't')),
                           says(200ms, std::string(160 * 1024, 't')),
                           check(200ms,
                                 [](const Link& link) {
                                     ASSERT_TRUE(linkSocket(link) != LinkSocket::none);
                                     EXPECT_LE(linkHeld(link).line, 64u * 1024) << "the line kept whole";
                                 }),
                           says(300ms, "\nlist_OK\nOK\n"),
                           // The cut line is the title: the state taken, info is answered from it.
                           asks(400ms, 1, Word::info),
                           judged(400ms, 1,
                                  [](Ms when, const std::string& answer) {
                                      EXPECT_EQ(when, 400ms);
                                      EXPECT_TRUE(answer.starts_with("Estado: en pausa\nCancion: ttt")) << answer;
                                  }),
                           sent(400ms, "")}},
    {"ALineThatIsNoPairEndsTheConnection",
     reached(0ms) + std::vector<Step>{says(100ms, "no pair here\n"), dials(200ms)}},
    // Requests while mpd is away bring the attempt due at a pause's end
    // forward, once a pause: without them, attempts go at 0, 100, 300, 700
    // and 1500 ms; with them, at 10 ms in the first pause, 150 in the second
    // and 690 in the third, and none at 700, whose place that one took. A
    // request after a quiet time finds mpd back at once.
    {"RequestsBringAnAttemptForwardOnceAPause",
     std::vector<Step>{dials(0ms), refused(0ms), asks(10ms, 1, Word::info), dials(10ms), refused(10ms),
                       failed(10ms, 1, refusedLine), asks(20ms, 2, Word::play), failed(20ms, 2, refusedLine),
                       asks(150ms, 3, Word::info), dials(150ms), refused(150ms), failed(150ms, 3, refusedLine),
                       asks(200ms, 4, Word::info), failed(200ms, 4, refusedLine), asks(690ms, 5, Word::info),
                       dials(690ms), refused(690ms), failed(690ms, 5, refusedLine), asks(695ms, 6, Word::info),
                       failed(695ms, 6, refusedLine), asks(1400ms, 7, Word::info)} +
         reached(1400ms) + std::vector<Step>{answered(1400ms, 7, pausedInfo)}},
    // mpd that greets, then refuses the password: requests are answered at
    // once with its refusal, and the attempts go in their turn.
    {"RefusalRightAfterTheGreetingIsAnsweredAtOnceAndTriedInTurn",
     std::vector<Step>{dials(0ms), connects(0ms), says(0ms, greeting),
                       sent(0ms, "password \"mal\"\n" + refresh + idle),
                       says(0ms, "ACK [3@0] {password} incorrect password\n"), asks(10ms, 1, Word::info),
                       failed(10ms, 1, "Error de mpd: incorrect password"), asks(50ms, 2, Word::play),
                       failed(50ms, 2, "Error de mpd: incorrect password"), dials(100ms), connects(100ms),
                       says(100ms, greeting), says(100ms, "ACK [3@0] {password} incorrect password\n"),
                       asks(200ms, 3, Word::info), failed(200ms, 3, "Error de mpd: incorrect password"),
                       dials(300ms)},
     {"/run/mpd/socket"},
     "mal"},
    // mpd that lets the server control it but not read it: its refusal of
    // the state stands for no request, and each word, run on a connection
    // of its own, leaves the next free to try at once.
    {"MpdThatMayNotBeReadRunsEveryWord",
     std::vector<Step>{dials(0ms), connects(0ms), says(0ms, greeting), says(0ms, "ACK [4@0] {status} " + noRead + "\n"),
                       asks(10ms, 1, Word::play), dials(10ms), connects(10ms), says(10ms, greeting),
                       says(10ms, "list_OK\nACK [4@1] {status} " + noRead + "\n"),
                       done(10ms, 1, Word::play, "Error de mpd: " + noRead),
                       says(10ms, "ACK [4@0] {idle} you don't have permission for \"idle\"\n"),
                       asks(20ms, 2, Word::pause), dials(20ms), connects(20ms), says(20ms, greeting),
                       says(20ms, "list_OK\nACK [4@1] {status} " + noRead + "\n"),
                       done(20ms, 2, Word::pause, "Error de mpd: " + noRead)}},
    // mpd that closes each connection once it has told its state: a
    // request may find it once a pause, and is told meanwhile it closed.
    {"MpdThatClosesAfterItsStateIsTriedOnceAPauseForRequests",
     reached(0ms) + std::vector<Step>{closes(0ms), asks(10ms, 1, Word::info)} + reached(10ms) +
         std::vector<Step>{answered(10ms, 1, pausedInfo), closes(10ms), asks(20ms, 2, Word::info),
                           failed(20ms, 2, "Error de mpd: connection closed"), asks(120ms, 3, Word::info)} +
         reached(120ms) +
         std::vector<Step>{answered(120ms, 3, pausedInfo), closes(120ms), asks(130ms, 4, Word::info),
                           failed(130ms, 4, "Error de mpd: connection closed"), dials(700ms)}},
    // An mpd that ends idle at once with no news is idled no more often
    // than a chattering one is refreshed, and info is answered meanwhile.
    {"MpdThatEndsIdleAtOnceIsIdledAFewTensOfTimesASecondAtMost",
     reached(0ms) + std::vector<Step>{says(1ms, "OK\n")} + answering(2ms, 499ms, hasty) +
         std::vector<Step>{asks(500ms, 1, Word::info), answered(500ms, 1, pausedInfo)} +
         answering(500ms, 1000ms, hasty) + std::vector<Step>{sentTimes(1000ms, idle, 10, 30)}},
    {"PauseBetweenAttemptsStopsGrowingAtFiveSeconds",
     std::vector<Step>{dials(0ms), refused(0ms), dials(100ms), refused(100ms), dials(300ms), refused(300ms),
                       dials(700ms), refused(700ms), dials(1500ms), refused(1500ms), dials(3100ms), refused(3100ms),
                       dials(6300ms), refused(6300ms), dials(11300ms), refused(11300ms), dials(16300ms)}},
};

void PrintTo(const LinkScript& script, std::ostream* out) { *out << script.name; }

class LinkScripts : public testing::TestWithParam<LinkScript> {};

TEST_P(LinkScripts, AnswerAndSendWhatTheScriptSays) { LinkRun(GetParam()).run(GetParam().steps); }

INSTANTIATE_TEST_SUITE_P(Scripts, LinkScripts, testing::ValuesIn(linkScripts),
                         [](const testing::TestParamInfo<LinkScript>& info) { return info.param.name; });

// ---- The socket to mpd ------------------------------------------------------------

// pump() One turn of a loop for mpd's socket alone: its events, then its deadlines.
void pump(Mpd& mpd, const Fd& epoll, Timers& timers, Ms wait) {
    std::array<epoll_event, 8> ready;
    int timeout = timers.waitFrom(Clock::now());
    timeout = timeout < 0 ? int(wait.count()) : std::min(timeout, int(wait.count()));
    int count = epoll_wait(epoll.fd, ready.data(), int(ready.size()), timeout);
    for (int i = 0; i < count; ++i) onMpdEvents(mpd, ready[i].events, Clock::now());
    timers.runDue(Clock::now());
}

// readSome() Reads from mpd's end, pumping the server's, until `size`
// bytes came, mpd's end was closed or the bound passes; returns what came.
std::string readSome(const Fd& peer, Mpd& mpd, const Fd& epoll, Timers& timers, std::size_t size, Ms bound) {
    std::string got;
    std::array<char, 4096> chunk;
    for (auto deadline = Clock::now() + bound; got.size() < size && Clock::now() < deadline;) {
        pump(mpd, epoll, timers, 1ms);
        ssize_t n = recv(peer.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) got.append(chunk.data(), std::size_t(n));
    }
    return got;
}

// More than the socket takes at once is queued for mpd (a password as long
// as a setting may hold): what is left over goes as soon as there is room,
// without anything else happening on the connection to wake the loop.
TEST(MpdSocket, SendsALongQueueWhole) {
    if (!networkUnavailable.empty()) GTEST_SKIP() << "no private network: " << networkUnavailable;
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;  // mpd's end takes little at a time
    ASSERT_EQ(setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0) << errnoText("SO_RCVBUF");
    sockaddr_in address = endpoint("127.0.0.1", 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errnoText("bind");
    ASSERT_EQ(listen(listener.fd, 1), 0) << errnoText("listen");
    ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    MpdPlace place;
    std::memcpy(&place.address, &address, sizeof address);
    place.length = sizeof address;
    place.shown = addressText(address);
    place.password = std::string(512 * 1024, 'k');

    Fd epoll(epoll_create1(EPOLL_CLOEXEC));
    Timers timers;
    Mpd mpd;
    startMpd(mpd, {place}, Event(epoll.fd, 1), timers, Clock::now());
    Fd peer(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer) << errnoText("accept");
    // Both ends' buffers as small as they go, so that the queue cannot fit.
    ASSERT_EQ(setsockopt(mpd.socket.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0) << errnoText("SO_SNDBUF");
    ASSERT_EQ(setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0) << errnoText("SO_RCVBUF");
    ASSERT_EQ(send(peer.fd, greeting.data(), greeting.size(), 0), ssize_t(greeting.size()));
    for (auto deadline = Clock::now() + 2s;
         linkSocket(mpd.link) != LinkSocket::none && linkOutgoing(mpd.link).empty() && Clock::now() < deadline;)
        pump(mpd, epoll, timers, 1ms);
    ASSERT_TRUE(linkSocket(mpd.link) != LinkSocket::none);
    EXPECT_GT(linkOutgoing(mpd.link).size(), 0u) << "the socket took the whole queue at once: nothing tested";
    std::string expected = "password \"" + place.password + "\"\n" + refresh + idle;
    std::string got = readSome(peer, mpd, epoll, timers, expected.size(), 1500ms);
    EXPECT_EQ(got.size(), expected.size()) << "bytes mpd got of those queued";
    EXPECT_TRUE(got == expected) << "mpd got other bytes than those queued";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork("127.0.0.1"));
    return RUN_ALL_TESTS();
}
