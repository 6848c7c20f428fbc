// The conversation with mpd under any interleaving: the input is a program of
// steps (bytes from mpd split anywhere, connects, refusals, closes, words
// asked, time passing, mpd going away and coming back), played against the
// link as its socket's owner and its clients would, with the link's
// promises checked after every step:
// - every asker is answered once, by its deadline, with an answer a
//   terminal can show;
// - mpd is sent only whole requests of the kinds the link makes, nothing
//   before its greeting, nothing but noidle while it idles, one command of
//   words on its way at most, and commands of words and refreshes no faster
//   than their pace;
// - what the link holds stays bounded;
// - after onLinkTime(now) its next deadline is later than now.
// Beside it plays an mpd of its own, a player that plays and pauses as told
// and that other clients change, and keeps what it told the link and when.
// While a connection hears only that player, every answer's content is
// checked against it: info shows the state of the last status the link was
// given, never one idle has since said is out of date, with a time between
// mpd's and what the clock allows; play and pause show the state after
// their command. While mpd is away, an attempt comes within the pause's
// bound, and the attempts grow sparser as the pauses grow.
// A broken promise aborts with a line that says which.

#include "input.hpp"
#include "link.hpp"
#include "log.hpp"
#include "terminal_text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The pace the link keeps (link.hpp): on average one per gap, and the burst
// in a row at once. In any span of time w, that allows 1 + (w + burst) / gap.
using namespace linkLimits;
// The most one call may leave for mpd: a password, a noidle, a refresh, a
// command of words and an idle, with room to spare.
constexpr std::size_t mostOut = 1024;
constexpr std::size_t mostOwed = 8;

const Clock::time_point start = Clock::time_point{} + 1000h;

[[noreturn]] void broken(const std::string& promise, Clock::time_point now) {
    std::fprintf(stderr, "broken promise at %lld ms: %s\n",
                 static_cast<long long>(std::chrono::duration_cast<Ms>(now - start).count()), promise.c_str());
    std::abort();
}

// ---- What mpd may be told, and how -------------------------------------------

const std::string greeting = "OK MPD 0.23.5\n";
const std::string idleLine = "idle player mixer options playlist";

std::string statusPairs(std::string_view state) {
    return "volume: 50\nrepeat: 0\nrandom: 1\nsingle: oneshot\nconsume: 0\nplaylistlength: 3\nstate: " +
           std::string(state) + "\nsong: 0\nsongid: 1\nelapsed: 12.345\nduration: 600.000\ntime: 12:600\n";
}
const std::string songPairs = "file: x.flac\nArtist: Artista\nTitle: T\xC3\xADtulo\nTime: 600\nPos: 0\nId: 1\n";
std::string stateReply(std::string_view state) { return statusPairs(state) + "list_OK\n" + songPairs + "list_OK\nOK\n"; }

// Whole texts mpd might send, for the fuzzer to cut and splice.
const std::array<std::string, 16> cannedTexts = {
    greeting,
    stateReply("play"),
    stateReply("pause"),
    "list_OK\n" + stateReply("stop"),
    "OK\n",
    "list_OK\n",
    "changed: player\nOK\n",
    "changed: mixer\n",
    "ACK [5@0] {idle} no\n",
    "ACK [50@0] {play} Playlist is empty\n",
    "list_OK\nACK [4@1] {status} you don't have permission for \"status\"\n",
    "ACK [3@0] {password} incorrect password\n",
    statusPairs("play") + "error: Failed to decode \x01\xFF\n" + "list_OK\nfile: http://x/\nName: Radio \x7F\nlist_OK\nOK\n",
    "no pair here\n",
    "Title: " + std::string(70 * 1024, 't') + "\n",
    "OK MPD 0.24.0\r\n",
};

// ---- The mpd the fuzzer plays ----------------------------------------------------

// Its song is long enough that no run plays it to its end.
constexpr unsigned songSeconds = 36'000;
const std::string playedSong =
    "file: x.flac\nArtist: Artista\nTitle: T\xC3\xADtulo\nTime: 36000\nPos: 0\nId: 1\n";

