// Engine tests for what Python cannot see: table contents and capacities after load_file and init.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>  // setrlimit, for loads that run out of files or memory
#include <sys/stat.h>      // mkfifo
#include <sys/wait.h>      // waitpid
#include <unistd.h>        // fork

#include <gtest/gtest.h>

#include "rangedex/rangedex.hpp"
#include "table_test.hpp"

namespace {

using rangedex::Address;
using rangedex::AsnInfo;

// Each test writes small tab-separated files, loads them and compares the resulting tables with
// literal expected values. One group calls load_file on the fixture's own info_ and starts_, which
// keep what earlier calls appended. Another calls init and inspects the process-wide tables, and a
// third calls build_tables and inspects the returned set. Tests that lower a process limit either
// restore it before going on or do so in a forked child that reports through its exit status. The
// process-wide tables are shared state, so the tests rely on the base fixture clearing them before
// and after each one.
Address addr(const char *text) { return boost::asio::ip::make_address(text); }

std::vector<Address> addrs(std::initializer_list<const char *> texts) {
    std::vector<Address> out;
    for (const char *t : texts) out.push_back(addr(t));
    return out;
}

const std::string line1 = "192.0.2.0\t192.0.2.31\t64496\tUS\tALPHA\n";
const std::string line2 = "192.0.2.32\t192.0.2.63\t64497\tDE\tBRAVO\n";
const std::string line3 = "192.0.2.64\t192.0.2.127\t64498\tFR\tCHARLIE\n";
const std::string three_lines = line1 + line2 + line3;
// Only the third and fifth fields of a line reach the info table; the country code is dropped.
const std::vector<AsnInfo> three_info = {{"64496", "ALPHA"}, {"64497", "BRAVO"}, {"64498", "CHARLIE"}};
// Four starts for three lines: each line gives its start, and the last line also gives its end,
// 192.0.2.127. The starts table is therefore one longer than the info table after a complete load.
const std::vector<Address> three_starts = addrs({"192.0.2.0", "192.0.2.32", "192.0.2.64", "192.0.2.127"});

// Two lines load as two info entries and three starts. The end of the first range is not stored,
// so the gap before 2001:db8:1:: leaves no trace in the tables.
const std::string v6_two_lines =
    "2001:db8::\t2001:db8::ffff\t64500\tGB\tECHO\n"
    "2001:db8:1::\t2001:db8:1::ffff\t64501\tNL\tFOXTROT\n";

// Captures std::cout for the lifetime of the object.
class CoutCapture {
public:
    CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    // Restores the old buffer in the destructor body, which runs before buffer_ is destroyed, so
    // std::cout is never left pointing at a dead buffer.
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    // Must stay declared before old_: members are initialised in declaration order, and the
    // initialiser of old_ already hands this stream's buffer to std::cout.
    std::ostringstream buffer_;
    std::streambuf *old_;
};

// Every test starts from empty process-wide tables and its own directory of dataset files.
class Engine : public TableTest {
protected:
    // Loads bytes as a file into fresh tables.
    void load(const std::string &bytes) { rangedex::load_file(write("data.tsv", bytes), info_, starts_); }

