// The conversation with mpd as a state machine, with no socket and no
// clock of its own: what mpd sends, the words clients ask for and the time
// go in; bytes for mpd, replies for clients, the connection it wants and its
// next deadline come out. mpd is kept in idle, so that it tells of every
// change and the mirror answers info without asking it.
//
// Whoever owns the socket is told when the link has closed its connection
// or dialled a new one (takeLinkTurn), closes the socket then and dials
// linkPlace() for a new one, tells how that went (linkConnected,
// linkUnreachable), passes on what arrives (linkReceived, linkClosed), and
// sends linkOutgoing() as the socket takes it.
#pragma once

#include "answer.hpp"
#include "clock.hpp"
#include "mirror.hpp"
#include "pace.hpp"
#include "place.hpp"
#include "words.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The link's pace and limits, which its tests and fuzzer hold it to.
namespace linkLimits {

using namespace std::chrono_literals;

// mpd runs on the box itself or next to it: two seconds is a hung mpd.
constexpr auto answerTime = 2s;
// Between attempts to reach an mpd that is away.
constexpr Clock::duration firstPause = 100ms, longestPause = 5s;
// A connection up this long has proved itself: the pause after it starts
// again at firstPause. One that fails sooner (an mpd that closes on idle,
// or answers it with an error) counts as a failed attempt.
constexpr Clock::duration provenAfter = 5s;

// Refreshes, on average, no closer than refreshGap, and a few in a row at
// once: news after a quiet time, and the news a word brings, are followed
// at once; an mpd that chatters costs some 20 refreshes a second at most.
constexpr Clock::duration refreshGap = 50ms, refreshBurst = 3 * refreshGap;
constexpr PaceRule refreshPace{refreshGap, refreshBurst};

// Commands of words, on average no closer than wordGap, and a few in a row
// at once: a person pressing play and pause is never kept waiting, while a
// flood would have mpd's player answer a status for each (mpd's clients all
// wait for it meanwhile), and each of its toggles move playback on (past a
// song's end, too) far faster than it plays.
constexpr Clock::duration wordGap = 40ms, wordBurst = 4 * wordGap;
constexpr PaceRule wordPace{wordGap, wordBurst};

// While clients ask, a playing mirror is asked for again this long before
// it would be too old to answer, so that mpd's answer is back in time and
// nobody waits for it: about one status a second.
constexpr Clock::duration refreshLead = 50ms;

}  // namespace linkLimits

// Whoever asked, as the loop names its clients.
using Asker = std::uint64_t;

// What became of a client's word: for play and pause that went as one,
// the word is the one that ran.
struct MpdReply {
    Asker asker;
    Word word;
    MpdOutcome outcome;
};

// An answer mpd owes, in the order they come.
struct Owed {
    using Kind = AnswerTo;
    Kind kind;
    Word word = Word::info;  // command: the word it runs
    std::vector<Asker> carries{};  // command: the play and pause it answers
    Clock::time_point due = Clock::time_point::max();  // idle: max until noidle or its first line
    bool noidleSent = false;
};

struct Waiter {
    Asker asker;
    Word word;
    Clock::time_point deadline;
    bool retried = false;  // already carried over to a new connection once
};

// Why mpd is down, from a failure until a status comes again.
struct Failure {
    MpdFault fault;  // for requests meanwhile
    // A time-out, or a refusal right after the greeting: requests are
    // answered with it until an attempt ends otherwise.
    bool holdsTillNextAttempt = false;
};

// An attempt to reach mpd: when it started, when the pause it was made in
// was to end (before it started, when a request brought it forward), and
// the failure it follows, which stands until a status comes (none before
// the first failure).
struct Attempt {
    Clock::time_point started{}, pauseEnd{};
    std::optional<Failure> after;
};

// A connection to mpd from its dial on, through all its phases: where it
// goes, and the line being read.
struct Dial {
    std::size_t place = 0;  // of the link's places
    Attempt attempt;        // it belongs to, whichever place it tried
    Line line;              // the line being read
};

// A connection mpd has greeted, which carries requests and their answers.
struct Connection {
    Dial dial;
    std::string out;  // for mpd, sent as the socket takes it
    AnswerParser parser;
    std::deque<Owed> owed;
    Reading reading;
    // It was of some use though no status came: mpd ran a word on it, or
    // refused the status alone (an mpd that lets the server control it but
    // not read it may still run words).
    bool ranWord = false;
    bool stateRefused = false;
    Pace refreshes;  // the refreshes sent
};

