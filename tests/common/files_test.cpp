/*
 * Checks atomic file writing, folder publishing and the clearing of leftovers against the real
 * file system, in throwaway folders under the system temp path. Two fixtures supply those folders,
 * and most tests end by comparing the folder's full listing, so a stray temporary file or lock
 * counts as a failure just like wrong content. The sweeping tests need owners that really die:
 * they fork a child, wait on a pipe until it has made its files, then kill and reap it before
 * sweeping.
 */
#include "corvane_backtester/common/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/stale_temps.hpp"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;

// Gives each test a new randomly named folder, so exact listings are not disturbed by other tests
// or parallel runs.
class AtomicFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvane-files-" + random_hex12());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Both calls below report through the error code, so a cleanup problem cannot throw out of
        // teardown. Owner rights come first because a folder without write permission cannot be
        // emptied.
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    // Names come in whatever order the file system returns them, and subfolders are not entered.
    // Comparing with a one-name vector is fine; a longer expectation would need sorting first.
    std::vector<std::string> entries(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        return names;
    }

    fs::path dir_;
};

TEST_F(AtomicFiles, WritesExactBytesAndCreatesParents) {
    const fs::path target = dir_ / "a" / "b" / "doc.json";
    // The explicit length keeps the embedded NUL, where a plain C string would end. In UTF-8 it
    // adds up to 2 bytes for ñ, 1 for NUL, 6 for "binary" and 2 for the line ending, 11 in all.
    const std::string content("ñ\0binary\r\n", 11);
    write_file_atomic(target, content);
    EXPECT_EQ(read_file(target), content);
    // Each rewrite is shorter than the one before (11, 6, then 0 bytes), so writing over the old
    // bytes without replacing them would leave a visible tail.
    write_file_atomic(target, "second");
    EXPECT_EQ(read_file(target), "second");
    write_file_atomic(target, "");
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"doc.json"});
}

// A file written in pieces shows nothing until commit, and one abandoned midway (an error while
// the pieces were made) leaves the old content and no temporary file.
TEST_F(AtomicFiles, APieceByPieceWriteReplacesTheTargetOnlyOnCommit) {
    const fs::path target = dir_ / "curva.json";
    write_file_atomic(target, "old");
    {
        // Leaving this block without commit is the abandonment under test: the writer's destructor
        // has to discard the sibling.
        AtomicFileWriter file(target);
        file.write("[\n");
        file.write("  1\n");
        EXPECT_EQ(read_file(target), "old");
        EXPECT_EQ(entries(dir_).size(), 2u) << "the pieces go to a sibling";
    }
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"curva.json"});
    {
        // Pieces already synced to the disk are still no file until the commit.
        AtomicFileWriter file(target);
        file.write("[\n");
        file.sync_written();
        EXPECT_EQ(read_file(target), "old");
    }
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"curva.json"});

    std::string expected;
    {
        AtomicFileWriter file(target);
        // Writes 30000 bytes in pieces of ten, with a sync after pieces 1000, 2000 and 3000. The
        // closing bracket comes after the last sync, so commit must also carry data that was never
        // explicitly synced.
        for (int i = 0; i < 3000; ++i) {
            file.write("0123456789");
            expected += "0123456789";
            if (i % 1000 == 999) file.sync_written();
        }
        file.write("]");
        file.commit();
        EXPECT_THROW(file.sync_written(), IoError);  // nothing left to write to
    }
    EXPECT_EQ(read_file(target), expected + "]");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"curva.json"});
}

TEST_F(AtomicFiles, FailureKeepsOldContentAndLeavesNoTemporary) {
    const fs::path target = dir_ / "doc.json";
    write_file_atomic(target, "old");

    // The file-size limit makes the write itself fail half-way, as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file-size limit raises SIGXFSZ, which ends the process by default. Ignoring
    // it turns the overrun into an ordinary write error that can become an IoError.
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Just the soft limit drops, since an unprivileged process could not raise a lowered hard
    // limit again. The 100000-byte write below then cannot fit in 4096.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is stored and asserted after the limit and handler are restored. A fatal
    // assertion returns at once, which would leave the rest of the test run with the tiny limit.
    bool threw = false;
    std::string message;
    try {
        write_file_atomic(target, std::string(100000, 'x'));
    } catch (const IoError& e) {
        threw = true;
        message = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_TRUE(threw);
    // A find anchored at position 0 works as a prefix test, leaving the system's own reason at the
    // end of the message unchecked.
    EXPECT_EQ(message.rfind("no se pudo escribir el archivo " + target.string() + ": ", 0), 0u) << message;
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"doc.json"});
}

