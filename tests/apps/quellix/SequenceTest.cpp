// Image sequences in and out: what a sparse sequence costs, ranges over its holes, the checks
// of an output's names before the render, and commits that put outputs in place whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Commands.h"
#include "MediaReader.h"
#include "MediaWriter.h"
#include "Render.h"
#include "TempDir.h"
#include "TemporaryFiles.h"

using namespace Vek::App;
using namespace Vek::App::Test;
namespace fs = std::filesystem;

namespace {

Picture grey(int w, int h, int level) {
    Picture p;
    p.allocate(w, h, Depth::U8);
    std::fill(p.pixels.begin(), p.pixels.end(), std::uint8_t(level));
    return p;
}

// One image file at `path`.
void writeImage(const std::string &path, int w = 16, int h = 8, int level = 128) {
    OutputSpec spec{path, w, h, Depth::U8, Rational{25, 1}, {}};
    spec.frames = 1;
    auto writer = MediaWriter::create(spec);
    writer->write(grey(w, h, level));
    writer->commit();
}

} // namespace

// A sequence is found from one reading of its folder: the numbers missing between its files
// are runs, each noted once as the reader passes it, and a frame's file is named without a
// look at any other.
TEST(QuellixSequences, MissingNumbersAreRunsOfTheSequence) {
    TempDir dir;
    for (const int n : {7, 8, 12, 20})
        writeImage(dir / ("g_" + std::to_string(n) + ".png"), 16, 8, 10 * n);
    const std::string pattern = dir / "g_%d.png";
    auto reader = MediaReader::open(pattern, Depth::U8);
    EXPECT_EQ(reader->frameCount(), 14);
    EXPECT_EQ(reader->firstNumber(), 7);
    EXPECT_EQ(reader->files(),
              (std::vector<std::string>{dir / "g_7.png", dir / "g_8.png", dir / "g_12.png", dir / "g_20.png"}));
    EXPECT_EQ(reader->fileAt(3), dir / "g_10.png");
    Picture p;
    std::vector<std::int64_t> positions;
    while (reader->read(p)) {
        positions.push_back(reader->position());
        EXPECT_EQ(p.pixels[0], std::uint8_t(10 * (7 + reader->position())));
    }
    EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 1, 5, 13}));
    ASSERT_EQ(reader->holes().size(), 2u);
    const struct {
        std::int64_t position, count;
        std::string name;
    } runs[] = {{2, 3, dir / "g_9.png"}, {6, 7, dir / "g_13.png"}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(reader->holes()[i].position, runs[i].position);
        EXPECT_EQ(reader->holes()[i].count, runs[i].count);
        EXPECT_EQ(reader->holes()[i].name, runs[i].name);
        EXPECT_EQ(reader->holes()[i].why, "is missing");
    }
}

// Two images with hundreds of thousands, or a hundred million, numbers missing between them:
// the sequence is refused at once with one line, where one name per number took minutes or
// ran out of memory.
TEST(QuellixSequences, ASequenceMostlyOfMissingNumbersIsRefusedAtOnce) {
    TempDir dir;
    for (const std::int64_t last : {std::int64_t(320000), std::int64_t(100000000)}) {
        SCOPED_TRACE(last);
        const std::string folder = dir / std::to_string(last);
        fs::create_directory(folder);
        writeImage(folder + "/g_0.png", 160, 90);
        fs::copy_file(folder + "/g_0.png", folder + "/g_" + std::to_string(last) + ".png");
        const std::string input = folder + "/g_%d.png";
        const auto [rc, err] = run(kQuellix + input + " " + folder + "/out.mkv --quiet");
        EXPECT_EQ(rc, 2) << err;
        EXPECT_NE(err.find("quellix: the image sequence '" + input + "' has 2 files numbered 0 to " +
                           std::to_string(last) + ": the " + std::to_string(last - 1) +
                           " numbers missing between them are more than 10 for each file (and more than 10000)"),
                  std::string::npos)
            << err;
        EXPECT_EQ(countLines(err), 1u) << err;
        EXPECT_FALSE(fs::exists(folder + "/out.mkv"));
    }
}