// The link's phases, one at a time. Being dialed, then connected and
// waiting for mpd's greeting, due by then: a link is made in this phase,
// and startLink dials it.
struct Opening {
    Dial dial;
    Clock::time_point greetingDue;
    bool connected = false;
};
// Greeted: it carries words and refreshes. It is up once a status came.
// Once mpd has refused one of the server's own requests, it is ending: it
// carries nothing more, and ends with that fault once the command of words
// already sent is answered.
struct Ready {
    Connection connection;
    std::optional<Clock::time_point> upSince;
    std::optional<MpdFault> ending;
    // The mirror is behind mpd: no status came on the connection yet, or
    // mpd has told since of a change it does not show.
    bool mirrorBehind = true;
};
// mpd is away since the failure: the next attempt is due at nextAttempt,
// and a request may bring it forward from requestsAttemptFrom on, once a pause.
struct Away {
    Failure failure;
    Clock::time_point nextAttempt, requestsAttemptFrom;
};
using LinkState = std::variant<Opening, Ready, Away>;

// News of mpd: up at the place shown (a status came on a new connection),
// or down with the fault that says why (each attempt or connection that failed).
struct MpdUp {
    std::string place;
};
struct MpdDown {
    MpdFault fault;
};
using LinkNotice = std::variant<MpdUp, MpdDown>;

// What became of the connection since its socket's owner last heard:
// nothing, closed, or another dialled in place of whatever was open.
enum class LinkTurn { same, closed, dialled };

struct Link {
    std::vector<MpdPlace> places;
    LinkState state;
    std::uint64_t connections = 0;  // dialled so far
    LinkTurn turn = LinkTurn::same;  // until its owner takes it

    Mirror mirror;
    bool infoAsked = false;  // the mirror answered info since it was taken

    std::vector<Waiter> waiters;  // in the order they came
    std::vector<MpdReply> replies;  // for the clients, in the order they came
    Pace wordCommands;  // the commands of words sent

    // The pause after the next attempt that fails.
    Clock::duration pause = linkLimits::firstPause;
    std::vector<LinkNotice> notices;  // in order, until taken
};

// Starts the first connection, to the first place.
void startLink(Link& link, std::vector<MpdPlace> places, Clock::time_point now);

// The socket of the connection being dialed is connected, or could not be.
void linkConnected(Link& link);
void linkUnreachable(Link& link, int error, Clock::time_point now);

// Bytes mpd sent, and mpd's end of the connection: closed, or the reason it failed.
void linkReceived(Link& link, std::string_view bytes, Clock::time_point now);
void linkClosed(Link& link, std::string_view reason, Clock::time_point now);

// A known word for mpd, to be answered by the deadline at the latest:
// its reply when it is ready at once (from the mirror, or a failure that
// stands), else later, among the replies. mpd has one command of words on its way
// at most: play and pause asked meanwhile wait and go as one, the last of
// them deciding which it is, and each of their clients is answered with the
// state after it. Commands of words go a few tens a second at most, so
// that a flood of them cannot freeze mpd.
std::optional<MpdReply> linkAsk(Link& link, Asker asker, Word word, Clock::time_point deadline,
                                Clock::time_point now);

// Deadlines, overdue answers, reconnection, and words and refreshes held
// for their pace: call when nextLinkTime() has come. It does all that is
// due by now, so that nextLinkTime() is later than now afterwards.
void onLinkTime(Link& link, Clock::time_point now);
Clock::time_point nextLinkTime(const Link& link);

// What became of the connection since the last call, which starts again
// at LinkTurn::same; whether it has changed since, without taking it.
LinkTurn takeLinkTurn(Link& link);
bool linkTurned(const Link& link);

// What the socket's owner asks of the link: whether a connection is open,
// being connected or connected; its place; and what waits to be sent to
// mpd once mpd has greeted, of which the socket took `count` bytes.
enum class LinkSocket { none, connecting, connected };
LinkSocket linkSocket(const Link& link);
const MpdPlace& linkPlace(const Link& link);
std::string_view linkOutgoing(const Link& link);
void linkSent(Link& link, std::size_t count);

// Whether replies wait, and all of them, in the order they came, into
// `replies` (cleared first; their rooms swap, so neither grows again).
bool linkRepliesWaiting(const Link& link);
void takeLinkReplies(Link& link, std::vector<MpdReply>& replies);

// Whether news of mpd waits, and all of it, in order, taken out of the
// link into `notices` (cleared first). The link logs nothing: its owner does.
bool linkHasNotices(const Link& link);
void takeLinkNotices(Link& link, std::vector<LinkNotice>& notices);


// For the link's tests alone, what it holds that nothing it says or sends
// shows, so that they can check its bounds: the line being read, and the
// song of the answer being read, if any, with the tags it was given.
struct LinkHeld {
    std::size_t line = 0;
    const mpd_song* song = nullptr;
};
LinkHeld linkHeld(const Link& link);