    std::vector<AsnInfo> info_;
    std::vector<Address> starts_;
};

TEST_F(Engine, LoadKeepsStartsInfoAndFinalEnd) {
    // The second variant drops the final LF. A last line without its newline must still count as a
    // line and still supply the closing end address.
    for (const std::string &bytes : {three_lines, three_lines.substr(0, three_lines.size() - 1)}) {
        info_.clear();
        starts_.clear();
        load(bytes);
        EXPECT_EQ(starts_, three_starts);
        EXPECT_EQ(info_, three_info);
    }
}

TEST_F(Engine, OneLineGivesItsStartAndEnd) {
    load(line1);
    EXPECT_EQ(starts_, addrs({"192.0.2.0", "192.0.2.31"}));
    EXPECT_EQ(info_, (std::vector<AsnInfo>{{"64496", "ALPHA"}}));
}

TEST_F(Engine, FieldsAreTakenByteForByte) {
    // The lines cover, in order: a CR before the LF that stays in the description, an empty
    // description, an empty country, spaces around the number with a sixth field that is ignored,
    // non-ASCII and invalid UTF-8 bytes, and a CR at the very end of the file.
    load("192.0.2.0\t192.0.2.31\t64496\tUS\tCR LINE\r\n"
         "192.0.2.32\t192.0.2.63\t64497\tDE\t\n"
         "192.0.2.64\t192.0.2.95\t64498\t\tNO COUNTRY\n"
         "192.0.2.96\t192.0.2.127\t 64499 \tFR\tBEFORE\tAFTER\n"
         "192.0.2.128\t192.0.2.191\tAS64500\tJP\tSoci\xc3\xa9t\xc3\xa9 \xff\x80\n"
         "192.0.2.192\t192.0.2.255\t64501\tCH\tLAST\r\n");
    const std::vector<AsnInfo> expected = {
        {"64496", "CR LINE\r"},
        {"64497", ""},
        {"64498", "NO COUNTRY"},
        {" 64499 ", "BEFORE"},
        {"AS64500", "Soci\xc3\xa9t\xc3\xa9 \xff\x80"},
        {"64501", "LAST\r"},
    };
    EXPECT_EQ(info_, expected);
    EXPECT_EQ(starts_, addrs({"192.0.2.0", "192.0.2.32", "192.0.2.64", "192.0.2.96", "192.0.2.128", "192.0.2.192",
                              "192.0.2.255"}));
}

TEST_F(Engine, AddressFieldEndsAtNul) {
    using namespace std::string_literals;
    // The s suffix builds the string from the literal's full length; converting from a plain char
    // pointer would cut the file off at the first NUL.
    load("192.0.2.0\0junk\t192.0.2.255\0junk\t64496\tUS\tALPHA\n"s);
    EXPECT_EQ(starts_, addrs({"192.0.2.0", "192.0.2.255"}));
}

TEST_F(Engine, OnlyTheLastLinesEndIsParsed) {
    // The bad end sits on the first line, so it is never looked at. The same text on the last line
    // fails the load, as the final case of FailingLineKeepsEarlierLinesOnly shows.
    load("192.0.2.0\tnot an address\t64496\tUS\tALPHA\n" + line2);
    EXPECT_EQ(starts_, addrs({"192.0.2.0", "192.0.2.32", "192.0.2.63"}));
}

TEST_F(Engine, OutOfOrderAndOtherFamilyLoadInFileOrder) {
    load(line3 + "2001:db8::\t2001:db8::ffff\t64500\tGB\tECHO\n" + line1);
    EXPECT_EQ(starts_, addrs({"192.0.2.64", "2001:db8::", "192.0.2.0", "192.0.2.31"}));
    EXPECT_EQ(info_, (std::vector<AsnInfo>{{"64498", "CHARLIE"}, {"64500", "ECHO"}, {"64496", "ALPHA"}}));
}

TEST_F(Engine, SecondLoadAppendsBehindTheFirstEnd) {
    const std::string path = write("data.tsv", three_lines);
    rangedex::load_file(path, info_, starts_);
    rangedex::load_file(path, info_, starts_);
    // Each load adds three starts and one end, giving 8 starts against 6 info entries. From the
    // second load on, a position in one table no longer matches the same position in the other.
    // ASSERT is needed because the iterator arithmetic below relies on the size.
    ASSERT_EQ(starts_.size(), 2 * 3 + 2);
    ASSERT_EQ(info_.size(), 2 * 3);
    EXPECT_EQ(std::vector<Address>(starts_.begin(), starts_.begin() + 4), three_starts);
    EXPECT_EQ(std::vector<Address>(starts_.begin() + 4, starts_.end()), three_starts);
}

TEST_F(Engine, MissingOrEmptyFileAppendsNothing) {
    // Starts from filled tables, so that a stray second end address or a cleared table would show
    // up.
    load(three_lines);
    const auto starts = starts_;
    const auto info = info_;
    for (const std::string &path : {(dir_ / "missing.tsv").string(), write("empty.tsv", "")}) {
        rangedex::load_file(path, info_, starts_);
        EXPECT_EQ(starts_, starts) << path;
        EXPECT_EQ(info_, info) << path;
    }
}

// A failing line appends nothing of its own; earlier lines stay and no end is appended.
TEST_F(Engine, FailingLineKeepsEarlierLinesOnly) {
    struct Case {
        std::string bytes;
        std::size_t kept;
    };
    // A blank line fails because its first field is empty, even after the last good line, which is
    // then no longer the last line and adds no end. In the final case kept is 2, not 1: the end is
    // parsed only after that line's start and info have been appended.
    const std::vector<Case> cases = {
        {"start\tend\tasn\tcc\tdescription\n" + three_lines, 0},
        {three_lines + "\n", 3},
        {line1 + "\n" + line2, 1},
        {line1 + "192.0.2.32\t192.0.2.63\t64497\n" + line3, 1},
        {line1 + "192.0.2.32\n", 1},
        {line1 + "192.0.2.32\tnope\t64497\tDE\tBRAVO\n", 2},
    };
    for (const Case &c : cases) {
        info_.clear();
        starts_.clear();
        EXPECT_THROW(load(c.bytes), rangedex::load_error) << c.bytes;
        EXPECT_EQ(info_.size(), c.kept) << c.bytes;
        // Equal sizes for both tables show that no closing end was added.
        EXPECT_EQ(starts_.size(), c.kept) << c.bytes;
    }
}

TEST_F(Engine, InitReservesStartTableOnceWithRoomForTheEnd) {
    CoutCapture out;
    rangedex::init(write("v4.tsv", three_lines), write("v6.tsv", v6_two_lines));
    EXPECT_EQ(rangedex::ipv4_starts.size(), 4u);
    // Three lines plus the end need exactly 4. The info capacity of 3 and the IPv6 start capacity
    // of 3 are the telling checks, since a table grown by doubling would end at 4.
    EXPECT_EQ(rangedex::ipv4_starts.capacity(), 4u);
    EXPECT_EQ(rangedex::ipv4_info.capacity(), 3u);
    EXPECT_EQ(rangedex::ipv6_starts.size(), 3u);
    EXPECT_EQ(rangedex::ipv6_starts.capacity(), 3u);
    EXPECT_EQ(rangedex::ipv6_info.capacity(), 2u);

    // Fresh tables each time: a smaller file after a larger one gets a table of its own size.
    rangedex::init(write("v4-one.tsv", line1), write("v6.tsv", v6_two_lines));
    EXPECT_EQ(rangedex::ipv4_starts.capacity(), 2u);
    EXPECT_EQ(rangedex::ipv4_info.capacity(), 1u);
}

TEST_F(Engine, InitReplacesTheTables) {
    CoutCapture out;
    rangedex::init(write("v4.tsv", three_lines), write("v6.tsv", v6_two_lines));
    // An empty file appends nothing in load_file, but through init it must leave empty IPv6 tables
    // rather than the previous ones.
    rangedex::init(write("v4-b.tsv", line2 + line3), write("v6-b.tsv", ""));
    EXPECT_EQ(rangedex::ipv4_starts, addrs({"192.0.2.32", "192.0.2.64", "192.0.2.127"}));
    EXPECT_EQ(rangedex::ipv4_info, (std::vector<AsnInfo>{{"64497", "BRAVO"}, {"64498", "CHARLIE"}}));
    EXPECT_TRUE(rangedex::ipv6_starts.empty());
    EXPECT_TRUE(rangedex::ipv6_info.empty());
}

TEST_F(Engine, FailedInitChangesNothingAndWritesNothing) {
    const std::string v4 = write("v4.tsv", three_lines);
    const std::string v6 = write("v6.tsv", v6_two_lines);
    const std::string bad = write("bad.tsv", line1 + "\n");
    {
        // The scope ends the capture before the loop below makes its own, so the output of this
        // successful init cannot mix with what the failing ones write.
        CoutCapture out;
        rangedex::init(v4, v6);
    }
    const auto v4_starts = rangedex::ipv4_starts;
    const auto v4_info = rangedex::ipv4_info;
    const auto v6_starts = rangedex::ipv6_starts;
    const auto v6_info = rangedex::ipv6_info;

    // The second pair has a good first file that differs from the loaded one. If init replaced the
    // IPv4 tables before the second file had loaded, they would shrink to one line and the
    // comparisons would fail.
    for (const auto &[first, second] : {std::pair{bad, v6}, std::pair{write("v4-one.tsv", line1), bad}}) {
        CoutCapture out;
        EXPECT_THROW(rangedex::init(first, second), rangedex::load_error);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(rangedex::ipv4_starts, v4_starts);
        EXPECT_EQ(rangedex::ipv4_info, v4_info);
        EXPECT_EQ(rangedex::ipv6_starts, v6_starts);
        EXPECT_EQ(rangedex::ipv6_info, v6_info);
    }
}

// What a table set's load recorded of each file, and that building one touches nothing process-wide.
TEST_F(Engine, BuildRecordsBothFilesAndTouchesNoTables) {
    const std::string v4 = write("v4.tsv", three_lines);
    const std::string empty = write("empty.tsv", "");
    // Each source is a path and a name to show; the record must carry the shown name, not the
    // path.
    const rangedex::table_set set = rangedex::build_tables({v4, "shown-v4"}, {empty, "shown-v6"});
    EXPECT_TRUE(set.record.done);
    EXPECT_EQ(set.record.ipv4.name, "shown-v4");
    EXPECT_EQ(set.record.ipv4.size, three_lines.size());
    EXPECT_EQ(set.record.ipv6.size, 0u);
    EXPECT_EQ(set.ipv4_starts, three_starts);
    EXPECT_TRUE(set.ipv4_index.serves(set.ipv4_starts));
    EXPECT_TRUE(rangedex::ipv4_starts.empty());
    EXPECT_FALSE(rangedex::last_load.done);
}

// A path that cannot be opened for good loads as a missing file, and its load record keeps why.
TEST_F(Engine, PathsThatCannotBeOpenedForGoodLoadNothing) {
    const std::string file = write("file", "");
    std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    // A link that points to itself can never be resolved, which gives ELOOP, while the dangling
    // link above resolves to a name that does not exist and gives ENOENT.
    std::filesystem::create_symlink(dir_ / "loop", dir_ / "loop");
    const std::vector<std::pair<std::string, int>> cases = {
        {(dir_ / "missing.tsv").string(), ENOENT}, {"", ENOENT},
        {dir_.string(), EISDIR},
        {file + "/v4.tsv", ENOTDIR},
        {(dir_ / "dangling").string(), ENOENT},
        {(dir_ / "loop").string(), ELOOP},
        {(dir_ / std::string(300, 'n')).string(), ENAMETOOLONG},
    };
    const std::string v6 = write("v6.tsv", v6_two_lines);
    for (const auto &[path, error] : cases) {
        const rangedex::table_set set = rangedex::build_tables({path, path}, {v6, v6});
        EXPECT_TRUE(set.ipv4_starts.empty()) << path;
        EXPECT_EQ(set.record.ipv4.error, error) << path;
        // The IPv6 file still loads completely, two starts and one end, so a missing IPv4 file
        // does not fail the whole build.
        EXPECT_EQ(set.ipv6_starts.size(), 3u) << path;
    }
}

// Anything but a regular file or a directory is refused by name, before it is opened or read.
TEST_F(Engine, PathsThatAreNoRegularFilesAreRefused) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string v6 = write("v6.tsv", v6_two_lines);
    // Both would hang a loader that opened and read them: opening a FIFO for reading waits for a
    // writer, and /dev/zero never ends.
    for (const auto &[path, kind] : {std::pair<std::string, std::string>{fifo, "a FIFO or pipe"},
                                     {"/dev/zero", "a character device"}}) {
        try {
            rangedex::load_file(path, info_, starts_);
            ADD_FAILURE() << path << " loaded";
        } catch (const rangedex::load_error &e) {
            EXPECT_EQ(std::string(e.what()), path + ": not a regular file (" + kind + ")");
        }
        EXPECT_THROW(rangedex::build_tables({v6, v6}, {path, path}), rangedex::load_error) << path;
    }
}