TEST_F(AtomicFiles, RenameFailureRemovesTheTemporary) {
    const fs::path target = dir_ / "taken";
    // The target is a folder with something in it, so no file can take its place.
    fs::create_directories(target / "inside");
    try {
        write_file_atomic(target, "data");
        FAIL() << "a folder must not be replaced by a file";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "no se pudo escribir el archivo " + target.string() + ": es una carpeta");
    }
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"taken"});
}

TEST_F(AtomicFiles, ParentThatIsAFileIsReported) {
    // The parent of the next target is a regular file, so the missing-folder creation that
    // normally precedes a write cannot succeed.
    write_file_atomic(dir_ / "plain", "x");
    EXPECT_THROW(write_file_atomic(dir_ / "plain" / "child.json", "y"), IoError);
    EXPECT_EQ(read_file(dir_ / "plain"), "x");
}

TEST_F(AtomicFiles, ConcurrentWritersOfOneTargetNeverTearIt) {
    const fs::path target = dir_ / "shared.json";
    constexpr int kWriters = 4;
    std::vector<std::string> versions;
    // Every version repeats its own letter at its own length: 20000, 27919, 35838 and 43757 bytes.
    // A cut or mixed file therefore matches none of them.
    for (int w = 0; w < kWriters; ++w) versions.push_back(std::string(20000 + w * 7919, static_cast<char>('a' + w)));
    // The target must exist before the reader starts, because reading a missing file throws and an
    // exception leaving a thread ends the process.
    write_file_atomic(target, versions[0]);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 150; ++i) {
                try {
                    write_file_atomic(target, versions[w]);
                } catch (const IoError&) {
                    // Failures are counted here and asserted in the main thread, since an
                    // exception escaping the thread would terminate the program.
                    ++failures;
                }
            }
        });
    }
    std::thread reader([&] {
        const std::set<std::string> whole(versions.begin(), versions.end());
        while (!stop) {
            if (whole.count(read_file(target)) == 0) ++torn;
        }
    });
    // The writers are joined before the flag is raised, so the reader keeps sampling for as long
    // as replacements are going on.
    for (auto& t : threads) t.join();
    stop = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"shared.json"});
}

TEST_F(AtomicFiles, TemporarySiblingsAreUniqueAndBesideTheTarget) {
    const fs::path target = dir_ / "doc.json";
    std::set<fs::path> seen;
    for (int i = 0; i < 1000; ++i) {
        const fs::path p = unique_temp_sibling(target, ".tmp.json");
        EXPECT_EQ(p.parent_path(), dir_);
        EXPECT_EQ(p.filename().string().rfind("doc.json.", 0), 0u) << p;
        // Nine is the length of ".tmp.json", so this compares the end of the name with the
        // requested suffix.
        EXPECT_EQ(p.filename().string().substr(p.filename().string().size() - 9), ".tmp.json") << p;
        EXPECT_TRUE(seen.insert(p).second);
    }
}

TEST_F(AtomicFiles, ReadingAMissingOrUnreadablePathThrows) {
    const fs::path missing = dir_ / "missing.json";
    try {
        read_file(missing);
        FAIL();
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "no se pudo leer el archivo " + missing.string() + ": no existe el archivo o la carpeta");
    }
    // A folder exists but has no bytes to read, so it must fail too and not come back as empty
    // content.
    EXPECT_THROW(read_file(dir_), IoError);
}

TEST_F(AtomicFiles, PublishedFolderAppearsWholeAndNeverMerges) {
    const fs::path staged = dir_ / ".bundle.partial";
    const fs::path target = dir_ / "bundle";
    // Writing into the staging folder also creates it, along with its "sub" folder.
    write_file_atomic(staged / "part1.parquet", "p1");
    write_file_atomic(staged / "sub" / "part2.parquet", "p2");
    publish_directory_atomic(staged, target);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(read_file(target / "sub" / "part2.parquet"), "p2");

    // A second publication onto an existing folder (even an empty one) is refused and keeps both.
    const fs::path staged2 = dir_ / ".bundle.again";
    write_file_atomic(staged2 / "new.parquet", "n");
    EXPECT_THROW(publish_directory_atomic(staged2, target), IoError);
    EXPECT_EQ(read_file(staged2 / "new.parquet"), "n");
    EXPECT_FALSE(fs::exists(target / "new.parquet"));

    // An empty target is the telling case: a plain POSIX rename silently replaces an empty folder,
    // so the refusal has to come from something stricter.
    const fs::path empty_target = dir_ / "empty";
    fs::create_directories(empty_target);
    EXPECT_THROW(publish_directory_atomic(staged2, empty_target), IoError);
    EXPECT_TRUE(fs::exists(staged2 / "new.parquet"));
}

