// The fast loader, find and lookup_ip against the plain loader and search, over edge-case files and many addresses.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rangedex/rangedex.hpp"
#include "reference.hpp"
#include "table_test.hpp"

namespace {

using rangedex::Address;
using rangedex::AsnInfo;
using rangedex::lookup_status;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// What one load did: the tables, their capacities, and the failure it ended with, if any.
struct Loaded {
    std::vector<Address> starts;
    std::vector<AsnInfo> info;
    std::size_t starts_capacity = 0, info_capacity = 0;
    std::string failure;
};

// Tables that already hold one entry, so that appending is seen too.
Loaded prefilled() {
    Loaded t;
    t.starts.push_back(boost::asio::ip::make_address("198.51.100.7"));
    t.info.emplace_back("1", "PREFILLED");
    return t;
}

using Loader = std::function<void(const std::string &, std::vector<AsnInfo> &, std::vector<Address> &)>;

// The fast loader with its defaults, and cut into many small pieces on several threads: every piece boundary
// then falls inside a line, on an LF or next to one somewhere.
const std::vector<rangedex::load_options> chunkings = {{}, {4, 1}, {3, 2}, {4, 7}, {2, 64}, {8, 4096}};

Loaded load_with(const Loader &loader, const std::string &path, Loaded t) {
    try {
        loader(path, t.info, t.starts);
    } catch (const rangedex::load_error &e) {
        t.failure = std::string("load_error: ") + e.what();
    } catch (const std::exception &e) {
        t.failure = std::string("other: ") + e.what();
    }
    t.starts_capacity = t.starts.capacity();
    t.info_capacity = t.info.capacity();
    return t;
}

void expect_same_load(const std::string &path, const std::string &label,
                      const std::vector<rangedex::load_options> &options = chunkings) {
    for (const Loaded &start : {Loaded{}, prefilled()}) {
        const Loaded plain = load_with(reference::load_file, path, start);
        for (const rangedex::load_options &o : options) {
            const auto in_pieces = [&](const std::string &p, std::vector<AsnInfo> &i, std::vector<Address> &a) {
                rangedex::load_file(p, i, a, o);
            };
            const Loaded fast = load_with(in_pieces, path, start);
            const std::string where = label + " (threads " + std::to_string(o.threads) + ", chunks of " +
                                      std::to_string(o.chunk_bytes) + ")";
            EXPECT_EQ(fast.starts, plain.starts) << where;
            EXPECT_EQ(fast.info, plain.info) << where;
            EXPECT_EQ(fast.starts_capacity, plain.starts_capacity) << where;
            EXPECT_EQ(fast.info_capacity, plain.info_capacity) << where;
            EXPECT_EQ(fast.failure, plain.failure) << where;
        }
    }
}

// What a lookup answered, in a form every path can give; the exception's type only for those that throw.
struct Outcome {
    lookup_status status;
    AsnInfo info;
    std::string message;
    std::string type;
    bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    return os << static_cast<int>(o.status) << " [" << o.info.first << "|" << o.info.second << "] " << o.message
              << " " << o.type;
}

// find_many's answer, as fast() gives find's.
Outcome batched(const rangedex::batch_answer &answer, const std::vector<boost::system::error_code> &errors) {
    switch (answer.status) {
    case lookup_status::found: {
        const auto &table = answer.v6 ? rangedex::ipv6_info : rangedex::ipv4_info;
        if (answer.range >= table.size() || &table[answer.range] != answer.info) return {};
        return {lookup_status::found, *answer.info, "", ""};
    }
    case lookup_status::not_found:
        return {lookup_status::not_found, {}, rangedex::text::ip_not_found, ""};
    case lookup_status::out_of_range:
        return {lookup_status::out_of_range, {}, rangedex::text::invalid_subscript, ""};
    case lookup_status::bad_address:
        return {lookup_status::bad_address, {}, boost::system::system_error(errors.at(answer.range)).what(), ""};
    }
    return {};
}

using Lookup = AsnInfo (*)(const std::string &);

Outcome thrown(Lookup lookup, const std::string &text) {
    try {
        return {lookup_status::found, lookup(text), "", ""};
    } catch (const std::out_of_range &e) {
        return {lookup_status::out_of_range, {}, e.what(), typeid(e).name()};
    } catch (const boost::system::system_error &e) {
        return {lookup_status::bad_address, {}, e.what(), typeid(e).name()};
    } catch (const std::runtime_error &e) {
        return {lookup_status::not_found, {}, e.what(), typeid(e).name()};
    }
}

// find's answer with the message the binding gives each miss; a found answer from the texts that find gives as
// views, which the pointer it gives must also point to.
Outcome fast(const std::string &text) {
    const AsnInfo *info = nullptr;
    rangedex::info_view view;
    boost::system::error_code error, view_error;
    const lookup_status status = rangedex::find(text.c_str(), info, error);
    if (rangedex::find(text.c_str(), view, view_error) != status || view_error != error) {
        return {status, {}, "find's views and pointer disagree", ""};
    }
    // With the size of the whole string, NULs and all, the answer is still that of the text up to the first NUL.
    rangedex::range_ref range, sized_range;
    boost::system::error_code range_error, sized_error;
    const lookup_status by_range = rangedex::find(text.c_str(), range, range_error);
    if (rangedex::find(text.c_str(), text.size(), sized_range, sized_error) != by_range || sized_error != range_error ||
        (by_range == lookup_status::found &&
         (sized_range.v6 != range.v6 || sized_range.index != range.index ||
          &(range.v6 ? rangedex::ipv6_info : rangedex::ipv4_info)[range.index] != info))) {
        return {status, {}, "find with the text's size disagrees", ""};
    }
    // Given entries of its own to ask for ahead, a caller gets the same answer.
    static std::vector<std::uint64_t> entries;
    const std::size_t v4 = rangedex::ipv4_info.size();
    entries.resize(std::max<std::size_t>(1, v4 + rangedex::ipv6_info.size()));
    const auto *bytes = reinterpret_cast<const unsigned char *>(entries.data());
    const rangedex::range_entries along{bytes, bytes + v4 * sizeof(std::uint64_t), sizeof(std::uint64_t)};
    rangedex::range_ref along_range;
    boost::system::error_code along_error;
    if (rangedex::find(text.c_str(), text.size(), along_range, along_error, along) != by_range ||
        along_error != range_error ||
        (by_range == lookup_status::found && (along_range.v6 != range.v6 || along_range.index != range.index))) {
        return {status, {}, "find with entries to ask for ahead disagrees", ""};
    }
    switch (status) {
    case lookup_status::found:
        if (!(view == rangedex::info_view{info->first, info->second})) return {status, {}, "views of other texts", ""};
        return {lookup_status::found, AsnInfo(view.asn, view.description), "", ""};
    case lookup_status::not_found:
        return {lookup_status::not_found, {}, rangedex::text::ip_not_found, ""};
    case lookup_status::out_of_range:
        return {lookup_status::out_of_range, {}, rangedex::text::invalid_subscript, ""};
    case lookup_status::bad_address:
        return {lookup_status::bad_address, {}, boost::system::system_error(error).what(), ""};
    }
    return {};
}

std::string text_of(std::uint32_t v) { return address_v4(v).to_string(); }

std::string text_of(const std::array<unsigned char, 16> &bytes) { return address_v6(bytes).to_string(); }

std::array<unsigned char, 16> plus(std::array<unsigned char, 16> bytes, int delta) {
    for (int i = 15; i >= 0; --i) {
        const int v = bytes[i] + delta;
        bytes[i] = static_cast<unsigned char>(v & 0xff);
        if (v >= 0 && v <= 0xff) break;
        delta = v < 0 ? -1 : 1;
    }
    return bytes;
}

// Every start, its neighbours and the ends of a table, in the text forms a log may hold.
std::vector<std::string> boundary_texts(const std::vector<Address> &starts) {
    std::vector<std::string> out;
    for (const Address &a : starts) {
        if (a.is_v4()) {
            const std::uint32_t v = a.to_v4().to_uint();
            for (std::uint32_t w : {v - 1, v, v + 1}) {
                out.push_back(text_of(w));
                out.push_back("::ffff:" + text_of(w));
                out.push_back(text_of(w) + std::string("\0junk", 5));
            }
        } else {
            const auto b = a.to_v6().to_bytes();
            for (int d : {-1, 0, 1}) {
                const std::string t = text_of(plus(b, d));
                out.push_back(t);
                out.push_back(t + "%1");
                out.push_back(t + "%4294967295");
                std::string upper = t;
                std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
                out.push_back(upper);
            }
        }
    }
    for (const char *t : {"0.0.0.0", "255.255.255.255", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                          "::ffff:255.255.255.255", "::1.2.3.4", "fe80::1%lo"}) {
        out.push_back(t);
    }
    return out;
}

const std::vector<std::string> unparsable_texts = {
    "", "garbage", "1.2.3", "1.2.3.4.", "1.2.3.256", "01.2.3.4", "1.2.3.04", " 1.2.3.4", "1.2.3.4 ",
    "1..2.3", "1.2.3.4/24", "1:2", ":1::", "1::2::3", "1:::2", "12345::", "1:2:3:4:5:6:7:8:9",
    "1:2:3:4:5:6:7:8::", "1:2:3:4:5:6:7:", "::1 ", "1:2:3:4:5:6:7:8:9abc", "1.2.3.4:80", "::1.2.3.4:5",
    "::ffff:1.2.3.4.5", "::ffff:01.2.3.4", "::ffff:1.2.3.256", "::ffff:1.2.3", "1:2:3:4:5:6:7:1.2.3.4",
    "1:2:3:4:5:6::1.2.3.4", "::ffff:1.2.3.4:", "::12345.1.2.3", "::a.1.2.3", "1.2.3.4::", "g::", "::%", "%1",
    std::string(300, '1'), std::string(80, ':'),
};

// Texts that look like addresses, some valid, many not: every fast parser refusal must go to make_address.
std::vector<std::string> random_texts(std::mt19937_64 &rng, std::size_t n) {
    static const std::string alphabet = "0123456789abcdefABCDEF:.%";
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string t;
        switch (rng() % 4) {
        case 0:  // dotted quads with odd octets
            for (int k = 0; k < 4; ++k) {
                if (k) t += '.';
                const unsigned v = static_cast<unsigned>(rng() % 300);
                if (rng() % 10 == 0) t += '0';
                t += std::to_string(v);
            }
            break;
        case 1:  // IPv6 groups, sometimes compressed, sometimes with an IPv4 tail
            for (int k = 0, groups = 1 + static_cast<int>(rng() % 9); k < groups; ++k) {
                if (k) t += rng() % 8 == 0 ? "::" : ":";
                std::ostringstream g;
                g << std::hex << (rng() % 0x1ffff);
                t += g.str().substr(0, 1 + rng() % 5);
            }
            if (rng() % 3 == 0) {
                t += rng() % 2 == 0 ? "::" : ":";
                for (int k = 0; k < 4; ++k) {
                    t += (k ? "." : "") + std::to_string(rng() % (rng() % 8 == 0 ? 300 : 256));
                }
            }
            break;
        default:  // anything from the alphabet
            for (std::size_t k = 0, len = rng() % 20; k < len; ++k) t += alphabet[rng() % alphabet.size()];
        }
        out.push_back(t);
    }
    return out;
}