// A file that cannot be read now is no missing file: it fails the load with its errno.
TEST_F(Engine, OpenFileLimitFailsTheLoad) {
    // The files must be written before the limit drops, because writing them takes a descriptor
    // too.
    const std::string v4 = write("v4.tsv", three_lines);
    load(three_lines);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor number. Once it is closed again, every number below
    // it is in use, so using it as the limit makes the very next open fail with EMFILE. If dup
    // returns 5, for instance, only 0 to 4 are allowed and all are taken.
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    try {
        rangedex::load_file(v4, info_, starts_);
        // ADD_FAILURE carries on where FAIL would return, so the limit is restored below even when
        // the load wrongly succeeds.
        ADD_FAILURE() << "loaded";
    } catch (const rangedex::file_error &e) {
        EXPECT_EQ(e.error(), EMFILE);
        EXPECT_EQ(e.name(), v4);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(starts_, three_starts);  // nothing appended
}

// A regular file whose size says 0 but that holds data, as those under /proc, is read whole.
TEST_F(Engine, FileThatSaysItIsEmptyIsReadWhole) {
    try {
        rangedex::load_file("/proc/self/status", info_, starts_);
        ADD_FAILURE() << "loaded";
    } catch (const rangedex::load_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("/proc/self/status, line 1: field 1 is not", 0), 0u) << e.what();
    }
}