TEST_F(AtomicFiles, AReplacedFolderIsTheNewOneWholeWithNothingOfTheOldLeft) {
    const fs::path target = dir_ / "report";
    const fs::path first = dir_ / ".report.1";
    write_file_atomic(first / "report.md", "uno");
    // This file exists in the first version alone, so its absence after the second call tells a
    // replacement from a merge.
    write_file_atomic(first / "old_only.png", "x");
    replace_directory_atomic(first, target);  // no target yet: published
    EXPECT_EQ(read_file(target / "report.md"), "uno");

    const fs::path second = dir_ / ".report.2";
    write_file_atomic(second / "report.md", "dos");
    replace_directory_atomic(second, target);
    EXPECT_EQ(read_file(target / "report.md"), "dos");
    EXPECT_FALSE(fs::exists(target / "old_only.png"));
    EXPECT_FALSE(fs::exists(second));
    // Listing the parent also catches a displaced old folder left behind under another name.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"report"});
}

}  // namespace
}  // namespace corvane::common

namespace corvane::common {
namespace {

namespace fs = std::filesystem;

// An owner in a process of its own: holds a scratch folder until it is killed.
class OwnerProcess {
public:
    // Returns once the child has made its folder and file and sent the path back, so callers can
    // inspect both at once. The child never leaves its branch: it sleeps until killed, and SIGKILL
    // runs no destructors, which is what leaves the folder behind.
    OwnerProcess(const fs::path& parent, std::string_view prefix) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            OwnedScratchDir dir(parent, prefix);
            // The unnamed stream closes at the end of the statement, so the content is on file
            // before the path is announced.
            std::ofstream(dir.path() / "upload.part") << "datos";
            const std::string path = dir.path().string() + "\n";
            if (::write(fds[1], path.data(), path.size()) < 0) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char buf[4096];
        // A pipe may deliver the path in pieces, so reading goes on until the newline arrives, or
        // stops early if the child has gone.
        std::string line;
        ssize_t n;
        while (line.find('\n') == std::string::npos && (n = ::read(fds[0], buf, sizeof buf)) > 0) line.append(buf, n);
        ::close(fds[0]);
        path_ = line.substr(0, line.find('\n'));
    }
    ~OwnerProcess() { kill(); }
    void kill() {
        // Makes a second call harmless, as happens when a test kills the owner and the destructor
        // follows. It also keeps zero and negative ids away from the system call, where they
        // address whole groups of processes.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Waiting for the child means it is fully gone on return, with its descriptors closed, so
        // a sweep straight afterwards cannot still see it as alive.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    const fs::path& path() const { return path_; }

private:
    pid_t pid_ = -1;
    fs::path path_;
};

class ScratchFolders : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvane-scratch-" + random_hex12());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A set makes comparisons independent of directory order and lets expected names be erased one
    // by one.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }
    fs::path dir_;
};

TEST_F(ScratchFolders, AFolderIsSweptOnlyOnceNoLivingProcessOwnsIt) {
    OwnerProcess killed(dir_, "job-");
    OwnerProcess living(dir_, "job-");
    OwnedScratchDir own(dir_, "job-");
    ASSERT_TRUE(fs::is_regular_file(killed.path() / "upload.part"));
    ASSERT_TRUE(fs::is_directory(living.path()));
    EXPECT_EQ(own.path().parent_path(), dir_);
    EXPECT_TRUE(is_prefixed_hex_id(own.path().filename().string(), "job-", 12)) << own.path();

    // All three owners are alive here, one of them this very process, so nothing may go.
    EXPECT_EQ(sweep_unowned_scratch_dirs(dir_, "job-"), 0U);
    killed.kill();
    EXPECT_EQ(sweep_unowned_scratch_dirs(dir_, "job-"), 1U);
    EXPECT_FALSE(fs::exists(killed.path()));
    // The lock sits beside the folder under the same name plus ".lock", and has to go with it.
    EXPECT_FALSE(fs::exists(killed.path().string() + ".lock"));
    EXPECT_TRUE(fs::is_regular_file(living.path() / "upload.part"));
    EXPECT_TRUE(fs::is_directory(own.path()));
    EXPECT_EQ(sweep_unowned_scratch_dirs(dir_, "job-"), 0U);
}

TEST_F(ScratchFolders, TheSweepTakesOnlyItsPrefixAndFoldersWhoseLockIsGone) {
    // What a killed owner leaves, with and without its lock file; and what is not scratch.
    fs::create_directories(dir_ / "job-0123456789ab");
    // The lock file is created and closed at once, so it exists but nobody holds it.
    std::ofstream(dir_ / "job-0123456789ab.lock");
    fs::create_directories(dir_ / "job-ba9876543210" / "deep");
    for (const char* other :
         {"job-0123456789ab.txt", "job-xyz", "job-0123456789abc", "otro-0123456789ab", "job-ABCDEF012345"}) {
        // Each name misses the form of prefix plus twelve lowercase hex digits: an added
        // extension, too few and non-hex characters, thirteen digits, another prefix, uppercase
        // letters.
        fs::create_directories(dir_ / other);
    }
    std::ofstream(dir_ / "job-aaaaaaaaaaaa");  // a file, not a folder
    const auto before = entries();
    EXPECT_EQ(sweep_unowned_scratch_dirs(dir_, "job-"), 2U);
    auto expected = before;
    // Three names disappear though the sweep reported two, because the count covers folders and
    // not the lock removed with one of them.
    for (const char* gone : {"job-0123456789ab", "job-0123456789ab.lock", "job-ba9876543210"}) expected.erase(gone);
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(sweep_unowned_scratch_dirs(dir_ / "missing", "job-"), 0U);
}

TEST_F(ScratchFolders, TheOwnerRemovesItsFolderAndLockEvenAfterTheFolderWasMovedAway) {
    {
        // The parent "nuevo" does not exist yet, so the scratch folder has to create it.
        OwnedScratchDir dir(dir_ / "nuevo", "job-");
        std::ofstream(dir.path() / "a") << "x";
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "nuevo"));
    {
        OwnedScratchDir staged(dir_, ".saving-");
        std::ofstream(staged.path() / "config.json") << "{}";
        // Publishing moves the folder while its owner is still in scope. The destructor must then
        // accept that its folder is gone, still remove the lock, and leave "run" alone.
        publish_directory_atomic(staged.path(), dir_ / "run");
        EXPECT_EQ(sweep_unowned_scratch_dirs(dir_, ".saving-"), 0U);
    }
    EXPECT_EQ(entries(), (std::set<std::string>{"nuevo", "run"}));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "run" / "config.json"));
}

}  // namespace
}  // namespace corvane::common