// mpd's state as it is, whoever changed it: the words the link sent, or
// another client.
struct Played {
    bool playing = false;
    int volume = 50;
    bool repeat = false, random = true;
    bool stalled = false;  // a stream that stopped coming: mpd's time stands still in play
    unsigned elapsedMs = 12'345;  // as of `since`
    Clock::time_point since = start;

    unsigned elapsedAt(Clock::time_point now) const {
        if (!playing || stalled) return elapsedMs;
        long long moved = std::chrono::duration_cast<Ms>(now - since).count();
        return static_cast<unsigned>(std::min<long long>(elapsedMs + moved, songSeconds * 1000LL));
    }
    void play(bool playing_, Clock::time_point now) {
        elapsedMs = elapsedAt(now);
        since = now;
        playing = playing_;
    }
    // Another client's change, of the kind `how` picks, or a stream that
    // stalls or comes again; whether idle tells of it (mpd tells no news
    // of a stall).
    bool changedBy(unsigned how, Clock::time_point now) {
        switch (how % 5) {
        case 0: play(!playing, now); break;
        case 1: volume = (volume + 5) % 105; break;  // 101 to 104: a volume mpd cannot mean
        case 2: repeat = !repeat; break;
        case 3: random = !random; break;
        case 4:
            play(playing, now);
            stalled = !stalled;
            return false;
        }
        return true;
    }
};

// A status as mpd gave it: the state, its time as of then.
struct Told {
    Played state;
    Clock::time_point at;
};

Told toldAt(const Played& played, Clock::time_point now) {
    Told told{played, now};
    told.state.elapsedMs = played.elapsedAt(now);
    told.state.since = now;
    return told;
}

std::string statusReplyOf(const Told& told) {
    const Played& state = told.state;
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%u.%03u", state.elapsedMs / 1000, state.elapsedMs % 1000);
    return "volume: " + std::to_string(state.volume) + "\nrepeat: " + (state.repeat ? "1" : "0") +
           "\nrandom: " + (state.random ? "1" : "0") + "\nsingle: oneshot\nconsume: 0\nplaylistlength: 3\nstate: " +
           (state.playing ? "play" : "pause") + "\nsong: 0\nsongid: 1\nelapsed: " + elapsed +
           "\nduration: 36000.000\ntime: " + std::to_string(state.elapsedMs / 1000) + ":36000\nlist_OK\n" +
           playedSong + "list_OK\nOK\n";
}

// What an answer shows of the player, line by line, as telvo(1) shows it:
// its state and song, as play and pause answer; the lines info adds after
// its time.
std::string shownState(const Played& state) {
    return std::string("Estado: ") + (state.playing ? "reproduciendo" : "en pausa") +
           "\nCancion: Artista - T\xC3\xADtulo\n";
}
std::string shownAfterTime(const Played& state) {
    std::string volume = state.volume > 100 ? "desconocido" : std::to_string(state.volume) + "%";
    return "Volumen: " + volume + "\nCola: 1 de 3\nRepetir: " + (state.repeat ? "si" : "no") +
           "\nAleatorio: " + (state.random ? "si" : "no") + "\nSolo una: una vez\nConsumir: no\n";
}

// A time as info shows it (m:ss, h:mm:ss) in seconds; none if it is not one.
std::optional<unsigned> shownSeconds(std::string_view text) {
    unsigned seconds = 0;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = std::min(text.find(':', at), text.size());
        std::string_view part = text.substr(at, end - at);
        if (part.empty() || part.size() > 2 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        seconds = seconds * 60 + static_cast<unsigned>(std::stoul(std::string(part)));
        at = end + 1;
    }
    return seconds;
}

// mpd's milliseconds as mpc shows them: 1.5 s as 0:02.
unsigned roundedSeconds(long long ms) { return static_cast<unsigned>((ms + 500) / 1000); }

