// What the tests that run telvo-server in front of a real mpd share: an mpd
// of the test's own in the test's folder (its songs of silence, the start of
// its configuration, starting it and waiting until it answers, stopping it)
// and connections of the test's own to it.

#pragma once

#include "fd.hpp"
#include "server_harness.hpp"

#include <gtest/gtest.h>
#include <mpd/client.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

using MpdConnection = std::unique_ptr<mpd_connection, decltype(&mpd_connection_free)>;

// The part of a fixture that runs a private mpd beside the server, in the
// test's folder: mpd.conf, mpd.log, flac.log, music/ and mpd's socket.
class PrivateMpdFixture : public ServerFixture {
  protected:
    std::string mpdSocket;  // "" for none
    pid_t mpdPid = -1;

    // prepareMpdFolder() The test's folder, named from `prefix`, with the
    // place of mpd's socket in it; the test is skipped, or fails, as
    // requirePrivateNetwork() says, and fails without mpd or flac.
    void prepareMpdFolder(const std::string& prefix) {
        ASSERT_NO_FATAL_FAILURE(requirePrivateNetwork());
        if (IsSkipped()) return;
        for (const char* program : {MPD_PROGRAM, FLAC_PROGRAM})
            ASSERT_EQ(access(program, X_OK), 0) << program << " is not there; install mpd and flac";
        ASSERT_NO_FATAL_FAILURE(makeFolder(prefix));
        mpdSocket = (dir / "mpd.socket").string();
    }

    // makeMpdSongs() The songs in music/, flac's messages in flac.log.
    void makeMpdSongs(const std::vector<SilentSong>& songs) {
        std::filesystem::create_directory(dir / "music");
        Fd log(open((dir / "flac.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        makeSilentSongs(FLAC_PROGRAM, dir, songs, log.fd);
        ASSERT_FALSE(HasFailure());
    }

    // mpdConfigStart() The lines every private mpd's configuration begins
    // with: its music and database in the folder, its socket if any, no
    // zeroconf.
    std::string mpdConfigStart() const {
        std::string config = "music_directory \"" + (dir / "music").string() + "\"\n" + "db_file \"" +
                             (dir / "database").string() + "\"\n" + "zeroconf_enabled \"no\"\n";
        if (!mpdSocket.empty()) config += "bind_to_address \"" + mpdSocket + "\"\n";
        return config;
    }

    // openMpd() A connection of the test's own to mpd, or nothing and why.
    virtual MpdConnection openMpd(std::string& why) {
        MpdConnection conn(mpd_connection_new(mpdSocket.c_str(), 0, 10000), mpd_connection_free);
        if (!conn || mpd_connection_get_error(conn.get()) != MPD_ERROR_SUCCESS) {
            why = conn ? mpd_connection_get_error_message(conn.get()) : "out of memory";
            conn.reset();
        }
        return conn;
    }

    // startMpd() Starts mpd on the folder's mpd.conf, its messages in
    // mpd.log, and waits until openMpd() reaches it; that first connection
    // goes to `first` when given. A failure if mpd ends first (mpdPid is
    // then -1) or takes no connection within 10 s.
    void startMpd(MpdConnection* first = nullptr) {
        Fd log(open((dir / "mpd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        mpdPid = spawn({MPD_PROGRAM, "--no-daemon", "--stderr", (dir / "mpd.conf").string()}, {}, -1, log.fd, log.fd);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        std::string why;
        for (;;) {
            if (MpdConnection conn = openMpd(why)) {
                if (first != nullptr) *first = std::move(conn);
                return;
            }
            if (waitFor(mpdPid, std::chrono::milliseconds(0))) {
                mpdPid = -1;
                FAIL() << "mpd ended while starting: " << why;
            }
            ASSERT_LT(Clock::now(), deadline) << "mpd did not take connections within 10 s: " << why;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // stopMpdAndRemoveFolder() The end of a test: mpd stopped if it runs,
    // and the folder removed, its logs shown first if the test failed.
    void stopMpdAndRemoveFolder() {
        if (mpdPid > 0) stop(mpdPid, SIGTERM, "mpd");
        mpdPid = -1;
        removeFolder({"server.log", "mpd.log", "flac.log"});
    }
};
