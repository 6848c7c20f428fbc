// The conversation with mpd under any interleaving: the input is a program of
// steps (bytes from mpd split anywhere, connects, refusals, closes, words
// asked, time passing), played against the link as its socket's owner and
// its clients would, with the link's promises checked after every step:
// - every asker is answered once, by its deadline, with an answer a
//   terminal can show;
// - mpd is sent only whole requests of the kinds the link makes, nothing
//   before its greeting, nothing but noidle while it idles, one command of
//   words on its way at most, and commands of words and refreshes no faster
//   than their pace;
// - what the link holds stays bounded;
// - after onLinkTime(now) its next deadline is later than now.
// A broken promise aborts with a line that says which.

#include "input.hpp"
#include "link.hpp"
#include "log.hpp"
#include "terminal_text.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The pace the link keeps (link.cpp): on average one per gap, and the burst
// in a row at once. In any span of time w, that allows 1 + (w + burst) / gap.
constexpr Clock::duration wordGap = 40ms, wordBurst = 4 * wordGap;
constexpr Clock::duration refreshGap = 50ms, refreshBurst = 3 * refreshGap;
constexpr std::size_t longestLine = 64 * 1024;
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

struct Request {
    enum class Kind { password, idle, noidle, refresh, word } kind;
    bool play = false;  // word: play, else pause
};

// One connection as the socket's owner and mpd's end see it.
struct Peer {
    std::uint64_t number = 0;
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
    bool playing = false, news = false, idling = false;
    std::string pending;  // the rest of a text cut by the input, sent later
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
    Peer peer;
    bool password = false;
    std::map<Asker, Clock::time_point> waiting;  // asked, not yet answered: the deadline
    std::vector<std::string> lines;
    std::vector<MpdReply> replies;
    Asker nextAsker = 1;
    std::deque<Clock::time_point> words;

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

    // Takes what the link gave out, as its socket's owner and its clients would.
    void collect() {
        std::uint64_t number = linkConnection(link);
        if (number != peer.number || number == 0) {
            peer = Peer();
            peer.number = number;
        }
        if (number != 0) {
            LinkHolds holds = linkHolds(link);
            if (holds.queued > mostOut + 64 + linkPlace(link).password.size())
                broken("a call left " + std::to_string(holds.queued) + " bytes for mpd", now);
            if (holds.queued > 0 && !linkGreeted(link)) broken("mpd sent a request before its greeting", now);
            std::string_view out = linkOutgoing(link);
            readSent(out);
            linkSent(link, out.size());
            if (holds.owed > mostOwed) broken("answers owed pile up", now);
            if (holds.line > longestLine) broken("a line kept past its cut", now);
        }
        takeLinkReplies(link, replies);
        for (const MpdReply& reply : replies) {
            auto found = waiting.find(reply.asker);
            if (found == waiting.end()) broken("client " + std::to_string(reply.asker) + " answered twice or unasked", now);
            if (now > found->second) broken("client " + std::to_string(reply.asker) + " answered past its deadline", now);
            waiting.erase(found);
            if (reply.answer.empty() || reply.answer.back() != '\n' || reply.answer.size() > answerLimit)
                broken("an answer of " + std::to_string(reply.answer.size()) + " bytes, or without its line end", now);
            if (std::string why = unsafeForTerminal(reply.answer); !why.empty()) broken("an answer " + why, now);
        }
        takeLinkLines(link, lines);  // the log's, which no promise is about
        if (linkHolds(link).waiters > waiting.size()) broken("the link waits for more than it was asked", now);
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
            if (line == "OK" || line.starts_with("ACK")) ++peer.answered;
        }
        if (!peer.heardCut) {
            std::size_t room = longestLine - peer.heardLine.size();
            peer.heardLine.append(bytes.substr(0, room));
            peer.heardCut = bytes.size() > room;
        }
    }

    bool open() const { return linkConnection(link) != 0 && !linkConnecting(link); }

    // Bytes from mpd, at once or a line a call.
    void says(std::string_view bytes, bool byLine) {
        if (!open()) return;
        std::uint64_t number = peer.number;
        while (!bytes.empty() && linkConnection(link) == number) {
            std::size_t end = byLine ? bytes.find('\n') : std::string_view::npos;
            std::string_view part = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
            bytes.remove_prefix(part.size());
            heard(part);
            linkReceived(link, part, now);
            collect();
        }
    }

    // mpd answering what it was sent, as a player that plays and pauses as
    // told, another client's change to tell if `news`.
    std::string answerAsPlayer(bool news, bool refuse) {
        std::string said;
        peer.news = peer.news || news;
        for (; peer.playerAt < peer.requests.size(); ++peer.playerAt) {
            const Request& request = peer.requests[peer.playerAt];
            switch (request.kind) {
            case Request::Kind::password: said += refuse ? cannedTexts[11] : "OK\n"; break;
            case Request::Kind::refresh: said += stateReply(peer.playing ? "play" : "pause"); break;
            case Request::Kind::word:
                if (refuse) {
                    said += cannedTexts[9];
                    break;
                }
                peer.news = peer.news || peer.playing != request.play;
                peer.playing = request.play;
                said += "list_OK\n" + stateReply(peer.playing ? "play" : "pause");
                break;
            case Request::Kind::idle:
                peer.idling = !peer.news;
                if (peer.news) said += "changed: player\nOK\n";
                peer.news = false;
                break;
            case Request::Kind::noidle:
                if (peer.idling) said += "OK\n";
                peer.idling = false;
                break;
            }
        }
        return said;
    }

    void step(Input& data) {
        switch (data.below(9)) {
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
            bool news = data.flag(), refuse = data.byte() < 16, byLine = data.flag();
            if (open()) says(answerAsPlayer(news, refuse), byLine);
            break;
        }
        case 4: {  // the connection being dialed is made, or cannot be
            std::uint8_t how = data.byte();
            if (!linkConnecting(link)) break;
            if (how < 160)
                linkConnected(link, now);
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
            linkAsk(link, asker, word, deadline, now);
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
