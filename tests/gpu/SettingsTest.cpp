/*
 * Exercises the device configuration text file and the cache folder against real folders, links,
 * FIFOs and processes on disk. The fixture points both XDG variables into a fresh temporary folder
 * before each test, so that Config and SettingsFolder work there and not in the user's own
 * folders. Declared ties a Config to plain variables: a test either puts a file in place, reads it
 * and checks the variables, or sets the variables, writes and compares the text byte for byte.
 * Later tests look past the text at permissions, links, locks between processes, purging, and
 * cache files that appear only on commit.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "core/Exception.h"
#include "gpu/DeviceConfig.h"
#include "gpu/SettingsFolder.h"

namespace {

namespace fs = std::filesystem;
using Vek::GPGPU::Config;
using Vek::GPGPU::SettingsFolder;
using Vek::GPGPU::SettingsKind;

// The tests find the lock file that goes with it by appending ".lock" to this name.
constexpr const char *kFile = "Vek_OpenCL_Devices.txt";

// Points the configuration and cache folders at a fresh temporary folder.
class SettingsTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in the buffer it is given, so the pattern has to
        // be a writable string, and root can be taken from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "vek-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Both old values must be copied before setenv replaces them; TearDown has nothing else to
        // restore from.
        save("XDG_CONFIG_HOME", oldConfig);
        save("XDG_CACHE_HOME", oldCache);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        // Only the path is set here. The folder itself is not created, so a test can let the code
        // under test make it or can put a link or a plain file in its place.
        folder = root / "config" / "Korvane";
    }
    void TearDown() override {
        restore("XDG_CONFIG_HOME", oldConfig);
        restore("XDG_CACHE_HOME", oldCache);
        // The overloads taking an error_code report a failure through it, so a clean-up that goes
        // wrong does not throw out of TearDown.
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }
    // Leaves the optional empty when the variable is not set. That keeps "not set" apart from "set
    // to an empty string", and restore unsets the variable only in the first case.
    static void save(const char *name, std::optional<std::string> &into) {
        if (const char *v = std::getenv(name))
            into = v;
    }
    static void restore(const char *name, const std::optional<std::string> &value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // Replaces the whole device file, creating the folders when they are missing. The permissions
    // are set explicitly because create_directories follows the process's umask, and a settings
    // folder that its group can write to is refused. The temporary stream closes at the end of its
    // statement, so the text is in the file when put returns.
    void put(const std::string &text) {
        fs::create_directories(folder);
        fs::permissions(root / "config", fs::perms::owner_all);
        fs::permissions(folder, fs::perms::owner_all);
        std::ofstream(folder / kFile, std::ios::binary) << text;
    }
    // A missing file gives an empty string, the same as an empty file; tests that care about the
    // difference ask fs::exists.
    std::string get() const {
        std::ifstream in(folder / kFile, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Uses lstat so that a link reports on itself and not on its target. The failure value 0xFFFF
    // lies above the largest possible result, 07777, so a missing file can never pass for an
    // expected mode.
    static unsigned mode(const fs::path &p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
    }

    fs::path root, folder;
    std::optional<std::string> oldConfig, oldCache;
};

// The device configuration every read case declares.
struct Declared {
    // Config is handed the addresses of these fields: read stores into them and write takes
    // whatever they hold at that moment. A copied Declared would therefore still work on the
    // fields of the object it was copied from. images starts as true because a capability can only
    // be switched off by the file.
    std::string version;
    bool enabled = false, images = true;
    int count = 0;
    float ratio = 0.0f;
    // The 6 is the version that kHeader spells out; the two have to change together.
    Config config{kFile, 6};
    Declared() {
        // The order of these calls is the order of the lines in a written block, which
        // WrittenBlocksReadBack compares exactly.
        config.addTextMatch("Name", "Card \"Pro\" \\ 2");
        config.addText("OpenCLVersion", &version);
        config.addBool("Enabled", &enabled);
        config.addCapability("ImageSupport", &images);
        config.addInt("Count", &count);
        config.addFloat("Ratio", &ratio);
    }
};

const std::string kHeader = "# Device Config Version 6\n\n";
const std::string kName = "\tName = \"Card \\\"Pro\\\" \\\\ 2\"\n";

TEST_F(SettingsTest, DeviceFileReadsTheFirstMatchingBlock) {
    // The expected outcome of one read. Where found is false, the other values are the defaults of
    // Declared (false, true, empty, 0), because a block that is not accepted must leave the
    // variables alone. message says whether anything went to stderr, and removed whether the read
    // deleted the file.
    struct Case {
        const char *what;
        std::string file;
        bool found;
        bool enabled, images;
        std::string version;
        int count;
        bool message;
        bool removed;
    };
    // Holds no key, so both parts of it have to be passed over and the Enabled line behind it must
    // still take effect.
    const std::string longLine(1100, 'x');
    const Case cases[] = {
        {"every kind, quotes and backslashes",
         kHeader + "Device [\n" + kName +
             "\tOpenCLVersion = \"1.\\\"2\\\"\"\n\tEnabled = yes\n\tImageSupport = Off\n\tCount = 12\n"
             "\tRatio = 1.5\n]\n\n",
         true, true, false, "1.\"2\"", 12, false, false},
        {"version 5 is removed", "# Device Config Version 5\n\nDevice [\n" + kName + "\tEnabled = On\n]\n", false,
         false, true, "", 0, true, true},
        {"version 7 is read", "# Device Config Version 7\n\nDevice [\n" + kName + "\tEnabled = On\n]\n", true, true,
         true, "", 0, false, false},
        {"no header: never read", "Device [\n" + kName + "\tEnabled = On\n]\n", false, false, true, "", 0, false,
         false},
        {"the first block wins",
         kHeader + "Device [\n" + kName + "\tEnabled = On\n]\nDevice [\n" + kName + "\tEnabled = Off\n]\n", true, true,
         true, "", 0, false, false},
        {"another device's block is skipped",
         kHeader + "Device [\n\tName = \"Other\"\n\tEnabled = On\n]\n# comment\nDevice [\n" + kName +
             "\tEnabled = Off\n]\n",
         true, false, true, "", 0, false, false},
        {"a block without identification matches", kHeader + "Device [\n\tEnabled = True\n]\n", true, true, true, "", 0,
         false, false},
        {"a 1100-character line reads as two and is ignored",
         kHeader + "Device [\n" + kName + longLine + "\n\tEnabled = on\n]\n", true, true, true, "", 0, false, false},
        {"Key= is no key", kHeader + "Device [\n" + kName + "\tEnabled= On\n]\n", true, false, true, "", 0, false,
         false},
        {"a text without quotes skips the block", kHeader + "Device [\n" + kName + "\tOpenCLVersion = 1.2\n]\n", false,
         false, true, "", 0, true, false},
        {"a capability is never switched on", kHeader + "Device [\n" + kName + "\tImageSupport = On\n]\n", true, false,
         true, "", 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put(c.file);
        // A new object per case, so that no value read in an earlier case can satisfy a later one.
        Declared d;
        testing::internal::CaptureStderr();
        EXPECT_EQ(d.config.read(), c.found);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.enabled, c.enabled);
        EXPECT_EQ(d.images, c.images);
        EXPECT_EQ(d.version, c.version);
        EXPECT_EQ(d.count, c.count);
        EXPECT_EQ(!err.empty(), c.message) << err;
        EXPECT_EQ(!fs::exists(folder / kFile), c.removed);
        // A read that keeps the file must not rewrite it, not even to tidy up a line it ignored.
        if (!c.removed) {
            EXPECT_EQ(get(), c.file);
        }
    }
}

// Neither the Config nor the blocks name a device here, so the block matches and only the spelling
// of the value decides. An unknown word such as "maybe" gives false with a message, an empty value
// gives a message but leaves the variable as it was, and read succeeds in both cases.
TEST_F(SettingsTest, BoolSpellings) {
    struct Case {
        const char *value;
        bool result;
        bool message;
    };
    const Case cases[] = {{"off", false, false}, {"NO", false, false},   {"\"Off\"", false, false},
                          {"TRUE", true, false}, {"yes", true, false},   {"On", true, false},
                          {"0", false, true},    {"maybe", false, true}, {"", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        put(kHeader + "Device [\n\tEnabled = " + c.value + "\n]\n");
        // Starts as true so that a false must have come from the file, and so that the row with
        // the empty value shows the variable untouched.
        bool enabled = true;
        Config config(kFile, 6);
        config.addBool("Enabled", &enabled);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(config.read());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(enabled, c.result);
        EXPECT_EQ(err, c.message ? "Invalid setting at line 4\n" : "") << err;
    }
}

// Compares the complete file after each edit, so a change to any byte outside the value shows up.
// A new value is fitted to the old one's width: On becomes No (two characters), True becomes Off
// and a blank (four), Off becomes On and a blank (three). Only the one-character value makes the
// file grow, by one byte, and its line break has to survive that.
TEST_F(SettingsTest, DeviceFileEditsKeepTheFormat) {
    struct Case {
        const char *what;
        std::string before;
        int op; // 1 On, 0 Off, 2 cut
        std::string after;
    };
    // A block for a device named A, which Declared does not match; second is the block it does
    // match. Putting first ahead shows that an edit passes over it, and putting it last shows that
    // the cut drops it along with the matching block.
    const std::string first = "Device [\n\tName = \"A\"\n\tEnabled = On\n]\n\n";
    const std::string second = "Device [\n" + kName + "\tEnabled = On\n]\n\n";
    const Case cases[] = {
        {"a one-character value keeps its line break", kHeader + "Device [\n" + kName + "\tEnabled = 1\n]\n", 1,
         kHeader + "Device [\n" + kName + "\tEnabled = On\n]\n"},
        {"On to off gives No at the line end", kHeader + "Device [\n" + kName + "\tEnabled = On\n]\n", 0,
         kHeader + "Device [\n" + kName + "\tEnabled = No\n]\n"},
        {"True to off gives Off and a blank", kHeader + "Device [\n" + kName + "\tEnabled = True\n]\n", 0,
         kHeader + "Device [\n" + kName + "\tEnabled = Off \n]\n"},
        {"Off to on pads with a blank", kHeader + "Device [\n" + kName + "\tEnabled = Off\r\n]\n", 1,
         kHeader + "Device [\n" + kName + "\tEnabled = On \r\n]\n"},
        {"only the first matching block changes", kHeader + first + second + second, 0,
         kHeader + first + "Device [\n" + kName + "\tEnabled = No\n]\n\n" + second},
        {"the cut takes the block and all after it", kHeader + first + second + first, 2, kHeader + first},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put(c.before);
        Declared d;
        const bool ok = c.op == 1   ? d.config.setEnabledOn()
                        : c.op == 0 ? d.config.setEnabledOff()
                                    : d.config.truncateAtBlock();
        EXPECT_TRUE(ok);
        EXPECT_EQ(get(), c.after);
    }
}

// Two writes give one header and two equal blocks, since a write appends and does not look for an
// earlier block of the same device.
TEST_F(SettingsTest, WrittenBlocksReadBack) {
    Declared d;
    d.version = "OpenCL \"3.0\" \\x";
    d.enabled = true;
    d.images = false;
    d.count = -3;
    // Written with six decimals as 0.250000. A quarter is exact in binary, so the value read back
    // can be compared with EXPECT_EQ.
    d.ratio = 0.25f;
    EXPECT_TRUE(d.config.write());
    EXPECT_TRUE(d.config.write());
    const std::string block = "Device [\n" + kName +
                              "\tOpenCLVersion = \"OpenCL \\\"3.0\\\" \\\\x\"\n\tEnabled = On\n\tImageSupport = Off\n"
                              "\tCount = -3\n\tRatio = 0.250000\n]\n\n";
    EXPECT_EQ(get(), kHeader + block + block);
    // A second object with default values, so that what the checks below find can only have come
    // from the file.
    Declared back;
    back.images = true;
    EXPECT_TRUE(back.config.read());
    EXPECT_EQ(back.version, d.version);
    EXPECT_TRUE(back.enabled);
    EXPECT_FALSE(back.images);
    EXPECT_EQ(back.count, -3);
    EXPECT_EQ(back.ratio, 0.25f);
    EXPECT_TRUE(back.config.openForReading());
    EXPECT_TRUE(back.config.remove());
    EXPECT_FALSE(back.config.openForReading());
    EXPECT_FALSE(back.config.read());

    // A file without a header gets blocks appended and still no header.
    put("Device [\n]\n");
    EXPECT_TRUE(d.config.write());
    EXPECT_EQ(get(), "Device [\n]\n" + block);
}

// With an empty mask the system takes nothing away from the modes the code asks for, so 0700 and
// 0600 have to be the code's own doing. The previous mask comes back before the checks, as it
// belongs to the whole process.
TEST_F(SettingsTest, FoldersAndFilesArePrivateWhateverTheMask) {
    const mode_t old = umask(0);
    {
        Declared d;
        EXPECT_TRUE(d.config.write());
        auto cache = SettingsFolder::open(SettingsKind::Cache, Vek::GPGPU::kProgramCacheFolder);
        ASSERT_TRUE(cache);
        EXPECT_TRUE(cache->replaceFile("entry", "bytes"));
    }
    umask(old);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder / kFile), 0600u);
    EXPECT_EQ(mode(folder / (std::string(kFile) + ".lock")), 0600u);
    EXPECT_EQ(mode(root / "cache" / "Korvane" / "Vek_OpenCL_Cache"), 0700u);
    EXPECT_EQ(mode(root / "cache" / "Korvane" / "Vek_OpenCL_Cache" / "entry"), 0600u);
    // No temporary file is left behind.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(folder))
        ++files;
    // The device file and its lock file; a third entry would be a leftover from writing.
    EXPECT_EQ(files, 2u);
}

// Each part sets up one obstacle at the settings folder or the device file and removes it before
// the next, so the order of the parts matters.
TEST_F(SettingsTest, PlantedLinksAndOpenFoldersAreRefused) {
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    fs::create_directories(root / "config");
    fs::permissions(root / "config", fs::perms::owner_all);

    // The settings folder is a link to another folder.
    fs::create_directory_symlink(elsewhere, folder);
    {
        Declared d;
        EXPECT_FALSE(d.config.write());
        EXPECT_FALSE(d.config.read());
    }
    // Shows that the refused write left neither a device file nor a lock file behind the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Removes the link itself; elsewhere stays and is used again further down.
    fs::remove(folder);

    // The settings folder is writable by the group.
    fs::create_directory(folder);
    // Set after creation because the umask would normally strip the group's write permission from
    // a new folder, and the case would then test nothing.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all);
    EXPECT_FALSE(SettingsFolder::open(SettingsKind::Config));
    fs::remove(folder);

    // A plain file where the folder should be.
    std::ofstream(folder) << "x";
    EXPECT_FALSE(SettingsFolder::open(SettingsKind::Config));
    fs::remove(folder);

    // The device file is a link: it is not read, and a write replaces the link, not its target.
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const std::string target = kHeader + "Device [\n" + kName + "\tEnabled = On\n]\n";
    std::ofstream(elsewhere / "target") << target;
    fs::create_symlink(elsewhere / "target", folder / kFile);
    Declared d;
    EXPECT_FALSE(d.config.read());
    EXPECT_FALSE(d.config.setEnabledOff());
    // The same object that could neither read nor edit through the link may write, because the
    // write puts a new file at the name. The target must still hold its old text, with Enabled =
    // On.
    EXPECT_TRUE(d.config.write());
    EXPECT_FALSE(fs::is_symlink(folder / kFile));
    std::ifstream in(elsewhere / "target");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), target);
}

// Runs the call on a thread of its own. A call still waiting after five seconds (opening a
// FIFO for reading waits for a writer) fails the test; the FIFO's other end is then opened
// until the call returns, so that the test can end.
template <class Call> auto withoutWaiting(const fs::path &fifo, Call call) {
    // A future from std::async waits in its destructor for the thread to finish, so leaving on a
    // timeout would hang as well. That is why the loop below has to free the call first.
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
        ADD_FAILURE() << "waited on " << fifo;
        // Repeats until the call is done, because one call may open the FIFO more than once.
        while (result.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) {
            // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody has it open
            // for reading, so this helper cannot get stuck itself. When it succeeds, the waiting
            // reader is released, and the close that follows gives it an end of file.
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        }
    }
    return result.get();
}

// Whatever sits at a file's name and is not a regular file counts as no file, and nothing
// waits on it: a FIFO in place of the device file, of its lock file or of a cache file.
TEST_F(SettingsTest, WhatIsNotARegularFileIsAbsentAndNeverWaitedOn) {
    // Creates the folder with permissions that are accepted. The empty file is then removed, since
    // mkfifo fails when the name is already taken.
    put("");
    const fs::path file = folder / kFile, lock = folder / (std::string(kFile) + ".lock");
    fs::remove(file);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    Declared d;
    EXPECT_FALSE(withoutWaiting(file, [&] { return d.config.openForReading(); }));
    EXPECT_FALSE(withoutWaiting(file, [&] { return d.config.read(); }));
    EXPECT_FALSE(withoutWaiting(file, [&] { return d.config.setEnabledOff(); }));
    // A write puts the file in the FIFO's place.
    EXPECT_TRUE(withoutWaiting(file, [&] { return d.config.write(); }));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_TRUE(d.config.read());

    fs::remove(lock);
    ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
    // Only the return matters here, so the results of these two calls are not checked; the line
    // after them checks that the device file still begins with a header and a block.
    withoutWaiting(lock, [&] { return d.config.read(); });
    withoutWaiting(lock, [&] { return d.config.write(); });
    // The first block starts right behind the 27 characters of the header.
    EXPECT_EQ(get().find("Device ["), kHeader.size());

    auto cache = SettingsFolder::open(SettingsKind::Cache, Vek::GPGPU::kProgramCacheFolder);
    ASSERT_TRUE(cache);
    const fs::path entry = fs::path(cache->path()) / "entry";
    ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
    EXPECT_FALSE(cache->fileSize("entry"));
    EXPECT_FALSE(withoutWaiting(entry, [&] { return Vek::GPGPU::readSettingsFile(*cache, "entry").has_value(); }));
    Vek::GPGPU::SettingsFile holder;
    EXPECT_FALSE(withoutWaiting(
        entry, [&] { return Vek::GPGPU::openCacheFileForReading(holder, Vek::GPGPU::kProgramCacheFolder, "entry"); }));
}

// A lock that another process keeps is waited for up to the time given, then given up.
TEST_F(SettingsTest, ALockKeptElsewhereIsGivenUpAfterItsWait) {
    auto cache = SettingsFolder::open(SettingsKind::Cache, Vek::GPGPU::kProgramCacheFolder);
    ASSERT_TRUE(cache);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The lock is taken in a separate process, and the pipe sets the order: the parent's read
    // returns only once the child has tried the lock, so the late attempt cannot come first. The
    // byte is 1 if the child got it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Vek::GPGPU::SettingsFileLock kept(*cache, "held.lock");
        const char byte = kept.held() ? 1 : 0;
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        // Keeps the lock far longer than the 300 ms the parent is ready to wait, yet ends the
        // child by itself should the parent never kill it. _exit leaves without running the test
        // program's exit handlers a second time.
        sleep(30);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1);
    const auto start = std::chrono::steady_clock::now();
    {
        Vek::GPGPU::SettingsFileLock late(*cache, "held.lock", Vek::GPGPU::SettingsFileLock::Exclusive,
                                          std::chrono::milliseconds(300));
        EXPECT_FALSE(late.held());
        EXPECT_TRUE(late.keptElsewhere());
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the full wait was used, the upper one that the attempt did give
    // up; it is generous so that a busy machine does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(5));
    kill(child, SIGKILL);
    // Waits until the child is really gone, so that its lock is released before the next attempt,
    // which must succeed within the same 300 ms.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    Vek::GPGPU::SettingsFileLock free(*cache, "held.lock", Vek::GPGPU::SettingsFileLock::Exclusive,
                                      std::chrono::milliseconds(300));
    EXPECT_TRUE(free.held());
}

// Both children start on a file that does not exist yet, so they also compete to create it and
// write its header. The 2 times 40 blocks carry different names, which lets the parent recognise
// each one whatever order they landed in.
TEST_F(SettingsTest, TwoProcessesAppendingAtOnceKeepEveryBlockWhole) {
    constexpr int kBlocks = 40;
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            bool ok = true;
            for (int i = 0; i < kBlocks; ++i) {
                Config c(kFile, 6);
                c.addTextMatch("Name", "writer " + std::to_string(p) + " block " + std::to_string(i));
                // The write stands before the && so that it still runs after an earlier one has
                // failed.
                ok = c.write() && ok;
            }
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string text = get();
    // The header has to be at the very start. A second one further down would become part of a
    // block in the split below and make the sets differ.
    ASSERT_EQ(text.rfind(kHeader, 0), 0u);
    text.erase(0, kHeader.size());
    std::set<std::string> expected;
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kBlocks; ++i)
            expected.insert("Device [\n\tName = \"writer " + std::to_string(p) + " block " + std::to_string(i) +
                            "\"\n]\n\n");
    std::set<std::string> found;
    // Cuts the text after each "]" with its two line breaks. For the block of writer 0 block 0 the
    // "]" is found at 36, the piece is the 39 characters from 0, and the next search starts at 39.
    // Two blocks mixed together give a piece that is not among the expected ones, and a tail
    // without an ending stops the test.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("]\n\n", at);
        ASSERT_NE(end, std::string::npos);
        found.insert(text.substr(at, end + 3 - at));
        at = end + 3;
    }
    EXPECT_EQ(found, expected);
}

// Everything in the folder is a moment old, so the limit alone decides about the file: 100 seconds
// ago spares it, 100 seconds ahead removes it. The subfolder and the link are just as old under
// the second limit, so they stay because of what they are.
TEST_F(SettingsTest, PurgeRemovesOnlyOldRegularFiles) {
    auto cache = SettingsFolder::open(SettingsKind::Cache, Vek::GPGPU::kProgramCacheFolder);
    ASSERT_TRUE(cache);
    const fs::path dir = cache->path();
    EXPECT_TRUE(cache->replaceFile("old", "x"));
    fs::create_directory(dir / "sub");
    std::ofstream(root / "keep") << "k";
    fs::create_symlink(root / "keep", dir / "link");
    EXPECT_TRUE(
        Vek::GPGPU::purgeOldFiles(SettingsKind::Cache, Vek::GPGPU::kProgramCacheFolder, std::time(nullptr) - 100));
    EXPECT_TRUE(fs::exists(dir / "old"));
    EXPECT_TRUE(
        Vek::GPGPU::purgeOldFiles(SettingsKind::Cache, Vek::GPGPU::kProgramCacheFolder, std::time(nullptr) + 100));
    EXPECT_FALSE(fs::exists(dir / "old"));
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(fs::exists(root / "keep"));
}

// The first scope commits its file and the second ends without a commit, so the folder must list
// blob alone: neither the dropped name nor a temporary file may remain.
TEST_F(SettingsTest, CacheFilesAppearWholeOnCommitAndReadExactly) {
    const std::string sub = Vek::GPGPU::kProgramCacheFolder;
    {
        Vek::GPGPU::SettingsFile out;
        ASSERT_TRUE(Vek::GPGPU::openCacheFileForWriting(out, sub, "blob"));
        Vek::GPGPU::writeExactly(out.file, "abcd", 4);
        // Not there under its name before the commit.
        Vek::GPGPU::SettingsFile early;
        EXPECT_FALSE(Vek::GPGPU::openCacheFileForReading(early, sub, "blob"));
        EXPECT_TRUE(out.commit());
    }
    {
        Vek::GPGPU::SettingsFile dropped;
        ASSERT_TRUE(Vek::GPGPU::openCacheFileForWriting(dropped, sub, "dropped"));
        Vek::GPGPU::writeExactly(dropped.file, "x", 1);
    }
    const fs::path dir = root / "cache" / "Korvane" / sub;
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"blob"});
    EXPECT_EQ(Vek::GPGPU::settingsPath(SettingsKind::Cache, sub, "blob"), (dir / "blob").string());
    EXPECT_THROW(Vek::GPGPU::writeExactly(nullptr, "a", 1), Vek::Exception);

    Vek::GPGPU::SettingsFile in;
    // Starts with the opposite of what the open has to report, so that the check proves it was
    // set.
    bool newFile = true;
    ASSERT_TRUE(Vek::GPGPU::openSettingsFile(in, newFile, SettingsKind::Cache, sub, "blob",
                                             Vek::GPGPU::SettingsMode::Read, true));
    EXPECT_FALSE(newFile);
    char buffer[8];
    // Takes three of the four bytes in blob. One is left, so the next request for two comes up
    // short and has to throw instead of returning a partly filled buffer.
    Vek::GPGPU::readExactly(in.file, buffer, 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    try {
        Vek::GPGPU::readExactly(in.file, buffer, 2);
        ADD_FAILURE() << "a short read passed";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "fread: read error");
    }
    // Remove mode succeeds by deleting the file. The same open for reading then fails and reports
    // through newFile that there was nothing under the name.
    EXPECT_TRUE(Vek::GPGPU::openSettingsFile(in, newFile, SettingsKind::Cache, sub, "blob",
                                             Vek::GPGPU::SettingsMode::Remove, true));
    EXPECT_FALSE(fs::exists(dir / "blob"));
    EXPECT_FALSE(Vek::GPGPU::openSettingsFile(in, newFile, SettingsKind::Cache, sub, "blob",
                                              Vek::GPGPU::SettingsMode::Read, true));
    EXPECT_TRUE(newFile);
}

} // namespace