// Every test has its own directory of dataset files and leaves empty tables behind.
class Equivalence : public TableTest {
protected:
    static void init(const std::string &v4, const std::string &v6) {
        std::streambuf *old = std::cout.rdbuf(nullptr);  // the report is not what is compared here
        rangedex::init(v4, v6);
        std::cout.clear();
        std::cout.rdbuf(old);
    }

    // lookup_ip and find answer as the plain search does: the texts given, every boundary of both start tables,
    // random addresses of both families and unparsable texts.
    static void expect_same_lookups(std::mt19937_64 &rng, std::size_t random_count,
                                    std::vector<std::string> texts = {}) {
        for (const std::string &t : boundary_texts(rangedex::ipv4_starts)) texts.push_back(t);
        for (const std::string &t : boundary_texts(rangedex::ipv6_starts)) texts.push_back(t);
        for (const std::string &t : unparsable_texts) texts.push_back(t);
        for (const std::string &t : random_texts(rng, random_count)) texts.push_back(t);
        for (std::size_t i = 0; i < random_count; ++i) {
            texts.push_back(text_of(static_cast<std::uint32_t>(rng())));
            std::array<unsigned char, 16> b;
            for (auto &c : b) c = static_cast<unsigned char>(rng());
            b[0] = static_cast<unsigned char>(0x20 + rng() % 2);
            texts.push_back(text_of(b));
        }
        std::size_t mismatches = 0;
        for (const std::string &t : texts) {
            const Outcome want = thrown(reference::lookup_ip, t), threw = thrown(rangedex::lookup_ip, t);
            Outcome found = fast(t);
            found.type = want.type;  // find throws nothing
            if ((!(threw == want) || !(found == want)) && ++mismatches <= 10) {
                ADD_FAILURE() << "text '" << t << "': lookup_ip " << threw << ", find " << found << ", plain " << want;
            }
        }
        EXPECT_EQ(mismatches, 0u) << "of " << texts.size() << " texts";

        // The batch search answers each of them, all in one batch, as find does.
        const std::vector<std::string_view> views(texts.begin(), texts.end());
        std::vector<rangedex::batch_answer> answers(views.size());
        std::vector<boost::system::error_code> errors;
        rangedex::find_many(views.data(), views.size(), answers.data(), errors);
        mismatches = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const Outcome want = fast(texts[i]), got = batched(answers[i], errors);
            if (!(got == want) && ++mismatches <= 10) {
                ADD_FAILURE() << "text '" << texts[i] << "': find_many " << got << ", find " << want;
            }
        }
        EXPECT_EQ(mismatches, 0u) << "of " << texts.size() << " texts in one batch";
    }
};