namespace corvane::common {
namespace {

namespace fs = std::filesystem;

// A save killed half-way, in a process of its own: its temporary file stays behind, unlocked.
fs::path temp_of_killed_save(const fs::path& target) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        AtomicFileWriter writer(target);
        writer.write("{\"medio\":");
        // The byte is sent after the piece is written, so once the parent receives it the
        // temporary file is there to be found.
        if (::write(fds[1], "x", 1) < 0) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    char ready = 0;
    // If the child ends early, the read returns 0 and not 1. The throw waits until the child has
    // been killed and reaped, so no process is left behind.
    const bool started = ::read(fds[0], &ready, 1) == 1;
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!started) throw std::runtime_error("writer did not start");
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
        const std::string name = e.path().filename().string();
        // Returns the first match in the folder, so the target must have no other temporary file,
        // or lookalike, beside it when this is called.
        if (name.rfind(target.filename().string() + ".", 0) == 0 && name.ends_with(".tmp")) return e.path();
    }
    throw std::runtime_error("no temporary file left");
}

TEST_F(ScratchFolders, StaleTemporaryFilesOfKilledSavesAreSweptAndRunningOnesKept) {
    const fs::path sessions = dir_ / "sessions";
    // Three levels down, to show that the sweep descends into subfolders.
    const fs::path nested = dir_ / "journal" / "screenshots" / "trade";
    fs::create_directories(sessions);
    fs::create_directories(nested);
    write_file_atomic(sessions / "abc.json", "{}");
    // Must run before the lookalikes below are created, because "abc.json.0123456789AB.tmp" would
    // also match the helper's search.
    const fs::path killed = temp_of_killed_save(sessions / "abc.json");
    const fs::path killed_nested = temp_of_killed_save(nested / "shot.png");

    // A save of this process still under way, and files that only look alike.
    AtomicFileWriter running(sessions / "def.json");
    running.write("{\"vivo\":true}");
    // Near misses of target name, dot, twelve lowercase hex digits and ".tmp": no digits, a longer
    // ending, a leading dot, uppercase, eleven digits, no target name.
    const std::vector<std::string> others = {"notes.tmp",
                                             "abc.json.0123456789ab.tmp.json",
                                             ".abc.json.0123456789ab.tmp",
                                             "abc.json.0123456789AB.tmp",
                                             "abc.json.0123456789a.tmp",
                                             "0123456789ab.tmp"};
    for (const std::string& name : others) std::ofstream(sessions / name) << "x";

    EXPECT_EQ(sweep_stale_atomic_temps(dir_), 2U);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(killed_nested));
    for (const std::string& name : others) EXPECT_TRUE(fs::exists(sessions / name)) << name;
    EXPECT_EQ(read_file(sessions / "abc.json"), "{}");
    // The running save was left alone and still lands whole.
    running.commit();
    EXPECT_EQ(read_file(sessions / "def.json"), "{\"vivo\":true}");
    EXPECT_EQ(sweep_stale_atomic_temps(dir_), 0U);
    EXPECT_EQ(sweep_stale_atomic_temps(dir_ / "missing"), 0U);
}

}  // namespace
}  // namespace corvane::common
