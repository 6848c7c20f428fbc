// telvo-server: takes play, pause or info from telvo clients on the home
// network and has mpd do it (loop.hpp). Here: the command line, systemd's
// sockets and where mpd is, settled before the loop starts.

#include "log.hpp"
#include "loop.hpp"
#include "options.hpp"
#include "place.hpp"
#include "systemd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

namespace {

// Out of memory before the server serves (a memory limit too small for its
// table, say): it ends as a start that fails for any other reason does,
// with the reason logged. Called where the memory is wanted, before any
// exception could be made, so even the last byte is no abort.
[[noreturn]] void outOfMemoryAtStart() {
    logLastLine("sin memoria");
    std::_Exit(1);
}

// A call the server cannot serve as it is: why, and where to look; its status.
int wrongCall(const char* reason) {
    std::fprintf(stderr, "telvo-server: %s\nPruebe 'telvo-server --help'.\n", reason);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::set_new_handler(outOfMemoryAtStart);  // serve() lets go of it once it serves
    ParsedOptions parsed = parseOptions(argc, argv);
    if (!parsed.error.empty()) return wrongCall(parsed.error.c_str());
    switch (parsed.options.action) {
    case Options::Action::help:
    case Options::Action::version: {
        std::string text = parsed.options.action == Options::Action::help ? std::string(helpText)
                                                                           : "telvo-server " TELVO_VERSION "\n";
        // What was asked for did not reach its reader (a full disk, a closed pipe): say so in the status.
        bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
        if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
            std::fprintf(stderr, "telvo-server: no se pudo escribir en la salida: %s\n", systemReason(errno).c_str());
            return 1;
        }
        return 0;
    }
    case Options::Action::serve:
        break;
    }
    // Taken first, so that nothing opened meanwhile can be mistaken for them.
    Activation activation = takeActivatedSockets();
    if (!activation.error.empty()) {
        std::fprintf(stderr, "telvo-server: %s\n", activation.error.c_str());
        return 2;
    }
    if (!activation.sockets.empty() && parsed.options.listenGiven)
        return wrongCall("--listen no vale cuando systemd pasa los sockets: la direccion va en "
                         "ListenStream= de telvo-server.socket");
    Located mpd = locateMpd(parsed.options);
    if (mpd.why == PlaceError::settings) return wrongCall(mpd.error.c_str());
    if (mpd.why == PlaceError::lookup) {
        logLine(mpd.error);
        flushLog();
        return 1;
    }
    return serve(parsed.options, std::move(mpd.places), std::move(activation));
}