// A deterministic dataset: sorted, non-overlapping ranges with gaps, of one family.
std::string make_v4_file(std::mt19937_64 &rng, std::size_t lines, std::uint32_t first, bool end_at_top) {
    std::string out;
    std::uint64_t at = first;
    for (std::size_t i = 0; i < lines; ++i) {
        if (rng() % 3 == 0) at += 1 + rng() % 4096;
        const std::uint64_t size = 1 + rng() % 65536;
        std::uint64_t end = std::min<std::uint64_t>(at + size - 1, 0xffffffffu);
        if (end_at_top && i + 1 == lines) end = 0xffffffffu;
        out += text_of(static_cast<std::uint32_t>(at)) + "\t" + text_of(static_cast<std::uint32_t>(end)) + "\t" +
               std::to_string(rng() % 400000) + "\tZZ\tDESC-" + std::to_string(i) + std::string(rng() % 50, 'x') +
               "\n";
        at = end + 1;
    }
    return out;
}

std::array<unsigned char, 16> v6_bytes(std::uint64_t high, std::uint64_t low) {
    std::array<unsigned char, 16> b;
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
        b[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
    }
    return b;
}

// One start in `odd` (none for 0) is not that of a /64 or a shorter prefix.
std::string make_v6_file(std::mt19937_64 &rng, std::size_t lines, unsigned odd = 5) {
    std::string out;
    std::uint64_t high = 0x20010db800000000ULL;
    for (std::size_t i = 0; i < lines; ++i) {
        high += (1 + rng() % 200) << 16;  // a gap of whole /48s
        const std::uint64_t low = odd != 0 && rng() % odd == 0 ? rng() : 0;
        const std::uint64_t end_high = high + (rng() % 3 == 0 ? (rng() % 0x10000) : 0);
        out += text_of(v6_bytes(high, low)) + "\t" + text_of(v6_bytes(end_high, ~0ULL)) + "\t" +
               std::to_string(rng() % 400000) + "\tZZ\tV6-" + std::to_string(i) + "\xc3\xa9\n";
        high = end_high + 1;
    }
    return out;
}

