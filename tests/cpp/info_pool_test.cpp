// The info pool against the info tables it stands for: every range's texts, the numbering, and when it serves.
#include <cmath>
#include <iostream>
#include <map>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rangedex/rangedex.hpp"
#include "table_test.hpp"

namespace {

using rangedex::AsnInfo;
using rangedex::info_pool;
using rangedex::info_view;

info_view view_of(const AsnInfo &info) { return {info.first, info.second}; }

// The pool built in parts and chunks as a load builds it, the steps of each kind taken last to first, on this
// thread.
// With keys, the build takes them as the loader's, and with parted also each key's part as the loader gives
// it; else it computes them.
info_pool piecewise_pool(const std::vector<AsnInfo> &v4, const std::vector<AsnInfo> &v6, std::size_t parts,
                         std::size_t chunk, const std::vector<std::uint64_t> *v4_keys = nullptr,
                         const std::vector<std::uint64_t> *v6_keys = nullptr, bool parted = false) {
    std::vector<std::uint8_t> v4_parts, v6_parts;
    if (parted) {
        const std::size_t count = info_pool::piecewise::parts_for(parts);
        for (const std::uint64_t key : *v4_keys) v4_parts.push_back(info_pool::piecewise::part_of(key, count));
        for (const std::uint64_t key : *v6_keys) v6_parts.push_back(info_pool::piecewise::part_of(key, count));
        v4_parts.reserve(1);  // a table of no ranges still gives its (empty) parts
        v6_parts.reserve(1);
    }
    info_pool::piecewise build(v4, v6, parts, chunk, v4_keys != nullptr ? v4_keys->data() : nullptr,
                               v6_keys != nullptr ? v6_keys->data() : nullptr, parted ? v4_parts.data() : nullptr,
                               parted ? v6_parts.data() : nullptr);
    for (std::size_t c = build.chunks(); c-- > 0;) build.hash(c);
    for (std::size_t p = build.parts(); p-- > 0;) build.number(p);
    build.join();
    for (std::size_t c = build.chunks(); c-- > 0;) build.renumber(c);
    return build.take();
}

std::vector<std::uint64_t> keys_of(const std::vector<AsnInfo> &table) {
    std::vector<std::uint64_t> keys;
    for (const AsnInfo &info : table) keys.push_back(info_pool::key(info.first, info.second));
    return keys;
}

// Every range's record holds exactly its texts; the records are the distinct pairs, numbered densely in the
// order they first appear, IPv4 table first.
void expect_numbering(const info_pool &pool, const std::vector<AsnInfo> &v4, const std::vector<AsnInfo> &v6,
                      const std::string &label) {
    ASSERT_TRUE(pool.serves(v4, v6)) << label;
    ASSERT_EQ(pool.ipv4_ids().size(), v4.size()) << label;
    ASSERT_EQ(pool.ipv6_ids().size(), v6.size()) << label;
    std::map<AsnInfo, std::uint32_t> first_id;
    std::size_t mismatches = 0;
    const auto check = [&](const std::vector<AsnInfo> &table, const info_pool::id_table &ids, const char *family) {
        for (std::size_t r = 0; r < table.size(); ++r) {
            const std::uint32_t id = ids[r];
            const auto [at, fresh] = first_id.emplace(table[r], static_cast<std::uint32_t>(first_id.size()));
            if ((id >= pool.size() || !(pool.record(id) == view_of(table[r])) || id != at->second) &&
                ++mismatches <= 5) {
                ADD_FAILURE() << label << ": " << family << " range " << r << " has id " << id << ", expected "
                              << at->second << (fresh ? " (new)" : "");
            }
        }
    };
    check(v4, pool.ipv4_ids(), "IPv4");
    check(v6, pool.ipv6_ids(), "IPv6");
    EXPECT_EQ(mismatches, 0u) << label;
    EXPECT_EQ(pool.size(), first_id.size()) << label;
}

// The one-pass pool, and the pool built in pieces: one part, several, more parts than pairs, chunks of one range
// and chunks that cross from the IPv4 table into the IPv6 table.
void expect_pool_of(const std::vector<AsnInfo> &v4, const std::vector<AsnInfo> &v6, const std::string &label) {
    expect_numbering(info_pool(v4, v6), v4, v6, label);
    const std::vector<std::uint64_t> v4_keys = keys_of(v4), v6_keys = keys_of(v6);
    for (const auto &[parts, chunk] : {std::pair<std::size_t, std::size_t>{1, 1}, {2, 3}, {3, 1}, {8, 2}, {7, 1000}}) {
        const std::string how = " (" + std::to_string(parts) + " parts, chunks of " + std::to_string(chunk);
        expect_numbering(piecewise_pool(v4, v6, parts, chunk), v4, v6, label + how + ")");
        expect_numbering(piecewise_pool(v4, v6, parts, chunk, &v4_keys, &v6_keys), v4, v6, label + how + ", keyed)");
        expect_numbering(piecewise_pool(v4, v6, parts, chunk, &v4_keys, &v6_keys, true), v4, v6,
                         label + how + ", keyed with parts)");
    }
    // Keys that distinct pairs share, as a collision would give them: the texts still tell the pairs apart.
    for (const std::uint64_t shared : {std::uint64_t{0}, std::uint64_t{0x9e3779b97f4a7c15}}) {
        const std::vector<std::uint64_t> v4_same(v4.size(), shared), v6_same(v6.size(), shared);
        std::vector<std::uint64_t> v4_two = v4_keys;
        for (std::size_t i = 0; i + 1 < v4_two.size(); i += 2) v4_two[i + 1] = v4_two[i];
        expect_numbering(piecewise_pool(v4, v6, 3, 2, &v4_same, &v6_same), v4, v6, label + " (one key for all)");
        expect_numbering(piecewise_pool(v4, v6, 3, 2, &v4_same, &v6_same, true), v4, v6,
                         label + " (one key for all, with parts)");
        expect_numbering(piecewise_pool(v4, v6, 2, 5, &v4_two, &v6_keys), v4, v6, label + " (keys shared in twos)");
    }
}

TEST(InfoPool, HoldsEveryRangesTextsByteForByte) {
    const std::string nul("a\0b", 3), nul2("a\0c", 3);
    const std::string long_asn(300, '7');
    const std::vector<std::pair<std::string, std::pair<std::vector<AsnInfo>, std::vector<AsnInfo>>>> cases = {
        {"no ranges", {{}, {}}},
        {"one range", {{{"64496", "ALPHA"}}, {}}},
        {"IPv6 only", {{}, {{"64496", "ALPHA"}, {"64496", "ALPHA"}}}},
        {"repeats across the families", {{{"1", "A"}, {"2", "B"}, {"1", "A"}}, {{"2", "B"}, {"3", "C"}, {"1", "A"}}}},
        {"empty texts", {{{"", ""}, {"", "x"}, {"x", ""}, {"", ""}}, {{"", ""}}}},
        // The same bytes in a row, split between the two texts at another place.
        {"one concatenation, several splits", {{{"ab", "c"}, {"a", "bc"}, {"", "abc"}, {"abc", ""}, {"a", "bc"}}, {}}},
        // Two splits of one text that the build hashes alike (found by a search): only the bytes tell them apart.
        {"one hash, two splits", {{{"6", "28E27F368BA"}, {"628E27F368", "BA"}, {"6", "28E27F368BA"}}, {}}},
        {"NUL bytes", {{{nul, nul}, {nul, nul2}, {nul2, nul}, {"a", std::string("\0", 1)}, {nul, nul}}, {}}},
        {"lengths around a word",
         {{{"1234567", "12345678"}, {"12345678", "123456789"}, {"123456789", "1234567"}, {"1234567", "12345678"},
           {std::string(15, 'x'), std::string(16, 'x')}, {std::string(16, 'x'), std::string(17, 'x')},
           {std::string(17, 'x'), std::string(15, 'x')}, {"1", "2"}, {"12", "3"}, {"123", "4"}, {"1234", "5"}},
          {}}},
        // AS numbers too long for a one-byte length, and pairs that differ only in where the AS number ends.
        {"long AS numbers",
         {{{std::string(254, '7'), "x"}, {std::string(255, '7'), "x"}, {std::string(256, '7'), "x"},
           {long_asn, "x"}, {long_asn + "x", ""}, {std::string(299, '7'), "7x"}, {long_asn, "x"}},
          {{std::string(255, '7'), "x"}, {long_asn, ""}}}},
        // A one-byte length that looks like the head of a long one.
        {"heads alike", {{{std::string("\xff", 1), "x"}, {std::string(255, '\xff'), "x"}}, {}}},
    };
    for (const auto &[label, tables] : cases) expect_pool_of(tables.first, tables.second, label);
}

TEST(InfoPool, HoldsEveryRangesTextsOfLargeTables) {
    // Many ranges over few pairs, most popular first, as in the public data: the build's table grows often.
    std::mt19937_64 rng(7);
    std::vector<AsnInfo> pairs;
    for (int i = 0; i < 30000; ++i) {
        pairs.emplace_back(std::to_string(rng() % 400000), "AS-" + std::to_string(i) + std::string(rng() % 60, 'd'));
    }
    std::vector<AsnInfo> v4, v6;
    for (int i = 0; i < 200000; ++i) {
        const std::size_t pick = static_cast<std::size_t>(std::pow(static_cast<double>(rng() % 1000000) / 1e6, 3) *
                                                          static_cast<double>(pairs.size()));
        (i % 5 == 0 ? v6 : v4).push_back(pairs[pick]);
    }
    expect_pool_of(v4, v6, "Zipf-like");
    expect_pool_of(pairs, pairs, "all distinct, then all again");
    // On a crew of threads, as a load builds it.
    rangedex::detail::crew workers(4);
    expect_numbering(rangedex::detail::build_pool(v4, v6, workers, 4096), v4, v6, "Zipf-like, 4 threads");
}

// The pair numbers as a pool stores them, 3 bytes each up to 2^24 pairs and 4 beyond: every entry reads back as
// written, whatever its neighbours hold, up to the widest number of each width.
TEST(InfoPool, StoresPairNumbersInThreeOrFourBytes) {
    for (const std::size_t width : {std::size_t{3}, std::size_t{4}}) {
        const std::uint32_t widest = width == 3 ? 0xffffffu : 0xffffffffu;
        const std::vector<std::uint32_t> numbers = {0,      1, 0xff, 0x100, 0xffff, 0x10000, 0xfffffe, widest,
                                                    0x123456, width == 3 ? 0x800000u : 0x1000000u, widest, 0};
        std::vector<unsigned char> table(numbers.size() * width + sizeof(std::uint32_t), 0xa5);
        for (std::size_t i = 0; i < numbers.size(); ++i) rangedex::detail::write_id(table.data(), width, i, numbers[i]);
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            EXPECT_EQ(rangedex::detail::read_id(table.data(), width, i), numbers[i])
                << "width " << width << ", entry " << i;
        }
        // Written out of order, over other numbers.
        for (std::size_t i = numbers.size(); i-- > 0;) {
            rangedex::detail::write_id(table.data(), width, i, widest - numbers[i]);
        }
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            EXPECT_EQ(rangedex::detail::read_id(table.data(), width, i), widest - numbers[i]) << "width " << width;
        }
    }
}