// One answer the player gives: its text, and what it tells the link once
// its last line is read.
struct Said {
    std::string text;
    std::optional<Told> status;  // a status as of now
    bool change = false;          // idle ends with a change: the status before is out of date
};
Said saidOnly(std::string text) { return {std::move(text), std::nullopt, false}; }
const Said changeSaid = {"changed: player\nOK\n", std::nullopt, true};

struct Request {
    enum class Kind { password, idle, noidle, refresh, word } kind;
    bool play = false;  // word: play, else pause
};

// One connection as the socket's owner and mpd's end see it.
struct Peer {
    // What mpd was sent, request by request, and how many it has answered
    // (each answer ends in OK or ACK; noidle has none of its own).
    std::vector<Request> requests;
    std::vector<std::size_t> answerable;  // of requests, those that get an answer
    std::size_t answered = 0;
    bool noidleSinceIdle = false;
    std::deque<Clock::time_point> refreshes;
    // What mpd said, line by line, as the link cuts its lines.
    std::string heardLine;
    bool heardCut = false, greeted = false;
    // The mpd that answers as a player would.
    std::size_t playerAt = 0;
    bool news = false, idling = false;
    std::string pending;  // the rest of a text cut by the input, sent later
    // Whether mpd's end has said only what the player says, so that the
    // answers are checked against it; and the last status it gave, and
    // whether idle has said since that it is out of date.
    bool clean = true;
    std::optional<Told> told;
    bool changeTold = false;
};

// At most 1 + (w + burst) / gap of the times, in any span w, end to end.
void checkPace(std::deque<Clock::time_point>& times, Clock::time_point now, Clock::duration gap,
               Clock::duration burst, const char* what) {
    times.push_back(now);
    while (now - times.front() > 3s) times.pop_front();
    for (std::size_t i = 0; i < times.size(); ++i) {
        auto allowed = 1 + (now - times[i] + burst) / gap;
        if (static_cast<long long>(times.size() - i) > allowed)
            broken(std::to_string(times.size() - i) + " " + what + " in " +
                       std::to_string(std::chrono::duration_cast<Ms>(now - times[i]).count()) + " ms",
                   now);
    }
}

bool idleOpen(const Peer& peer) {
    return !peer.answerable.empty() && peer.answerable.size() > peer.answered &&
           peer.requests[peer.answerable.back()].kind == Request::Kind::idle;
}

std::size_t wordsOnTheirWay(const Peer& peer) {
    std::size_t count = 0;
    for (std::size_t i = peer.answered; i < peer.answerable.size(); ++i)
        count += peer.requests[peer.answerable[i]].kind == Request::Kind::word;
    return count;
}

struct Run {
    Link link;
    Clock::time_point now = start;
    Peer peer;  // of the connection open
    std::uint64_t turns = 0;  // the link's, each a new peer
    bool password = false;
    std::map<Asker, Clock::time_point> waiting;  // asked, not yet answered: the deadline
    std::vector<LinkNotice> notices;
    std::vector<MpdReply> replies;
    Asker nextAsker = 1;
    std::map<Asker, Word> asked;
    std::deque<Clock::time_point> words;
    Played played;
    // mpd away: every connection it had is closed and every dial refused.
    bool mpdAway = false;
    // Since when the link has had no connection, if it has none.
    std::optional<Clock::time_point> awayFrom;
    // The attempts since mpd last served the link (a status, a word run):
    // while it refuses them, they grow sparser.
    std::deque<Clock::time_point> attempts;

    // One request the link sent.
    void sent(Request request) {
        if (request.kind == Request::Kind::noidle) {
            peer.noidleSinceIdle = true;
            peer.requests.push_back(request);
            return;
        }
        if (idleOpen(peer) && !peer.noidleSinceIdle) broken("mpd sent a request while it idles", now);
        if (request.kind == Request::Kind::password && (!peer.requests.empty() || !password))
            broken("a password not first, or never set", now);
        if (request.kind == Request::Kind::idle) peer.noidleSinceIdle = false;
        peer.answerable.push_back(peer.requests.size());
        peer.requests.push_back(request);
        if (request.kind == Request::Kind::word) {
            if (wordsOnTheirWay(peer) > 1) broken("a second command of words while one is on its way", now);
            checkPace(words, now, wordGap, wordBurst, "commands of words");
        }
        if (request.kind == Request::Kind::refresh) checkPace(peer.refreshes, now, refreshGap, refreshBurst, "refreshes");
    }