TEST_F(Equivalence, LoaderMatchesThePlainLoaderOnEdgeCaseFiles) {
    const std::string l1 = "192.0.2.0\t192.0.2.31\t64496\tUS\tALPHA\n";
    const std::string l2 = "192.0.2.32\t192.0.2.63\t64497\tDE\tBRAVO\n";
    const std::string long_description(200000, 'd');  // longer than one read block
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"lone LF", "\n"},
        {"three lines", l1 + l2 + "192.0.2.64\t192.0.2.127\t64498\tFR\tCHARLIE\n"},
        {"no final LF", l1 + l2.substr(0, l2.size() - 1)},
        {"CR LF", "192.0.2.0\t192.0.2.31\t64496\tUS\tALPHA\r\n192.0.2.32\t192.0.2.63\t64497\tDE\tBRAVO\r\n"},
        {"blank last line", l1 + l2 + "\n"},
        {"blank middle line", l1 + "\n" + l2},
        {"header", "start\tend\tasn\tcc\tdescription\n" + l1},
        {"short line first", "192.0.2.0\t192.0.2.31\t64496\n" + l2},
        {"short line last", l1 + "192.0.2.32\t192.0.2.63\t64497\tDE"},
        {"one field", l1 + "192.0.2.32"},
        {"empty fields", "192.0.2.0\t\t\t\t\n192.0.2.32\t192.0.2.63\t\t\t\n"},
        {"six fields", "192.0.2.0\t192.0.2.31\t64496\tUS\tDESC\tWITH TAB\n" + l2},
        {"NUL after start", std::string("192.0.2.0\0junk\t192.0.2.31\t64496\tUS\tALPHA\n", 41) + l2},
        {"NUL in description", l1 + std::string("192.0.2.32\t192.0.2.63\t64497\tDE\tBR\0VO\n", 38)},
        {"NUL first", std::string("\0" "192.0.2.0\t192.0.2.31\t64496\tUS\tALPHA\n", 37)},
        {"NUL in last end", l1 + std::string("192.0.2.32\t192.0.2.63\0x\t64497\tDE\tBRAVO\n", 40)},
        {"bad last end", l1 + "192.0.2.32\tnot-an-end\t64497\tDE\tBRAVO\n"},
        {"bad end on a middle line", "192.0.2.0\tnope\t64496\tUS\tALPHA\n" + l2},
        {"leading zeros", "192.000.2.0\t192.0.2.31\t64496\tUS\tALPHA\n"},
        {"spaces", " 192.0.2.0\t192.0.2.31\t64496\tUS\tALPHA\n"},
        {"high bytes", "192.0.2.0\t192.0.2.31\t64496\tUS\t\xe4\xb8\xad\xff\n"},
        {"IPv6 forms",
         "2001:DB8::\t2001:db8::ff\t1\tZZ\tUPPER\n"
         "2001:0db8:0000:0000:0000:0000:0000:0100\t2001:db8::1ff\t2\tZZ\tFULL\n"
         "::ffff:192.0.2.1\t::ffff:192.0.2.9\t3\tZZ\tMAPPED\n"
         "::192.0.2.1\t::192.0.2.9\t4\tZZ\tCOMPAT\n"
         "fe80::1%1\tfe80::2%1\t5\tZZ\tSCOPE\n"
         "fe80::1%eth0\tfe80::2\t6\tZZ\tNAMED SCOPE\n"
         "::\t::1\t7\tZZ\tZERO\n"
         "1:2:3:4:5:6:7::\t1:2:3:4:5:6:7:8\t8\tZZ\tTRAILING GAP\n"
         "::2:3:4:5:6:7:8\t::2:3:4:5:6:7:9\t9\tZZ\tLEADING GAP\n"
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\tffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\t10\tZZ\tTOP\n"},
        {"IPv6 too many groups", "1:2:3:4:5:6:7:8::\t::\t1\tZZ\tX\n"},
        {"IPv6 two gaps", "1::2::3\t::\t1\tZZ\tX\n"},
        {"long address field", std::string(100, '1') + "\t1.2.3.4\t1\tZZ\tX\n"},
        {"long scope id", "fe80::1%" + std::string(70, '7') + "\tfe80::2\t1\tZZ\tX\n"},
        {"mixed families", l1 + "2001:db8::\t2001:db8::ff\t1\tZZ\tV6 IN V4 FILE\n"},
        {"out of order", l2 + l1},
        {"line longer than a block", l1 + "192.0.2.32\t192.0.2.63\t64497\tDE\t" + long_description + "\n" + l2},
        {"last line longer than a block", l1 + "192.0.2.32\t192.0.2.63\t64497\tDE\t" + long_description},
    };
    for (const auto &[label, bytes] : cases) {
        expect_same_load(write("case.tsv", bytes), label);
    }
    expect_same_load((dir_ / "missing.tsv").string(), "missing file");
    expect_same_load(dir_.string(), "a directory");
    const std::string header = write("header.tsv", "start\tend\tasn\tcc\tdescription\n");
    expect_same_load(header + std::string("\0x", 2), "path with a NUL");
}

TEST_F(Equivalence, LoaderMatchesThePlainLoaderAcrossManyBlocks) {
    std::mt19937_64 rng(1);
    const std::string v4 = make_v4_file(rng, 20000, 0x01000000u, false);
    // Pieces of one byte would take a read each: the large files go in pieces of a few KiB and more.
    const std::vector<rangedex::load_options> larger = {{}, {4, 4096}, {8, 65537}, {3, 300000}};
    expect_same_load(write("v4.tsv", v4), "v4", larger);
    expect_same_load(write("v4-no-lf.tsv", v4.substr(0, v4.size() - 1)), "v4 without final LF", larger);
    expect_same_load(write("v6.tsv", make_v6_file(rng, 5000)), "v6", larger);
    // Every cut of a file at a block boundary lands somewhere inside a line.
    for (std::size_t cut : {std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{131072}}) {
        expect_same_load(write("cut.tsv", v4.substr(0, cut)), "cut at " + std::to_string(cut), larger);
    }
    // A failure deep in a file whose pieces are parsed at once keeps exactly the lines before it.
    const std::size_t middle = v4.find('\n', v4.size() / 2) + 1;
    expect_same_load(write("bad-middle.tsv", v4.substr(0, middle) + "not-an-address\t1.2.3.4\t1\tZZ\tX\n" +
                                                 v4.substr(middle)),
                     "bad line in the middle", larger);
}