// The process-wide pool: find answers from it only while it serves the tables in use.
class InstalledPool : public TableTest {
protected:
    static void init(const std::string &v4, const std::string &v6) {
        std::streambuf *old = std::cout.rdbuf(nullptr);  // the report is not what is tested here
        try {
            rangedex::init(v4, v6);
        } catch (...) {
            std::cout.clear();
            std::cout.rdbuf(old);
            throw;
        }
        std::cout.clear();
        std::cout.rdbuf(old);
    }

    // find's views answer as its pointers into the info tables do, at every range start.
    static void expect_views_of_the_tables() {
        std::size_t found = 0;
        for (const std::vector<rangedex::Address> *starts : {&rangedex::ipv4_starts, &rangedex::ipv6_starts}) {
            for (const rangedex::Address &start : *starts) {
                const std::string text = start.to_string();
                info_view got;
                const AsnInfo *entry = nullptr;
                boost::system::error_code error;
                const rangedex::lookup_status status = rangedex::find(text.c_str(), got, error);
                ASSERT_EQ(status, rangedex::find(text.c_str(), entry, error)) << text;
                if (status != rangedex::lookup_status::found) continue;
                ++found;
                EXPECT_TRUE(got == view_of(*entry)) << text;
            }
        }
        EXPECT_GT(found, 0u);
    }
};