// Both files are read at once, but the failure is the one a plain loader meets first.
TEST_F(Engine, FailuresComeInTheOrderOfThePlainLoader) {
    const std::string good_v4 = write("v4.tsv", three_lines), good_v6 = write("v6.tsv", v6_two_lines);
    // The IPv4 file fails only on its second line and the IPv6 file already on its first, so
    // reporting whichever error is found first would name the wrong file.
    const std::string bad_v4 = write("bad-v4.tsv", line1 + "\n"), bad_v6 = write("bad-v6.tsv", "header\n");
    const auto failure = [](const std::string &v4, const std::string &v6) {
        try {
            rangedex::build_tables({v4, v4}, {v6, v6}, {4, 7});
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
        // An empty string means that the build succeeded.
        return std::string();
    };
    EXPECT_EQ(failure(bad_v4, bad_v6), bad_v4 + ", line 2: field 1 is not an IPv4 or IPv6 address: \"\"");
    EXPECT_EQ(failure(bad_v4, "/dev/zero"), bad_v4 + ", line 2: field 1 is not an IPv4 or IPv6 address: \"\"");
    EXPECT_EQ(failure(good_v4, "/dev/zero"), "/dev/zero: not a regular file (a character device)");
    EXPECT_EQ(failure(good_v4, bad_v6), bad_v6 + ", line 1: field 1 is not an IPv4 or IPv6 address: \"header\"");
    EXPECT_EQ(failure(good_v4, good_v6), "");
}

// A load takes a thread per CPU (at most load_options::max_threads), fewer for a small file, and under a cap on the
// address space only those whose stacks and arenas fit.
TEST_F(Engine, LoadTakesTheThreadsThatFit) {
    const std::size_t cpus = std::min(rangedex::detail::available_cpus(), rangedex::load_options::max_threads);
    const std::uint64_t big = std::uint64_t{64} << 20;
    EXPECT_EQ(rangedex::detail::load_threads({}, big), cpus);
    EXPECT_EQ(rangedex::detail::load_threads({}, 1000), 1u);
    EXPECT_EQ(rangedex::detail::load_threads({3, 1}, 1000), 3u);
    // The cap is set in a child because a lowered address space limit would otherwise hold for the
    // tests that follow.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit cap{};
        ::getrlimit(RLIMIT_AS, &cap);
        // Room for the tables and a thread or two, not for all of them.
        cap.rlim_cur = rangedex::detail::process_status("VmSize:").value_or(0) + 4 * big;
        ::setrlimit(RLIMIT_AS, &cap);
        const std::size_t capped = rangedex::detail::load_threads({}, big);
        ::_exit(capped >= 1 && capped < cpus ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // With one CPU the child cannot find fewer threads than CPUs, so its result is ignored there.
    EXPECT_TRUE(cpus == 1 || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
}

// Whatever the memory limit, a load on several threads ends in tables or std::bad_alloc, never in an abort:
// each fork caps its data at what it uses plus a margin and loads a large file.
TEST_F(Engine, LoadOnSeveralThreadsRunsOutOfMemoryWithoutAborting) {
    std::string big;
    for (std::uint32_t i = 0; i < 200000; ++i) {
        const std::string start = boost::asio::ip::address_v4(0x01000000u + 256 * i).to_string();
        big += start + "\t" + start + "\t" + std::to_string(i) + "\tZZ\tDESCRIPTION OF NETWORK " + std::to_string(i) +
               "\n";
    }
    const std::string path = write("big.tsv", big);
    std::set<int> outcomes;
    for (int margin = 0; margin <= 320; margin += 8) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // Every path through the child ends in _exit, so it never returns into the test runner or
        // runs the fixture's TearDown, which would delete the directory the parent still uses.
        if (pid == 0) {
            std::ifstream status("/proc/self/status");
            long data = 0;
            for (std::string line; std::getline(status, line);) {
                // The kernel gives the value in kB, hence the factor 1024; stol skips the blanks
                // before the number and stops at the unit.
                if (line.rfind("VmData:", 0) == 0) data = std::stol(line.substr(7)) * 1024;
            }
            const rlimit cap{static_cast<rlim_t>(data + (static_cast<long>(margin) << 20)), RLIM_INFINITY};
            ::setrlimit(RLIMIT_DATA, &cap);
            try {
                const rangedex::table_set set = rangedex::build_tables({path, path}, {path, path}, {8, 1 << 16});
                ::_exit(set.ipv4_info.size() == 200000 ? 0 : 4);
            } catch (const std::bad_alloc &) {
                ::_exit(3);
            } catch (...) {
                ::_exit(5);
            }
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Exit codes stay below 256, so adding 1000 to a signal number keeps the two apart: an
        // abort, signal 6, becomes 1006.
        outcomes.insert(WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status));
    }
    // Both outcomes must occur. If only 0 or only 3 came back, the margins would not span the
    // point where memory runs out, and the test would prove little.
    EXPECT_EQ(outcomes, (std::set<int>{0, 3}));
}

TEST_F(Engine, LookupOverTwoAppendedLoadsRunsPastTheInfoTable) {
    const std::string path = write("data.tsv", three_lines);
    rangedex::load_file(path, rangedex::ipv4_info, rangedex::ipv4_starts);
    rangedex::load_file(path, rangedex::ipv4_info, rangedex::ipv4_starts);
    try {
        // The address equals the last of the 8 starts, so no start lies above it and the row
        // becomes 8 - 2 = 6. The info table has only rows 0 to 5, which must give this exception
        // rather than a read past its end.
        rangedex::lookup_ip("192.0.2.127");
        FAIL() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
}

}  // namespace