// Up to kMostMissing numbers may be missing, or up to kMissingPerFile for each file.
TEST(QuellixSequences, TheLimitOnMissingNumbersFollowsTheFiles) {
    TempDir dir;
    writeImage(dir / "one.png");
    const struct {
        std::vector<std::int64_t> numbers;
        bool refused;
    } cases[] = {
        {{0, kMostMissing + 1}, false},
        {{0, kMostMissing + 2}, true},
    };
    int folder = 0;
    for (const auto &c : cases) {
        const std::string at = dir / std::to_string(folder++);
        fs::create_directory(at);
        for (const std::int64_t n : c.numbers)
            fs::create_hard_link(dir / "one.png", at + "/g_" + std::to_string(n) + ".png");
        SCOPED_TRACE(at);
        if (c.refused)
            EXPECT_THROW(findSequence(at + "/g_%d.png"), UsageError);
        else
            EXPECT_EQ(findSequence(at + "/g_%d.png").length(), c.numbers.back() - c.numbers.front() + 1);
    }
    // 2001 files eleven numbers apart: 20000 missing, ten for each file but one.
    const std::string many = dir / "many";
    fs::create_directory(many);
    for (int i = 0; i <= 2000; ++i)
        fs::create_hard_link(dir / "one.png", many + "/g_" + std::to_string(11 * i) + ".png");
    EXPECT_EQ(findSequence(many + "/g_%d.png").length(), 22001);
    fs::create_hard_link(dir / "one.png", many + "/g_22100.png");
    EXPECT_THROW(findSequence(many + "/g_%d.png"), UsageError);
}
// A range of a sequence names the files of the range it could not read, runs of missing
// numbers cut at the range's ends, and ends with the damaged-input status, also when no file
// of the range can be read.
TEST(QuellixSequences, ARangeNamesTheFilesItCouldNotRead) {
    TempDir dir;
    for (int n = 0; n < 10; ++n)
        if (n != 3 && n != 4)
            writeImage(dir / ("f_" + std::to_string(n) + ".png"), 16, 8, 20 * n);
    fs::resize_file(dir / "f_5.png", fs::file_size(dir / "f_5.png") / 2);
    const std::string input = dir / "f_%d.png";
    const struct {
        const char *range;
        std::string said;
        std::size_t written;
    } cases[] = {
        {"3:5",
         "3 of its 3 frames in the range could not be read (" + dir / "f_3.png is missing, " +
             dir / "f_4.png is missing, " + dir / "f_5.png cannot be read); nothing was written",
         0},
        {"4:4", "1 of its 1 frames in the range could not be read (" + dir / "f_4.png is missing); nothing was written",
         0},
        {"4:6",
         "2 of its 3 frames in the range could not be read (" + dir / "f_4.png is missing, " +
             dir / "f_5.png cannot be read); the 1 that could are written to '" + dir / "out_%d.png'",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        const auto before = dir.entries();
        const auto [rc, err] = run(kQuellix + input + " " + dir / "out_%d.png" + " --range " + c.range + " --quiet");
        EXPECT_EQ(rc, kIncompleteStatus) << err;
        EXPECT_NE(err.find("quellix: '" + input + "' is damaged: " + c.said), std::string::npos) << err;
        EXPECT_EQ(countLines(err), 1u) << err;
        EXPECT_EQ(dir.entries().size(), before.size() + c.written);
        for (const auto &e : fs::directory_iterator(dir / ""))
            if (e.path().filename().string().rfind("out_", 0) == 0)
                fs::remove(e.path());
    }
}

// An output sequence's names are checked before the render from what its folder holds, not
// one look per frame to come: a header may claim a billion frames. What lies in the range of
// numbers to be written is refused as before (the input's files; without -y, any file).
TEST(QuellixSequences, AnOutputSequenceIsCheckedAgainstWhatItsFolderHolds) {
    TempDir dir;
    for (int n = 0; n < 3; ++n)
        writeImage(dir / ("in_" + std::to_string(n) + ".png"));
    std::ofstream(dir / "old_500000000.png") << "old";
    fs::create_directory(dir / "x%d");
    const std::vector<std::string> inputs = findSequence(dir / "in_%d.png").files;
    const struct {
        const char *pattern;
        std::int64_t firstNumber;
        bool overwrite;
        std::string refusal; // empty: taken
    } cases[] = {
        {"new_%d.png", 0, false, ""},
        {"old_%d.png", 0, false, "cannot write '" + dir / "old_500000000.png" + "': it exists"},
        {"old_%d.png", 0, true, ""},
        {"old_%d.png", 500000001, false, ""},
        {"in_%d.png", 2, true, "cannot write '" + dir / "in_2.png" + "': it is a file of the input"},
        {"x%d/f.png", 0, true, "the %d of an image sequence goes in the file name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " from " + std::to_string(c.firstNumber));
        OutputSpec spec{dir / c.pattern, 16, 8, Depth::U8, Rational{25, 1}, {}};
        spec.frames = 1000000000;
        spec.firstNumber = c.firstNumber;
        spec.overwrite = c.overwrite;
        spec.inputs = inputs;
        try {
            auto writer = MediaWriter::create(spec);
            EXPECT_EQ(c.refusal, "");
        } catch (const UsageError &e) {
            EXPECT_NE(c.refusal, "");
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(readBytes(dir / "old_500000000.png"), "old");
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"in_0.png", "in_1.png", "in_2.png", "old_500000000.png", "x%d"}));
}

// A folder where the output's file would go is refused before the render, with -y too (no
// file can take a folder's place): here the input's frame size changes at its second frame,
// which the render would have met first.
TEST(QuellixSequences, AFolderInTheOutputsPlaceIsRefusedBeforeTheRender) {
    TempDir dir;
    writeImage(dir / "in_0.png", 16, 8);
    writeImage(dir / "in_1.png", 20, 8);
    const struct {
        std::string output, folder, range;
    } cases[] = {
        {dir / "out.mkv", dir / "out.mkv", ""},
        {dir / "still.png", dir / "still.png", " --range 0:0"},
        {dir / "o_%d.png", dir / "o_1.png", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        fs::create_directory(c.folder);
        const auto before = dir.entries();
        for (const char *flag : {"", " -y"}) {
            const auto [rc, err] = run(kQuellix + dir / "in_%d.png " + c.output + c.range + flag + " --quiet");
            EXPECT_EQ(rc, 2) << err;
            EXPECT_NE(err.find("quellix: cannot write '" + c.folder + "': a folder of that name is in the way"),
                      std::string::npos)
                << err;
            EXPECT_EQ(countLines(err), 1u) << err;
            EXPECT_EQ(dir.entries(), before);
        }
        fs::remove(c.folder);
    }
}

// A video replacing what is there gets a temporary name beside it first: that name must fit
// wherever the target's does, up to the longest name the system takes.
TEST(QuellixCommits, AReplacingWriteTakesNamesOfEveryLength) {
    TempDir dir;
    for (const std::size_t length : {240u, 245u, 246u, 247u, 248u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".mkv";
        for (const bool there : {false, true}) {
            if (there)
                std::ofstream(dir / name) << "old";
            OutputSpec spec{dir / name, 16, 8, Depth::U8, Rational{25, 1}, {}};
            spec.overwrite = true;
            auto writer = MediaWriter::create(spec);
            for (int f = 0; f < 2; ++f)
                writer->write(grey(16, 8, 40 * f));
            writer->commit();
            EXPECT_EQ(readAll(dir / name, Depth::U8).size(), 2u);
            EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
        }
        fs::remove(dir / name);
    }
}

namespace {

// A child process that writes an image sequence of `frames` tiny images into `folder`,
// replacing what is there, and commits it, with the fatal-signal guard on and a second
// thread idle beside the one committing; the child's first thread and the idle one, whose
// id comes through `tidPipe`.
pid_t startSequenceCommit(const std::string &folder, int frames, int tidPipe) {
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    TemporaryFiles::guardFatalSignals();
    std::thread([tidPipe] {
        const pid_t tid = pid_t(::syscall(SYS_gettid));
        if (::write(tidPipe, &tid, sizeof tid) != sizeof tid)
            ::_exit(120);
        for (;;)
            ::pause();
    }).detach();
    try {
        OutputSpec spec{folder + "/f_%04d.png", 4, 4, Depth::U8, Rational{25, 1}, {}};
        spec.frames = frames;
        auto writer = MediaWriter::create(spec);
        for (int f = 0; f < frames; ++f)
            writer->write(grey(4, 4, f % 256));
        writer->commit();
    } catch (...) {
        ::_exit(121);
    }
    ::_exit(0);
}

// Waits for a file moved into the folder that `watch` watches, one not hidden, or for the
// child to end before it moves one.
void waitForAMove(int watch, pid_t child) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 100) == 0) {
            siginfo_t ended{};
            ASSERT_EQ(::waitid(P_PID, id_t(child), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
            if (ended.si_pid == child)
                return;
            continue;
        }
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            if (e->len > 0 && e->name[0] != '.')
                return;
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
}

} // namespace

// A fatal signal while an image sequence is moved into place leaves the folder with the
// whole old sequence or the whole new one. On the thread that commits, the moves made are
// undone (each target gets back what it held); on another thread, the signal waits for the
// commit to end. Each commit is stopped as soon as its first file is in place, then signalled.
TEST(QuellixCommits, AFatalSignalDuringASequencesCommitLeavesTheOldOrTheNewSequenceWhole) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a process with threads";
#endif
    TempDir dir;
    constexpr int kFrames = 300;
    const struct {
        int signal;
        bool onCommittingThread;
        bool old; // an old sequence is there to be replaced
    } cases[] = {
        {SIGHUP, true, false}, {SIGHUP, true, true},   {SIGSEGV, true, true},  {SIGABRT, true, true},
        {SIGHUP, false, true}, {SIGSEGV, false, true}, {SIGABRT, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) +
                     (c.onCommittingThread ? " on the committing thread" : " on another") +
                     (c.old ? " over an old sequence" : ""));
        const std::string folder = dir / "out";
        auto name = [&](int f) {
            char text[32];
            std::snprintf(text, sizeof text, "/f_%04d.png", f);
            return folder + text;
        };
        bool caught = false;
        // A commit that ends before it is stopped is tried again.
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            fs::remove_all(folder);
            fs::create_directory(folder);
            for (int f = 0; c.old && f < kFrames; ++f)
                std::ofstream(name(f)) << "old " << f;
            const int watch = ::inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO), 0);
            int tids[2];
            ASSERT_EQ(::pipe(tids), 0);
            const pid_t child = startSequenceCommit(folder, kFrames, tids[1]);
            ASSERT_GT(child, 0);
            // Only the child writes: a child that ends before it names its idle thread
            // ends the read.
            ::close(tids[1]);
            pid_t idle = 0;
            const bool named = ::read(tids[0], &idle, sizeof idle) == ssize_t(sizeof idle);
            ::close(tids[0]);
            if (named)
                waitForAMove(watch, child);
            ::kill(child, SIGSTOP);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
            ::close(watch);
            int moved = 0;
            for (int f = 0; f < kFrames; ++f)
                moved += readBytes(name(f)).rfind("\x89PNG", 0) == 0 ? 1 : 0;
            if (!WIFSTOPPED(status) || moved == kFrames) {
                if (WIFSTOPPED(status)) {
                    ::kill(child, SIGCONT);
                    ASSERT_EQ(::waitpid(child, &status, 0), child);
                }
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                continue;
            }
            caught = true;
            ASSERT_EQ(::syscall(SYS_tgkill, child, c.onCommittingThread ? child : idle, c.signal), 0);
            ::kill(child, SIGCONT);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
            std::vector<std::string> left;
            for (const auto &e : fs::directory_iterator(folder))
                left.push_back(e.path().filename().string());
            std::sort(left.begin(), left.end());
            const bool whole = c.old || !c.onCommittingThread;
            EXPECT_EQ(left.size(), whole ? std::size_t(kFrames) : 0u) << (left.empty() ? "" : left.front());
            for (int f = 0; f < int(left.size()); ++f) {
                const std::string bytes = readBytes(name(f));
                const bool asWanted =
                    folder + "/" + left[std::size_t(f)] == name(f) &&
                    (c.onCommittingThread ? bytes == "old " + std::to_string(f) : bytes.rfind("\x89PNG", 0) == 0);
                if (!asWanted) {
                    ADD_FAILURE() << left[std::size_t(f)] << " holds " << bytes.substr(0, 8);
                    break;
                }
            }
        }
        EXPECT_TRUE(caught) << "every commit ended before it could be stopped";
    }
}