// Each range's own last address, as the plain loader reads the second fields: the address, or none.
std::vector<std::optional<Address>> plain_lasts(const std::string &bytes) {
    std::vector<std::optional<Address>> out;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
        const std::size_t first = line.find('\t'), second = line.find('\t', first + 1);
        boost::system::error_code ec;
        const Address a = boost::asio::ip::make_address(line.substr(first + 1, second - first - 1).c_str(), ec);
        out.push_back(ec ? std::nullopt : std::optional<Address>(a));
    }
    return out;
}

template <class Key>
std::vector<std::optional<Address>> loaded_lasts(const rangedex::last_addresses<Key> &lasts) {
    std::vector<std::optional<Address>> out;
    for (std::size_t i = 0; i < lasts.size(); ++i) out.push_back(lasts.address(i));
    return out;
}

TEST_F(Equivalence, EveryLinesLastAddressIsKeptPositionForPosition) {
    std::mt19937_64 rng(7);
    std::string v4 = make_v4_file(rng, 3000, 0x01000000u, false);
    std::string v6 = make_v6_file(rng, 1000);
    // Second fields that no key holds, or that are no address at all, on lines other than the last.
    using namespace std::string_literals;
    v4 = "10.0.0.0\tnot-an-end\t1\tZZ\tA\n10.0.1.0\t2001:db8::1\t2\tZZ\tB\n10.0.2.0\t10.0.2.0\0x\t3\tZZ\tC\n"s + v4;
    v6 = "fe80::\tfe80::ff%3\t1\tZZ\tA\nfe80::1:0\t10.0.0.1\t2\tZZ\tB\nfe80::2:0\t\t3\tZZ\tC\n"s + v6;
    // Every IPv6 range so far ends a prefix of up to 64 bits; with one more that ends elsewhere, the whole keys stay.
    const std::string v6_narrow = v6, v6_whole = v6 + "2001:db9::\t2001:db9::5\t4\tZZ\tD\n";
    for (const auto &[o, narrow] : {std::pair{rangedex::load_options{}, true}, {rangedex::load_options{4, 512}, true},
                                    {rangedex::load_options{}, false}, {rangedex::load_options{4, 512}, false}}) {
        v6 = narrow ? v6_narrow : v6_whole;
        rangedex::table_set set = rangedex::build_tables({write("v4.tsv", v4), "v4"}, {write("v6.tsv", v6), "v6"}, o);
        EXPECT_EQ(set.ipv6_lasts.narrow(), narrow);
        ASSERT_EQ(set.ipv4_lasts.size(), set.ipv4_info.size());
        ASSERT_EQ(set.ipv6_lasts.size(), set.ipv6_info.size());
        EXPECT_EQ(loaded_lasts(set.ipv4_lasts), plain_lasts(v4));
        EXPECT_EQ(loaded_lasts(set.ipv6_lasts), plain_lasts(v6));
        // The keys hold the plain addresses; the odd ones say they do not.
        EXPECT_FALSE(set.ipv4_lasts.exact(0));
        EXPECT_FALSE(set.ipv4_lasts.exact(1));
        EXPECT_TRUE(set.ipv4_lasts.exact(2));
        EXPECT_EQ(set.ipv4_lasts.key(2), 0x0a000200u);
        EXPECT_FALSE(set.ipv6_lasts.exact(0));  // a scope id
        EXPECT_TRUE(set.ipv6_lasts.exact(3));
        EXPECT_EQ(set.ipv4_lasts.key(set.ipv4_lasts.size() - 1), set.ipv4_starts.back().to_v4().to_uint());
    }
}

TEST_F(Equivalence, FastParsersAcceptOnlyWhatMakeAddressGivesTheSameValueAndRefuseEveryOtherPlainText) {
    std::mt19937_64 rng(2);
    std::vector<std::string> texts = random_texts(rng, 200000);
    for (const std::string &t : unparsable_texts) texts.push_back(t);
    const std::vector<std::string> tails = {"::ffff:1.2.3.4", "::1.2.3.4", "::0.0.0.0", "1::255.255.255.255",
                                            "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5::1.2.3.4", "A:b::ffff:10.0.0.1"};
    for (const std::string &t : tails) {
        std::array<unsigned char, 16> v6;
        EXPECT_TRUE(rangedex::detail::parse_v6(t.data(), t.data() + t.size(), v6)) << t;
        texts.push_back(t);
    }
    std::size_t accepted = 0;
    for (const std::string &t : texts) {
        boost::system::error_code ec;
        const Address want = boost::asio::ip::make_address(t.c_str(), ec);
        std::uint32_t v4;
        std::array<unsigned char, 16> v6;
        if (rangedex::detail::parse_v4(t.data(), t.data() + t.size(), v4)) {
            ++accepted;
            ASSERT_FALSE(ec) << t;
            EXPECT_EQ(want, Address(address_v4(v4))) << t;
        } else if (t.find(':') == std::string::npos) {
            // find takes this for no address without asking make_address.
            EXPECT_EQ(ec, rangedex::detail::parse_failure()) << t;
        }
        if (rangedex::detail::parse_v6(t.data(), t.data() + t.size(), v6)) {
            ++accepted;
            ASSERT_FALSE(ec) << t;
            EXPECT_EQ(want, Address(address_v6(v6))) << t;
        } else if (t.find(':') != std::string::npos && t.find('%') == std::string::npos) {
            // Nor for a text with a ':' but no scope id that parse_v6 refused.
            EXPECT_EQ(ec, rangedex::detail::parse_failure()) << t;
        }
    }
    EXPECT_GT(accepted, texts.size() / 10);  // the corpus does exercise the fast parsers
}