const std::string v4_a =
    "10.0.0.0\t10.0.0.9\t1\tZZ\tALPHA\n10.0.1.0\t10.0.1.9\t2\tZZ\tBRAVO\n10.0.2.0\t10.0.2.9\t1\tZZ\tALPHA\n";
const std::string v6_a = "2001:db8::\t2001:db8::9\t2\tZZ\tBRAVO\n2001:db8:1::\t2001:db8:1::9\t3\tZZ\tCHARLIE\n";
const std::string v4_b = "10.0.0.0\t10.0.0.9\t7\tZZ\tGOLF\n10.0.5.0\t10.0.5.9\t8\tZZ\tHOTEL\n";

TEST_F(InstalledPool, ServesEachLoadAndSurvivesAFailedOne) {
    init(write("v4a.tsv", v4_a), write("v6a.tsv", v6_a));
    EXPECT_TRUE(rangedex::installed_pool().serves(rangedex::ipv4_info, rangedex::ipv6_info));
    EXPECT_EQ(rangedex::installed_pool().size(), 3u);
    expect_views_of_the_tables();

    init(write("v4b.tsv", v4_b), write("v6a.tsv", v6_a));
    EXPECT_TRUE(rangedex::installed_pool().serves(rangedex::ipv4_info, rangedex::ipv6_info));
    EXPECT_EQ(rangedex::installed_pool().size(), 4u);
    expect_views_of_the_tables();

    // A load that fails leaves the tables, and with them the pool, as they were.
    const std::vector<AsnInfo> before = rangedex::ipv4_info;
    EXPECT_THROW(init(write("v4a.tsv", v4_a), write("bad.tsv", "not an address\t::\t1\tZZ\tX\n")),
                 rangedex::load_error);
    EXPECT_EQ(rangedex::ipv4_info, before);
    EXPECT_TRUE(rangedex::installed_pool().serves(rangedex::ipv4_info, rangedex::ipv6_info));
    expect_views_of_the_tables();
}

TEST_F(InstalledPool, TablesChangedByHandAreReadThemselvesUntilReindexed) {
    init(write("v4a.tsv", v4_a), write("v6a.tsv", v6_a));
    // A second load appended behind init's back: its ranges are in no pool.
    rangedex::load_file(write("v4b.tsv", v4_b), rangedex::ipv4_info, rangedex::ipv4_starts);
    EXPECT_FALSE(rangedex::installed_pool().serves(rangedex::ipv4_info, rangedex::ipv6_info));
    expect_views_of_the_tables();

    rangedex::detail::reindex();
    EXPECT_TRUE(rangedex::installed_pool().serves(rangedex::ipv4_info, rangedex::ipv6_info));
    expect_views_of_the_tables();
}

}  // namespace
