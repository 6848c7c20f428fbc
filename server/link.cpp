#include "link.hpp"

#include "log.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

using namespace std::chrono_literals;
using namespace linkLimits;

namespace {

constexpr std::string_view idleCommand = "idle player mixer options playlist\n";
constexpr std::string_view statusQuery = "status\ncurrentsong\ncommand_list_end\n";

std::string quotedArgument(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// ---- The phases ------------------------------------------------------------------

// Greeted, whether or not it is ending.
const Ready* readyOf(const Link& link) { return std::get_if<Ready>(&link.state); }

Ready* readyOf(Link& link) { return std::get_if<Ready>(&link.state); }

// The connection open in any phase, if any.
const Dial* dialOf(const Link& link) {
    if (const Ready* ready = readyOf(link)) return &ready->connection.dial;
    if (const auto* opening = std::get_if<Opening>(&link.state)) return &opening->dial;
    return nullptr;
}

Dial* dialOf(Link& link) { return const_cast<Dial*>(dialOf(std::as_const(link))); }

// Why mpd is down, while it is: away, or an attempt after a failure on
// which no status has come yet.
const Failure* standingFailure(const Link& link) {
    if (const auto* away = std::get_if<Away>(&link.state)) return &away->failure;
    const Dial* dial = dialOf(link);
    return dial && dial->attempt.after ? &*dial->attempt.after : nullptr;
}

// Whether a status came on the connection now open.
bool linkUp(const Link& link) {
    const Ready* ready = readyOf(link);
    return ready && ready->upSince;
}

// Ready, and not ending: the connection fit to carry words and refreshes.
const Connection* servingConnection(const Link& link) {
    const Ready* ready = readyOf(link);
    return ready && !ready->ending ? &ready->connection : nullptr;
}

Connection* servingConnection(Link& link) {
    return const_cast<Connection*>(servingConnection(std::as_const(link)));
}

// ---- Replies ---------------------------------------------------------------------

MpdReply failureReply(Asker asker, Word word, const MpdFault& fault) { return {asker, word, MpdFailure{fault}}; }

void replyFailure(Link& link, Asker asker, Word word, const MpdFault& fault) {
    link.replies.push_back(failureReply(asker, word, fault));
}

const MpdPlace& placeTried(const Link& link) {
    const Dial* dial = dialOf(link);
    return link.places[dial ? dial->place : 0];
}

MpdFault unreached(const Link& link, std::string_view reason) {
    return {MpdFault::Kind::unreached, placeTried(link).shown, std::string(reason)};
}

MpdFault failed(std::string_view message) { return {MpdFault::Kind::failed, {}, std::string(message)}; }

void failLink(Link& link, MpdFault fault, bool timedOut, Clock::time_point now);


// ---- What mpd is sent ------------------------------------------------------------

void leaveIdle(Connection& connection, Clock::time_point now) {
    if (connection.owed.empty() || connection.owed.back().kind != Owed::Kind::idle || connection.owed.back().noidleSent)
        return;
    connection.out += "noidle\n";
    connection.owed.back().noidleSent = true;
    connection.owed.back().due = std::min(connection.owed.back().due, now + answerTime);
}

void enterIdle(Connection& connection) {
    connection.out += idleCommand;
    connection.owed.push_back({Owed::Kind::idle});
}

void sendCommand(Connection& connection, Word word, std::vector<Asker> carries, Clock::time_point now) {
    leaveIdle(connection, now);
    connection.out += "command_list_ok_begin\n";
    connection.out += word == Word::play ? "play\n" : "pause 1\n";
    connection.out += statusQuery;
    connection.owed.push_back({Owed::Kind::command, word, std::move(carries), now + answerTime});
    enterIdle(connection);
}

bool statusOwed(const Connection& connection) {
    return std::any_of(connection.owed.begin(), connection.owed.end(), [](const Owed& owed) {
        return owed.kind == Owed::Kind::refresh || owed.kind == Owed::Kind::command;
    });
}

bool owes(const Connection& connection, Owed::Kind kind) {
    return std::any_of(connection.owed.begin(), connection.owed.end(),
                       [kind](const Owed& owed) { return owed.kind == kind; });
}

bool commandOwed(const Connection& connection) { return owes(connection, Owed::Kind::command); }

// The command of words on its way, if any.
const Owed* commandOf(const Connection& connection) {
    auto found = std::find_if(connection.owed.begin(), connection.owed.end(),
                              [](const Owed& owed) { return owed.kind == Owed::Kind::command; });
    return found == connection.owed.end() ? nullptr : &*found;
}

// Whether the play or pause waiting is in the command mpd is answering.
bool carried(const Link& link, const Waiter& waiter) {
    const Ready* ready = readyOf(link);
    const Owed* command = ready ? commandOf(ready->connection) : nullptr;
    return command && std::find(command->carries.begin(), command->carries.end(), waiter.asker) != command->carries.end();
}

// Current: connected, no news of a change it does not show, and no word
// on its way that will change it. A refresh for its age alone does not
// make it out of date: it answers meanwhile.
bool mirrorCurrent(const Link& link) {
    const Connection* connection = servingConnection(link);
    return connection && linkUp(link) && !readyOf(link)->mirrorBehind && !commandOwed(*connection);
}

// Current, and young enough that its clock tells mpd's time.
bool mirrorAnswers(const Link& link, Clock::time_point now) {
    return mirrorCurrent(link) && mirrorFresh(link.mirror, now);
}

bool infoWaiting(const Link& link) {
    return std::any_of(link.waiters.begin(), link.waiters.end(),
                       [](const Waiter& waiter) { return waiter.word == Word::info; });
}

// The word that the play and pause waiting to go would send: of words
// that undo each other, the last one asked for.
std::optional<Word> wordWaiting(const Link& link) {
    for (auto waiter = link.waiters.rbegin(); waiter != link.waiters.rend(); ++waiter)
        if (waiter->word != Word::info && !carried(link, *waiter)) return waiter->word;
    return std::nullopt;
}

// When the words waiting may go: once the password has been taken (a
// refused one is what they are told) and no command of words is on its
// way, and as the commands paid for allow.
Clock::time_point wordsTime(const Link& link) {
    const Connection* connection = servingConnection(link);
    if (!connection || commandOwed(*connection) || owes(*connection, Owed::Kind::password) || !wordWaiting(link))
        return Clock::time_point::max();
    return nextGo(link.wordCommands, wordPace);
}

// The words waiting, sent as one command.
void sendWords(Link& link, Clock::time_point now) {
    Word word = *wordWaiting(link);
    spend(link.wordCommands, wordPace, now);
    std::vector<Asker> carries;
    for (const Waiter& waiter : link.waiters)
        if (waiter.word != Word::info) carries.push_back(waiter.asker);
    sendCommand(*servingConnection(link), word, std::move(carries), now);
}

// When the mirror is to be asked for again for its age: at once for info
// waiting on one too old to answer; once one that answered info is old
// enough, a playing one, or one showing mpd's error, just before it is too
// old to answer.
Clock::time_point refreshDue(const Link& link) {
    if (!mirrorCurrent(link) || statusOwed(*servingConnection(link))) return Clock::time_point::max();
    if (infoWaiting(link)) return Clock::time_point::min();
    if (!link.infoAsked) return Clock::time_point::max();
    const Player& player = link.mirror.player;
    bool ages = player.state == Player::State::playing || !player.error.empty();
    return link.mirror.taken + mirrorFreshFor - (ages ? refreshLead : Clock::duration::zero());
}

void answerInfoWaiters(Link& link, Clock::time_point now) {
    if (!mirrorAnswers(link, now)) return;
    std::optional<Player> player;
    std::erase_if(link.waiters, [&](const Waiter& waiter) {
        if (waiter.word != Word::info) return false;
        if (!player) player = playerNow(link.mirror, now);
        link.replies.push_back({waiter.asker, Word::info, *player});
        return true;
    });
}

// When the state is to be asked for again: once idle has told of a change
// that no answer on its way will show, or once the mirror that clients are
// asking for is older than its clock may run alone (mpd tells no news of a
// stalled stream, nor of its own death), at once when one waits for it;
// and as the refreshes paid for allow.
Clock::time_point refreshTime(const Link& link) {
    const Connection* connection = servingConnection(link);
    if (!connection || statusOwed(*connection)) return Clock::time_point::max();
    Clock::time_point earliest = nextGo(connection->refreshes, refreshPace);
    if (readyOf(link)->mirrorBehind) return earliest;
    Clock::time_point due = refreshDue(link);
    return due == Clock::time_point::max() ? due : std::max(earliest, due);
}

// When to go back into idle, once nothing is owed: as the refreshes paid
// for allow, since an mpd may end every idle at once with no news, and that
// costs as much as the refresh a change brings. A change that waits for its
// refresh waits out of idle, which an mpd that chatters would answer at once.
Clock::time_point idleTime(const Link& link) {
    const Connection* connection = servingConnection(link);
    if (!connection || !connection->owed.empty() || readyOf(link)->mirrorBehind) return Clock::time_point::max();
    return nextGo(connection->refreshes, refreshPace);
}

// Asks for the state, and idles again.
void refresh(Link& link, Clock::time_point now) {
    Connection& connection = *servingConnection(link);
    leaveIdle(connection, now);
    connection.out += "command_list_ok_begin\n";
    connection.out += statusQuery;
    connection.owed.push_back({Owed::Kind::refresh, Word::info, {}, now + answerTime});
    spend(connection.refreshes, refreshPace, now);
    enterIdle(connection);
}

// ---- What is due, and when -------------------------------------------------------

// What the link does at a time of its own, in the order it does what is
// due at once. Each one's time and its doing sit side by side below, so
// that nextLinkTime and onLinkTime cannot disagree.
enum class Due { deadline, greeting, answer, attempt, words, refresh, idle };
constexpr std::array allDue = {Due::deadline, Due::greeting, Due::answer, Due::attempt,
                               Due::words, Due::refresh, Due::idle};
// What a change may let go at once: the words waiting, and the mirror kept.
constexpr std::array wordsAndMirror = {Due::words, Due::refresh, Due::idle};
// What an info answered from the mirror may make due: the mirror kept.
constexpr std::array mirrorKept = {Due::refresh, Due::idle};

Clock::time_point earliestDeadline(const Link& link) {
    auto next = Clock::time_point::max();
    for (const Waiter& waiter : link.waiters) next = std::min(next, waiter.deadline);
    return next;
}

Clock::time_point greetingDue(const Link& link) {
    const auto* opening = std::get_if<Opening>(&link.state);
    return opening ? opening->greetingDue : Clock::time_point::max();
}

Clock::time_point earliestAnswerDue(const Link& link) {
    auto next = Clock::time_point::max();
    if (const Ready* ready = readyOf(link))
        for (const Owed& owed : ready->connection.owed) next = std::min(next, owed.due);
    return next;
}

Clock::time_point dueTime(const Link& link, Due what) {
    switch (what) {
    case Due::deadline: return earliestDeadline(link);
    case Due::greeting: return greetingDue(link);
    case Due::answer: return earliestAnswerDue(link);
    case Due::attempt: {
        const auto* away = std::get_if<Away>(&link.state);
        return away ? away->nextAttempt : Clock::time_point::max();
    }
    case Due::words: return wordsTime(link);
    case Due::refresh: return refreshTime(link);
    case Due::idle: return idleTime(link);
    }
    return Clock::time_point::max();
}

MpdFault timeOutFault(const Link& link) {
    bool connecting = std::holds_alternative<Opening>(link.state);
    return connecting ? unreached(link, "connection timed out") : failed("connection timed out");
}

void attempt(Link& link, Clock::time_point now);

void perform(Link& link, Due what, Clock::time_point now) {
    switch (what) {
    case Due::deadline: {
        MpdFault fault = timeOutFault(link);
        std::erase_if(link.waiters, [&](const Waiter& waiter) {
            if (waiter.deadline > now) return false;
            replyFailure(link, waiter.asker, waiter.word, fault);
            return true;
        });
        break;
    }
    case Due::greeting:
    case Due::answer: failLink(link, timeOutFault(link), true, now); break;
    case Due::attempt: attempt(link, now); break;
    case Due::words: sendWords(link, now); break;
    case Due::refresh: refresh(link, now); break;
    case Due::idle: enterIdle(*servingConnection(link)); break;
    }
}

// Does what is due by now of those listed, in their order, until none is:
// each doing takes its own reason away.
void catchUp(Link& link, Clock::time_point now, std::span<const Due> listed = allDue) {
    for (;;) {
        auto due = std::find_if(listed.begin(), listed.end(), [&](Due what) { return dueTime(link, what) <= now; });
        if (due == listed.end()) return;
        perform(link, *due, now);
    }
}

// Words waiting and the mirror kept, as soon as a change allows.
void keepGoing(Link& link, Clock::time_point now) { catchUp(link, now, wordsAndMirror); }

// ---- The connection ------------------------------------------------------------

// A fresh connection to the place, for the socket's owner to dial.
void openConnection(Link& link, std::size_t place, Attempt attempt, Clock::time_point now) {
    ++link.connections;
    link.turn = LinkTurn::dialled;
    Dial dial;
    dial.place = place;
    dial.attempt = std::move(attempt);
    link.state = Opening{std::move(dial), now + answerTime};
}

// From away, where every attempt after the first starts.
void attempt(Link& link, Clock::time_point now) {
    const Away& away = std::get<Away>(link.state);
    openConnection(link, 0, Attempt{now, away.nextAttempt, away.failure}, now);
}

// The greeting came: log in if need be, then ask for the state (or run the
// words that waited for the connection, which bring it anyway) and idle.
void greeted(Link& link, Clock::time_point now) {
    Connection fresh;
    fresh.dial = std::move(std::get<Opening>(link.state).dial);
    fresh.parser = newAnswerParser();
    link.state = Ready{std::move(fresh), std::nullopt, std::nullopt};
    Connection& connection = *servingConnection(link);
    const MpdPlace& place = link.places[connection.dial.place];
    if (!place.password.empty()) {
        connection.out += "password " + quotedArgument(place.password) + "\n";
        connection.owed.push_back({Owed::Kind::password, Word::info, {}, now + answerTime});
    }
    keepGoing(link, now);
}

void takeStatus(Link& link, const Reading& reading, Clock::time_point now) {
    link.mirror = mirrorAfter(link.mirror, mirrorOf(reading.status.get(), reading.song.get(), now, reading.times));
    link.infoAsked = false;
    Ready& ready = *readyOf(link);
    ready.mirrorBehind = false;
    if (!ready.upSince) {
        ready.upSince = now;
        ready.connection.dial.attempt.after.reset();
        link.notices.push_back(MpdUp{placeTried(link).shown});
    }
}

// mpd refused a request of the server's own, so the connection is of no
// use; but a command of words already sent is answered as mpd answers it,
// not failed for a refusal that was not its own (mpd may have run it).
void endConnection(Link& link, MpdFault fault, Clock::time_point now) {
    Ready& ready = *readyOf(link);
    if (!commandOwed(ready.connection)) return failLink(link, std::move(fault), false, now);
    if (!ready.ending) ready.ending = std::move(fault);
}

// Every word the command carried is answered (those whose time ran out
// meanwhile are gone): with the state after it, or mpd's error.
void answerCarried(Link& link, Connection& connection, const Reading& reading, const Owed& command,
                   const char* error, Clock::time_point now) {
    MpdOutcome outcome;
    if (error) {
        // The word's own part came back done: only what followed it was refused.
        bool ran = reading.listPart >= 1;
        connection.ranWord = connection.ranWord || ran;
        outcome = MpdFailure{failed(error), ran};
    } else {
        outcome = playerNow(link.mirror, now);
    }
    std::erase_if(link.waiters, [&](const Waiter& waiter) {
        if (std::find(command.carries.begin(), command.carries.end(), waiter.asker) == command.carries.end())
            return false;
        link.replies.push_back({waiter.asker, command.word, outcome});
        return true;
    });
}

// An answer is complete: OK, or mpd's error.
void complete(Link& link, const char* error, Clock::time_point now) {
    Ready& ready = *readyOf(link);
    Connection& connection = ready.connection;
    Owed done = std::move(connection.owed.front());
    connection.owed.pop_front();
    Reading reading = std::move(connection.reading);
    connection.reading = {};
    bool whole = stateWhole(reading, done.kind);
    switch (done.kind) {
    case Owed::Kind::password:
    case Owed::Kind::idle:
        if (error) return endConnection(link, failed(error), now);
        if (reading.changed)
            ready.mirrorBehind = true;
        else if (done.kind == Owed::Kind::idle && !done.noidleSent)  // mpd ended idle with no news
            spend(connection.refreshes, refreshPace, now);
        break;
    case Owed::Kind::refresh:
        if (error) {
            connection.stateRefused = true;
            return endConnection(link, failed(error), now);
        }
        if (!whole) return failLink(link, failed("malformed response"), false, now);
        takeStatus(link, reading, now);
        break;
    case Owed::Kind::command:
        if (!error && !whole) return failLink(link, failed("malformed response"), false, now);
        if (!error) takeStatus(link, reading, now);
        if (!error) connection.ranWord = true;
        answerCarried(link, connection, reading, done, error, now);
        break;
    }
    if (const std::optional<MpdFault>& ending = readyOf(link)->ending) {
        if (!commandOwed(connection)) failLink(link, *ending, false, now);
        return;
    }
    // Info first, from the state just taken, before the next words make it old.
    answerInfoWaiters(link, now);
    keepGoing(link, now);
}

// One whole line from mpd, cut to longestLine.
void takeLine(Link& link, Clock::time_point now) {
    if (const auto* opening = std::get_if<Opening>(&link.state)) {
        // Bytes before the connection was made are no greeting, nor anything else.
        if (!opening->connected) return failLink(link, failed("malformed response"), false, now);
        if (!opening->dial.line.text.starts_with("OK MPD "))
            return failLink(link, unreached(link, "malformed greeting"), false, now);
        return greeted(link, now);
    }
    Connection& connection = readyOf(link)->connection;
    if (connection.owed.empty()) return failLink(link, failed("malformed response"), false, now);
    Owed& front = connection.owed.front();
    if (front.kind == Owed::Kind::idle) front.due = std::min(front.due, now + answerTime);
    AnswerLine read = readAnswerLine(connection.parser.get(), connection.reading, front.kind,
                                     connection.dial.line.text.data());
    switch (read.kind) {
    case AnswerLine::Kind::more: break;
    case AnswerLine::Kind::done: complete(link, nullptr, now); break;
    case AnswerLine::Kind::refused: complete(link, read.message, now); break;
    case AnswerLine::Kind::malformed: failLink(link, failed("malformed response"), false, now); break;
    }
}

// The pause before the next attempt, after one that served or not.
Away planAttempt(Link& link, Failure failure, bool served, const Attempt& made, Clock::time_point now) {
    Away away{std::move(failure), {}, {}};
    if (!served && made.started < made.pauseEnd && now < made.pauseEnd) {
        // An attempt brought forward within the pause has taken the place of
        // the one due at its end: the next is due a pause after that.
        away.requestsAttemptFrom = made.pauseEnd;
        away.nextAttempt = made.pauseEnd + link.pause;
    } else {
        away.requestsAttemptFrom = now;
        away.nextAttempt = now + link.pause;
    }
    link.pause = std::min(link.pause * 2, longestPause);
    return away;
}

// The connection is gone or of no use: answer whoever cannot wait for
// another, and plan the next attempt.
void failLink(Link& link, MpdFault fault, bool timedOut, Clock::time_point now) {
    const Ready* ready = readyOf(link);
    const Dial* dial = dialOf(link);
    bool wasUp = linkUp(link);
    // A connection that stayed up long enough has served: the pause starts again.
    bool proven = wasUp && now - *ready->upSince >= provenAfter;
    // So has one on which mpd ran a word but never told its state (an mpd
    // the server may control but not read): there each word needs a
    // connection of its own, and the next request may try at once.
    bool served = proven || (!wasUp && ready && ready->connection.ranWord);
    // mpd that greeted, then refused the password, or closed, or spoke
    // garbage: trying again at once would only meet it again.
    bool refusedAtOnce = ready && !wasUp && !ready->connection.ranWord && !ready->connection.stateRefused;
    Attempt made = dial ? dial->attempt : Attempt{};
    if (proven) link.pause = firstPause;
    link.notices.push_back(MpdDown{fault});
    link.state = planAttempt(link, Failure{std::move(fault), timedOut || refusedAtOnce}, served, made, now);
    link.turn = LinkTurn::closed;
    const Away& away = std::get<Away>(link.state);

    // mpd closing a connection that worked (a restart, say) is worth one
    // more try at once for the words waiting on it, as the pause allows:
    // play and pause ask for a state, so running one twice does no harm.
    bool carryOver = wasUp && !timedOut && now >= away.requestsAttemptFrom;

    bool kept = false;
    std::erase_if(link.waiters, [&](Waiter& waiter) {
        if (carryOver && !waiter.retried) {
            waiter.retried = true;
            kept = true;
            return false;
        }
        replyFailure(link, waiter.asker, waiter.word, away.failure.fault);
        return true;
    });
    if (kept) attempt(link, now);
}

}  // namespace

void startLink(Link& link, std::vector<MpdPlace> places, Clock::time_point now) {
    link.places = std::move(places);
    openConnection(link, 0, Attempt{now, {}, std::nullopt}, now);
}

void linkConnected(Link& link) {
    if (auto* opening = std::get_if<Opening>(&link.state)) opening->connected = true;
}

// A place that could not be connected to: on to the next, as mpc goes from
// the socket to localhost:6600, or, after the last, the attempt has failed.
void linkUnreachable(Link& link, int error, Clock::time_point now) {
    const Dial* dial = dialOf(link);
    if (!dial) return;
    std::size_t place = dial->place;
    if (place + 1 < link.places.size()) return openConnection(link, place + 1, dial->attempt, now);
    failLink(link, unreached(link, systemReason(error)), false, now);
}

void linkReceived(Link& link, std::string_view bytes, Clock::time_point now) {
    if (!dialOf(link)) return;
    std::uint64_t opened = link.connections;
    while (!bytes.empty()) {
        if (!readLine(dialOf(link)->line, bytes)) return;
        takeLine(link, now);
        if (!dialOf(link) || link.connections != opened) return;  // the line ended this connection
        dialOf(link)->line.text.clear();
        dialOf(link)->line.cut = false;
    }
}

void linkClosed(Link& link, std::string_view reason, Clock::time_point now) {
    if (!dialOf(link)) return;
    failLink(link, readyOf(link) ? failed(reason) : unreached(link, reason), false, now);
}

std::optional<MpdReply> linkAsk(Link& link, Asker asker, Word word, Clock::time_point deadline,
                                Clock::time_point now) {
    if (word == Word::info && mirrorAnswers(link, now)) {
        MpdReply answered{asker, Word::info, playerNow(link.mirror, now)};
        link.infoAsked = true;
        catchUp(link, now, mirrorKept);
        return answered;
    }
    const auto* away = std::get_if<Away>(&link.state);
    const Failure* failure = standingFailure(link);
    if (failure && ((away && now < away->requestsAttemptFrom) || failure->holdsTillNextAttempt)) {
        // An mpd that has just let a request wait out its time, or refused
        // the server at once, would only do it again; and the pause's own
        // attempt has been made. The next attempt goes on in its turn.
        return failureReply(asker, word, failure->fault);
    }
    link.waiters.push_back({asker, word, deadline});
    if (away)
        attempt(link, now);  // so that mpd back from away is found, and mpd still away is told at once
    else
        keepGoing(link, now);  // info on a mirror too old to answer: mpd is asked now
    return std::nullopt;
}

void onLinkTime(Link& link, Clock::time_point now) { catchUp(link, now); }

Clock::time_point nextLinkTime(const Link& link) {
    auto next = Clock::time_point::max();
    for (Due what : allDue) next = std::min(next, dueTime(link, what));
    return next;
}

LinkTurn takeLinkTurn(Link& link) { return std::exchange(link.turn, LinkTurn::same); }

bool linkTurned(const Link& link) { return link.turn != LinkTurn::same; }

LinkSocket linkSocket(const Link& link) {
    if (!dialOf(link)) return LinkSocket::none;
    const auto* opening = std::get_if<Opening>(&link.state);
    return opening && !opening->connected ? LinkSocket::connecting : LinkSocket::connected;
}

const MpdPlace& linkPlace(const Link& link) { return link.places[dialOf(link)->place]; }

std::string_view linkOutgoing(const Link& link) {
    const Ready* ready = readyOf(link);
    return ready ? std::string_view(ready->connection.out) : std::string_view();
}

void linkSent(Link& link, std::size_t count) {
    if (Ready* ready = readyOf(link)) ready->connection.out.erase(0, count);
}


bool linkRepliesWaiting(const Link& link) { return !link.replies.empty(); }

void takeLinkReplies(Link& link, std::vector<MpdReply>& replies) {
    replies.clear();
    replies.swap(link.replies);
}

bool linkHasNotices(const Link& link) { return !link.notices.empty(); }

void takeLinkNotices(Link& link, std::vector<LinkNotice>& notices) {
    notices.clear();
    notices.swap(link.notices);
}


LinkHeld linkHeld(const Link& link) {
    const Dial* dial = dialOf(link);
    if (!dial) return {};
    const Ready* ready = readyOf(link);
    return {dial->line.text.size(), ready ? ready->connection.reading.song.get() : nullptr};
}