// Every octet text that matters to the layouts: each length up to 4, leading zeros, the bounds of 255, and bytes
// that are no digit, joined by dots in every way, four and three at a time; then random texts of digits and dots.
// parse_v4 reads them 16 bytes at a time wherever the processor allows it, as on every x86-64 machine here.
TEST_F(Equivalence, TheIPv4ReadingGivesWhatTheBytewiseOneGives) {
    using namespace std::string_literals;
    const std::vector<std::string> octets = {"", "0", "00", "01", "1", "9", "10", "99", "100", "199", "200", "249",
                                             "250", "255", "256", "260", "299", "300", "999", "0000", "1000", "0255",
                                             "/", ":", "a", " 1", "1 ", "1\0"s, "\xb0", "1.", ".1"};
    std::vector<std::string> texts;
    for (const std::string &a : octets) {
        for (const std::string &b : octets) {
            for (const std::string &c : octets) {
                for (const std::string &d : octets) {
                    texts.push_back(a + "." + b + "." + c + "." + d);
                    texts.push_back(a + "." + b + "." + c + d);
                }
            }
        }
    }
    std::mt19937_64 rng(4);
    for (int i = 0; i < 2000000; ++i) {
        std::string t(5 + rng() % 13, ' ');
        for (char &ch : t) ch = "0123456789......25x"[rng() % 20];
        texts.push_back(t);
    }
    std::size_t accepted = 0;
    for (const std::string &t : texts) {
        std::uint32_t want = 0, got = 0;
        const bool ok = rangedex::detail::parse_v4_bytewise(t.data(), t.data() + t.size(), want);
        ASSERT_EQ(rangedex::detail::parse_v4(t.data(), t.data() + t.size(), got), ok) << t;
        if (ok) {
            ASSERT_EQ(got, want) << t;
        }
        accepted += ok;
    }
    EXPECT_GT(accepted, 20000u);  // the texts do reach the octets
}

// Plain IPv6 texts, valid: eight groups of one to four digits in either case, or a run of them in the middle as
// "::".
std::vector<std::string> plain_v6_texts(std::mt19937_64 &rng, std::size_t n) {
    static const char digits[] = "0123456789abcdefABCDEF";
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::string> groups(8);
        for (std::string &g : groups) {
            for (std::size_t k = 0, len = 1 + rng() % 4; k < len; ++k) g += digits[rng() % 22];
        }
        const std::size_t from = 1 + rng() % 6, run = rng() % 2 == 0 ? 0 : 1 + rng() % (7 - from);
        std::string t;
        for (std::size_t k = 0; k < 8; ++k) {
            if (run > 0 && k >= from && k < from + run) {
                if (k == from) t += ":";
                continue;
            }
            if (k > 0) t += ":";
            t += groups[k];
        }
        out.push_back(t);
    }
    return out;
}

// The faster reading takes the texts without an IPv4 tail that neither begin nor end with ':', and gives the groups
// that the byte-by-byte reading gives; every other text is left to that one.
TEST_F(Equivalence, TheFastIPv6ReadingTakesThePlainTextsAndGivesTheSameGroups) {
    std::mt19937_64 rng(9);
    std::vector<std::string> texts = random_texts(rng, 200000);
    for (const std::string &t : unparsable_texts) texts.push_back(t);
    for (const std::string &t : plain_v6_texts(rng, 100000)) texts.push_back(t);
    for (const char *t : {"1::2", "a:b::c:d", "1:2:3:4:5:6:7:8", "1:2:3::5:6:7:8", "1:2:3:4:5:6::8", "1::2:3:4:5:6:7",
                          "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::", "::1", "1::", "1:2:3:4:5:6:7::",
                          "1:2:3:4::5:6:7:8", "1::2::3", "1:::2", ":1:2:3:4:5:6:7", "12345::1", "1:2:3:4:5:6:7:8:",
                          "1:2:3:4:5:6:7:8:9", "1::3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:0:1:2:3:4",
                          "1::2:3:4:5:6:7:8:9:a:b:c:d:e:f:0:1:2:3", "1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:0:1:2::",
                          "::ffff:192.0.2.1", "1:2:3:4:5:6:192.0.2.1", "1:2:3:4:5:6:7:192.0.2.1", "192.0.2.1::",
                          "::192.0.2.1:5", "192.0.2.1:443", "[2001:db8::1]:443", "2001:db8::g1", "fe80::1%eth0",
                          "::ffff:192.0.2.1%3", "2001:db8::1 ", " 2001:db8::1", "2001:db8::1.2"}) {
        texts.push_back(t);
    }
    std::size_t taken = 0, refused = 0;
    for (const std::string &t : texts) {
        std::uint16_t fast[8], each[8];
        const bool plain = rangedex::detail::parse_v6_bytewise(t.data(), t.data() + t.size(), each);
        const bool expected = plain && t.find('.') == std::string::npos && t.front() != ':' && t.back() != ':';
        const auto reading = rangedex::detail::parse_v6_common(t.data(), t.data() + t.size(), fast);
        const bool took = reading == rangedex::detail::v6_reading::taken;
        ASSERT_EQ(took, expected) << t;
        // What it refuses outright, the byte-by-byte reading refuses too.
        if (reading == rangedex::detail::v6_reading::refused) {
            ASSERT_FALSE(plain) << t;
            ++refused;
        }
        if (took) {
            ++taken;
            for (int k = 0; k < 8; ++k) ASSERT_EQ(fast[k], each[k]) << t << ", group " << k;
        }
    }
    EXPECT_GT(taken, 100000u);
    EXPECT_GT(refused, 10000u);
}