    // What the link left for mpd: whole requests of the kinds it makes.
    void readSent(std::string_view out) {
        std::string text(out);
        std::vector<std::string> list;
        bool inList = false;
        for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
            std::string line = text.substr(0, end);
            if (inList) {
                if (line != "command_list_end") {
                    list.push_back(line);
                    continue;
                }
                inList = false;
                bool status = list.size() >= 2 && list[list.size() - 2] == "status" && list.back() == "currentsong";
                if (status && list.size() == 2) {
                    sent({Request::Kind::refresh});
                } else if (status && list.size() == 3 && (list[0] == "play" || list[0] == "pause 1")) {
                    sent({Request::Kind::word, list[0] == "play"});
                } else {
                    broken("a command list the link never sends", now);
                }
                list.clear();
            } else if (line == "command_list_ok_begin") {
                inList = true;
            } else if (line == idleLine) {
                sent({Request::Kind::idle});
            } else if (line == "noidle") {
                sent({Request::Kind::noidle});
            } else if (line.starts_with("password \"") && line.ends_with("\"")) {
                sent({Request::Kind::password});
            } else {
                broken("mpd sent what the link never sends: " + line.substr(0, 80), now);
            }
        }
        if (inList || !text.empty()) broken("a request left half made", now);
    }

    // A client answered: once, by its deadline, with an answer fit for its terminal and true to mpd.
    void answered(const MpdReply& reply) {
        auto found = waiting.find(reply.asker);
        if (found == waiting.end()) broken("client " + std::to_string(reply.asker) + " answered twice or unasked", now);
        if (now > found->second) broken("client " + std::to_string(reply.asker) + " answered past its deadline", now);
        waiting.erase(found);
        // Its text, as the owner of the clients makes it.
        std::string text = answerFor(reply.word, reply.outcome);
        if (text.empty() || text.back() != '\n' || text.size() > answerLimit)
            broken("an answer of " + std::to_string(text.size()) + " bytes, or without its line end", now);
        if (std::string why = unsafeForTerminal(text); !why.empty()) broken("an answer " + why, now);
        checkContent(text, asked.at(reply.asker));
        asked.erase(reply.asker);
    }

    // Takes what the link gave out, as its socket's owner and its clients would.
    void collect() {
        takeLinkReplies(link, replies);
        for (const MpdReply& reply : replies) answered(reply);
        // mpd came up: the attempts that it refused before are over.
        takeLinkNotices(link, notices);
        if (std::any_of(notices.begin(), notices.end(),
                        [](const LinkNotice& notice) { return std::holds_alternative<MpdUp>(notice); }))
            attempts.clear();
        if (LinkTurn turn = takeLinkTurn(link); turn != LinkTurn::same) {
            peer = Peer();
            ++turns;
            if (turn == LinkTurn::dialled && &linkPlace(link) == &link.places.front()) attempted();
        }
        if (linkSocket(link) != LinkSocket::none) awayFrom.reset();
        else if (!awayFrom) awayFrom = now;
        if (linkSocket(link) != LinkSocket::none) {
            std::string_view out = linkOutgoing(link);
            if (out.size() > mostOut + 64 + linkPlace(link).password.size())
                broken("a call left " + std::to_string(out.size()) + " bytes for mpd", now);
            if (!out.empty() && !peer.greeted) broken("mpd sent a request before its greeting", now);
            readSent(out);
            linkSent(link, out.size());
            // Those mpd has not answered yet, as its end counts them.
            if (peer.answerable.size() > peer.answered + mostOwed) broken("answers owed pile up", now);
            if (linkHeld(link).line > longestLine) broken("a line kept past its cut", now);
        }
        // An mpd that is away refuses at once, at every place.
        if (mpdAway && linkSocket(link) == LinkSocket::connecting) {
            linkUnreachable(link, ECONNREFUSED, now);
            collect();
        }
    }

    // A new attempt to reach mpd, at its first place. Requests may bring
    // one forward once a pause, so that in any span w of refused attempts
    // there are at most twice those the pauses allow: each of the pauses
    // that grow to the longest, and one a longest pause after.
    void attempted() {
        attempts.push_back(now);
        long long growing = 0;
        for (auto pause = firstPause; pause < longestPause; pause *= 2) ++growing;
        long long allowed = 2 * (growing + 2 + (now - attempts.front()) / longestPause);
        if (static_cast<long long>(attempts.size()) > allowed)
            broken(std::to_string(attempts.size()) + " attempts in " +
                       std::to_string(std::chrono::duration_cast<Ms>(now - attempts.front()).count()) +
                       " ms while mpd refused them: the pause does not grow",
                   now);
    }

    // An answer's content, while the connection it came on heard only the player.
    void checkContent(const std::string& text, Word word) {
        if (!text.starts_with("Estado: ") || !peer.clean) return;  // a failure, or the state unknown
        if (!peer.told) broken("an answer showing a state before any status on its connection", now);
        const Told& told = *peer.told;
        std::string_view answer = text;
        std::string state = shownState(told.state);
        if (word != Word::info) {
            if (answer != state)
                broken(std::string(wordName(word)) + " answered with\n" + text + "where its command's status showed\n" + state,
                       now);
            return;
        }
        if (peer.changeTold) broken("info answered from a status idle has said is out of date:\n" + text, now);
        std::string after = shownAfterTime(told.state);
        std::string_view time = answer.substr(std::min(answer.size(), state.size()));
        if (!answer.starts_with(state) || !answer.ends_with(after) || time.size() < after.size())
            broken("info answered with\n" + text + "where mpd's last status showed\n" + state + "Tiempo: ...\n" + after, now);
        time.remove_suffix(after.size());
        std::string length = " / 10:00:00\n";
        std::optional<unsigned> seconds;
        if (time.starts_with("Tiempo: ") && time.ends_with(length))
            seconds = shownSeconds(time.substr(8, time.size() - 8 - length.size()));
        if (!seconds) broken("info's time is no time of its song: " + std::string(time), now);
        // The time mpd gave, moved on by the clock while it plays, as long
        // as that tells mpd's time.
        long long since = std::chrono::duration_cast<Ms>(now - told.at).count();
        if (told.state.playing && now - told.at > mirrorFreshFor)
            broken("info answered from a playing status " + std::to_string(since) + " ms old", now);
        unsigned least = roundedSeconds(told.state.elapsedMs);
        unsigned most = told.state.playing ? roundedSeconds(told.state.elapsedMs + since) : least;
        if (*seconds < least || *seconds > most)
            broken("info's time " + std::to_string(*seconds) + " s where mpd's allows " + std::to_string(least) + " to " +
                       std::to_string(most) + " s",
                   now);
    }

    void linkTime(Clock::time_point at) {
        now = std::max(now, at);
        onLinkTime(link, now);
        collect();
        if (nextLinkTime(link) <= now) broken("the next deadline is not later than now: the loop would spin", now);
    }

    // The loop's turn: what is due now runs now.
    void settle() {
        if (nextLinkTime(link) <= now) linkTime(now);
        for (const auto& [asker, deadline] : waiting)
            if (deadline <= now) broken("client " + std::to_string(asker) + " not answered by its deadline", now);
        // A pause, and one brought forward by a request that took the place
        // of the next, at the longest.
        if (awayFrom && now - *awayFrom > 2 * longestPause)
            broken("no attempt to reach mpd in " +
                       std::to_string(std::chrono::duration_cast<Ms>(now - *awayFrom).count()) + " ms",
                   now);
    }

    // Time passes to `to`, every deadline met at its own moment.
    void advance(Clock::time_point to) {
        for (int turns = 0; nextLinkTime(link) <= to; ++turns) {
            if (turns == 100000) broken("deadlines without end", now);
            linkTime(nextLinkTime(link));
        }
        now = std::max(now, to);
        settle();
    }

    // mpd's lines as the link reads them: the answers among them.
    void heard(std::string_view bytes) {
        for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
            std::string_view piece = bytes.substr(0, end);
            if (!peer.heardCut) peer.heardLine.append(piece.substr(0, longestLine - peer.heardLine.size()));
            std::string line = peer.heardLine.substr(0, peer.heardLine.find('\0'));  // as a C string
            peer.heardLine.clear();
            peer.heardCut = false;
            if (!peer.greeted) {
                peer.greeted = true;
                continue;
            }
            if (line == "list_OK" && peer.answered < peer.answerable.size() &&
                peer.requests[peer.answerable[peer.answered]].kind == Request::Kind::word)
                attempts.clear();  // the word's own part: mpd ran it
            if (line == "OK" || line.starts_with("ACK")) ++peer.answered;
        }
        if (!peer.heardCut) {
            std::size_t room = longestLine - peer.heardLine.size();
            peer.heardLine.append(bytes.substr(0, room));
            peer.heardCut = bytes.size() > room;
        }
    }

    bool open() const { return linkSocket(link) == LinkSocket::connected; }

    // Bytes from mpd, at once or a line a call.
    void says(std::string_view bytes, bool byLine, bool played = false) {
        if (!open()) return;
        peer.clean = peer.clean && played;
        std::uint64_t connection = turns;
        while (!bytes.empty() && turns == connection) {
            std::size_t end = byLine ? bytes.find('\n') : std::string_view::npos;
            std::string_view part = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
            bytes.remove_prefix(part.size());
            heard(part);
            linkReceived(link, part, now);
            collect();
        }
    }

    // mpd answering what it was sent, as a player that plays and pauses as
    // told, another client's change of the kind `news` picks first if it
    // is odd, each answer with what it tells the link.
    std::vector<Said> answerAsPlayer(unsigned news, bool refuse) {
        std::vector<Said> said;
        if (!peer.greeted) said.push_back(saidOnly(greeting));
        if (news & 1) peer.news = played.changedBy(news >> 1, now) || peer.news;
        if (peer.idling && peer.news) {  // idle tells of it at once
            said.push_back(changeSaid);
            peer.idling = peer.news = false;
        }
        for (; peer.playerAt < peer.requests.size(); ++peer.playerAt) {
            const Request& request = peer.requests[peer.playerAt];
            switch (request.kind) {
            case Request::Kind::password: said.push_back(saidOnly(refuse ? cannedTexts[11] : "OK\n")); break;
            case Request::Kind::refresh: {
                Told told = toldAt(played, now);
                said.push_back({statusReplyOf(told), told, false});
                break;
            }
            case Request::Kind::word: {
                if (refuse) {
                    said.push_back(saidOnly(cannedTexts[9]));
                    break;
                }
                peer.news = peer.news || played.playing != request.play;
                played.play(request.play, now);
                Told told = toldAt(played, now);
                said.push_back({"list_OK\n" + statusReplyOf(told), told, false});
                break;
            }
            case Request::Kind::idle:
                peer.idling = !peer.news;
                if (peer.news) said.push_back(changeSaid);
                peer.news = false;
                break;
            case Request::Kind::noidle:
                if (peer.idling) said.push_back(saidOnly("OK\n"));
                peer.idling = false;
                break;
            }
        }
        return said;
    }

    // The player's answers, each telling the link what it says as its last
    // line is read, so that every reply that follows is checked against it.
    void playerSays(const std::vector<Said>& said, bool byLine) {
        for (const Said& answer : said) {
            if (!open()) return;
            std::string_view text = answer.text;
            std::size_t last = text.rfind('\n', text.size() - 2) + 1;  // npos + 1: the answer is one line
            says(text.substr(0, last), byLine, true);
            if (!open()) return;
            if (answer.status) {
                peer.told = answer.status;
                peer.changeTold = false;
            }
            peer.changeTold = peer.changeTold || answer.change;
            says(text.substr(last), byLine, true);
        }
    }

    void step(Input& data) {
        switch (data.below(10)) {
        case 0: {  // raw bytes
            bool byLine = data.flag();
            std::size_t length = std::size_t(data.byte()) << 8;
            std::string bytes = data.bytes(length | data.byte());
            says(bytes, byLine);
            break;
        }
        case 1: {  // a canned text, cut where the input says, its rest kept for later
            const std::string& text = cannedTexts[data.below(cannedTexts.size())];
            std::size_t cut = std::size_t(data.byte()) << 8;
            cut = std::min(cut | data.byte(), text.size());  // 0xffff: the whole text
            bool byLine = data.flag();
            std::string first = peer.pending + text.substr(0, cut);
            std::string later = text.substr(cut);
            says(first, byLine);
            peer.pending = later;
            break;
        }
        case 2: {  // what was left of a cut text
            std::string rest = std::move(peer.pending);
            peer.pending.clear();
            says(rest, data.flag());
            break;
        }
        case 3: {  // mpd answers what it was sent
            unsigned news = data.byte();
            bool refuse = data.byte() < 16, byLine = data.flag();
            if (open()) playerSays(answerAsPlayer(news, refuse), byLine);
            break;
        }
        case 4: {  // the connection being dialed is made, or cannot be
            std::uint8_t how = data.byte();
            if (linkSocket(link) != LinkSocket::connecting) break;
            if (how < 160)
                linkConnected(link);
            else
                linkUnreachable(link, how & 1 ? ECONNREFUSED : ENOENT, now);
            collect();
            break;
        }
        case 5:  // mpd closes
            if (!open()) break;
            linkClosed(link, data.flag() ? "connection closed" : "connection reset by peer", now);
            collect();
            break;
        case 6: {  // a client asks
            std::uint8_t which = data.byte();
            Word word = std::array{Word::play, Word::pause, Word::info}[which % 3];
            auto deadline = now + (which < 128 ? Clock::duration(2s) : Ms(20 * (which - 128)));
            Asker asker = nextAsker++;
            waiting[asker] = deadline;
            asked[asker] = word;
            if (std::optional<MpdReply> reply = linkAsk(link, asker, word, deadline, now)) answered(*reply);
            collect();
            break;
        }
        case 7: {  // time passes
            std::uint8_t how = data.byte();
            advance(now + (how < 192 ? Ms(how) : Ms(100 * (how - 191))));
            return;
        }
        case 8:  // the loop turns with nothing new
            break;
        case 9:  // mpd goes away, or comes back
            mpdAway = !mpdAway;
            if (mpdAway && open()) linkClosed(link, "connection reset by peer", now);
            if (mpdAway) collect();
            break;
        }
        settle();
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    abandonLog();  // the link's lines would only fill the fuzzer's own output
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Input data{bytes, size};
    Run run;
    std::uint8_t setting = data.byte();
    std::vector<MpdPlace> places(1 + (setting & 1));
    places[0].shown = "/run/mpd/socket";
    if (places.size() > 1) places[1].shown = "127.0.0.1:6600";
    run.password = setting & 2;
    if (run.password)
        for (MpdPlace& place : places) place.password = "cla\"ve";
    startLink(run.link, std::move(places), run.now);
    run.collect();
    for (int steps = 0; steps < 2000 && data.left > 0; ++steps) run.step(data);
    // Every word asked is answered by its deadline, whatever mpd does.
    run.advance(run.now + 30s);
    if (!run.waiting.empty()) broken("client " + std::to_string(run.waiting.begin()->first) + " never answered", run.now);
    return 0;
}