TEST_F(Equivalence, LookupsMatchThePlainSearchOnLoadedTables) {
    std::mt19937_64 rng(3);
    init(write("v4.tsv", make_v4_file(rng, 3000, 0x01000000u, false)), write("v6.tsv", make_v6_file(rng, 1000)));
    ASSERT_TRUE(rangedex::detail::ipv4_index.serves(rangedex::ipv4_starts));
    ASSERT_TRUE(rangedex::detail::ipv6_index.serves(rangedex::ipv6_starts));
    EXPECT_FALSE(rangedex::detail::ipv6_index.narrow());
    expect_same_lookups(rng, 20000);

    // Only prefixes of up to 64 bits: the IPv6 search reads the leading halves alone.
    init(write("v4.tsv", make_v4_file(rng, 300, 0x01000000u, false)), write("v6.tsv", make_v6_file(rng, 3000, 0)));
    ASSERT_TRUE(rangedex::detail::ipv6_index.serves(rangedex::ipv6_starts));
    EXPECT_TRUE(rangedex::detail::ipv6_index.narrow());
    expect_same_lookups(rng, 20000);

    // The end of the last range at the top of the address space, and ranges from 0.0.0.0.
    init(write("v4-top.tsv", make_v4_file(rng, 500, 0, true)), write("v6.tsv", make_v6_file(rng, 10)));
    expect_same_lookups(rng, 2000);
}

TEST_F(Equivalence, LookupsMatchThePlainSearchOnTablesOfEverySmallSize) {
    std::mt19937_64 rng(4);
    for (std::size_t lines = 0; lines <= 40; ++lines) {
        init(write("v4.tsv", make_v4_file(rng, lines, 0x0a000000u, false)),
             write("v6.tsv", make_v6_file(rng, lines, lines % 2 == 0 ? 5 : 0)));
        expect_same_lookups(rng, 200);
    }
}

TEST_F(Equivalence, LookupsMatchThePlainSearchOnUnusualTables) {
    std::mt19937_64 rng(5);
    const std::string v6 = make_v6_file(rng, 50);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"out of order", make_v4_file(rng, 50, 0x0b000000u, false) + make_v4_file(rng, 50, 0x0a000000u, false)},
        {"out of order between a first and a last in order", make_v4_file(rng, 50, 0x0b000000u, false) +
                                                                 make_v4_file(rng, 50, 0x0a000000u, false) +
                                                                 make_v4_file(rng, 50, 0x0c000000u, false)},
        {"equal starts", "10.0.0.0\t10.0.0.9\t1\tZZ\tA\n10.0.0.0\t10.0.0.9\t2\tZZ\tB\n10.0.0.5\t10.0.0.9\t3\tZZ\tC\n"},
        {"other family inside", "10.0.0.0\t10.0.0.9\t1\tZZ\tA\n2001:db8::\t2001:db8::9\t2\tZZ\tB\n"},
        {"other family as the end", "10.0.0.0\t10.0.0.9\t1\tZZ\tA\n10.0.1.0\t2001:db8::\t2\tZZ\tB\n"},
    };
    for (const auto &[label, bytes] : files) {
        SCOPED_TRACE(label);
        init(write("v4.tsv", bytes), write("v6.tsv", v6));
        expect_same_lookups(rng, 500);
    }
    // Scope ids and IPv4 addresses in the IPv6 table.
    init(write("v4.tsv", make_v4_file(rng, 10, 0x0a000000u, false)),
         write("v6.tsv", "fe80::\tfe80::ff\t1\tZZ\tA\nfe80::1%3\tfe80::ff\t2\tZZ\tB\nfe80::2\tfe80::9%7\t3\tZZ\tC\n"));
    expect_same_lookups(rng, 500);
    init(write("v4.tsv", make_v4_file(rng, 10, 0x0a000000u, false)),
         write("v6.tsv", "::\t::9\t1\tZZ\tA\n::10\t10.0.0.1\t2\tZZ\tB\n"));
    expect_same_lookups(rng, 500);
}

// Sorted ranges of one to four addresses with gaps of up to two, from base on, as lines, with the text of every
// address of their span and two on either side. text_at(base, offset) gives an address's text.
template <class Base, class TextAt>
std::pair<std::string, std::vector<std::string>> narrow_file(std::mt19937_64 &rng, Base base, std::size_t lines,
                                                             TextAt text_at) {
    std::string file;
    std::uint64_t at = 2;
    for (std::size_t i = 0; i < lines; ++i) {
        at += rng() % 3;
        const std::uint64_t end = at + rng() % 4;
        file += text_at(base, at) + "\t" + text_at(base, end) + "\t" + std::to_string(i % 7) + "\tZZ\tN" +
                std::to_string(i % 11) + "\n";
        at = end + 1;
    }
    std::vector<std::string> span;
    for (std::uint64_t offset = 0; offset <= at + 2; ++offset) span.push_back(text_at(base, offset));
    return {file, span};
}

// Tables whose keys share a long first part of their bits, down to all of them: the searches start in a bucket, or
// at a node some levels down, chosen by the bits after that part. And tables whose keys crowd into one bucket.
TEST_F(Equivalence, LookupsMatchThePlainSearchOnTablesOfANarrowSpan) {
    std::mt19937_64 rng(8);
    const auto v4_at = [](std::uint32_t base, std::uint64_t offset) {
        return text_of(static_cast<std::uint32_t>(base + offset));
    };
    // The low half from base.second on, carried into the high half.
    const auto v6_at = [](std::pair<std::uint64_t, std::uint64_t> base, std::uint64_t offset) {
        const std::uint64_t low = base.second + offset;
        return text_of(v6_bytes(base.first + (low < base.second), low));
    };
    const std::string v4_plain = make_v4_file(rng, 100, 0x0a000000u, false), v6_plain = make_v6_file(rng, 100);
    const auto v4_block = narrow_file(rng, std::uint32_t{0x0a010000u}, 300, v4_at);
    const auto v4_top = narrow_file(rng, std::uint32_t{0xfffffc00u}, 250, v4_at);
    using v6_base = std::pair<std::uint64_t, std::uint64_t>;
    const auto v6_block = narrow_file(rng, v6_base{0x20010db800000000ULL, 0}, 300, v6_at);
    const auto v6_across = narrow_file(rng, v6_base{0x20010db800000000ULL, ~0ULL - 500}, 300, v6_at);
    // Hundreds of ranges in one /16 of a table that spans the whole space: a bucket of far more keys than a search
    // counts at once, halved first.
    const std::string v4_wide = "1.0.0.0\t1.0.0.255\t1\tZZ\tLOW\n" + v4_block.first + "200.0.0.0\t200.0.0.9\t2\tZZ\tHIGH\n";
    std::vector<std::string> wide_texts = v4_block.second;
    for (const char *text : {"0.255.255.255", "1.0.0.0", "1.0.0.255", "1.0.1.0", "199.255.255.255", "200.0.0.0",
                             "200.0.0.9", "200.0.0.10", "255.255.255.255"}) {
        wide_texts.push_back(text);
    }
    // Prefixes of up to 64 bits, which the IPv6 search reads by their leading halves alone: in a block, and crowded
    // into one bucket of a table from 2000:: to 3fff::. Each address also with trailing halves of 1 and all ones.
    const std::uint64_t v6_high = 0x20010db800000000ULL;
    const auto v6_high_at = [](std::uint64_t base, std::uint64_t offset) {
        return text_of(v6_bytes(base + offset, 0));
    };
    const auto v6_highs = narrow_file(rng, v6_high, 300, v6_high_at);
    std::vector<std::string> v6_high_texts;
    for (std::uint64_t offset = 0; offset < v6_highs.second.size(); ++offset) {
        for (const std::uint64_t low : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}}) {
            v6_high_texts.push_back(text_of(v6_bytes(v6_high + offset, low)));
        }
    }
    const std::string v6_high_wide =
        "2000::\t2000::ffff\t1\tZZ\tLOW\n" + v6_highs.first + "3fff::\t3fff::9\t2\tZZ\tHIGH\n";
    std::vector<std::string> v6_high_wide_texts = v6_high_texts;
    for (const char *text : {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2000::", "2000::ffff", "2000::1:0", "2001::",
                             "3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "3fff::", "3fff::9", "3fff::a", "3fff::1:0",
                             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
        v6_high_wide_texts.push_back(text);
    }
    std::string same_start;
    for (int i = 0; i < 70; ++i) same_start += "10.0.0.5\t10.0.0.5\t" + std::to_string(i) + "\tZZ\tSAME\n";
    const std::vector<std::tuple<std::string, std::string, std::string, std::vector<std::string>>> cases = {
        {"IPv4 in a /22", v4_block.first, v6_plain, v4_block.second},
        {"IPv4 to the top", v4_top.first, v6_plain, v4_top.second},
        {"IPv4 all alike", same_start, v6_plain, {"10.0.0.4", "10.0.0.5", "10.0.0.6"}},
        {"IPv4 crowded in one /16 of the whole space", v4_wide, v6_plain, wide_texts},
        {"IPv6 in a /118", v4_plain, v6_block.first, v6_block.second},
        {"IPv6 across a /64", v4_plain, v6_across.first, v6_across.second},
        {"IPv6 /64s in a block", v4_plain, v6_highs.first, v6_high_texts},
        {"IPv6 /64s crowded in one bucket of a wide table", v4_plain, v6_high_wide, v6_high_wide_texts},
    };
    for (const auto &[label, v4, v6, texts] : cases) {
        SCOPED_TRACE(label);
        init(write("v4.tsv", v4), write("v6.tsv", v6));
        ASSERT_TRUE(rangedex::detail::ipv4_index.serves(rangedex::ipv4_starts));
        ASSERT_TRUE(rangedex::detail::ipv6_index.serves(rangedex::ipv6_starts));
        if (label.starts_with("IPv6 /64s")) {
            EXPECT_TRUE(rangedex::detail::ipv6_index.narrow());
        }
        expect_same_lookups(rng, 100, texts);
    }
}

TEST_F(Equivalence, LookupsMatchThePlainSearchOnAppendedLoads) {
    std::mt19937_64 rng(6);
    const std::string low = write("low.tsv", make_v4_file(rng, 200, 0x0a000000u, false));
    const std::string high = write("high.tsv", make_v4_file(rng, 200, 0x0b000000u, false));
    const std::string v6 = write("v6.tsv", make_v6_file(rng, 200));
    init(low, v6);

    // Loads behind init's back leave the shadows behind: the lookups must notice and still answer alike.
    rangedex::load_file(high, rangedex::ipv4_info, rangedex::ipv4_starts);
    rangedex::load_file(v6, rangedex::ipv6_info, rangedex::ipv6_starts);
    EXPECT_FALSE(rangedex::detail::ipv4_index.serves(rangedex::ipv4_starts));
    expect_same_lookups(rng, 2000);
    EXPECT_EQ(fast(rangedex::ipv6_starts.back().to_string()).status, lookup_status::out_of_range);

    // Rebuilt over them: the low-then-high table is still in order and runs past its info table.
    rangedex::detail::reindex();
    EXPECT_TRUE(rangedex::detail::ipv4_index.serves(rangedex::ipv4_starts));
    EXPECT_FALSE(rangedex::detail::ipv6_index.serves(rangedex::ipv6_starts));  // two runs, out of order
    expect_same_lookups(rng, 2000);
    EXPECT_EQ(fast(rangedex::ipv4_starts.back().to_string()).status, lookup_status::out_of_range);
}

}  // namespace
