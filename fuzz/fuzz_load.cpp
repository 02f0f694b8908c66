// libFuzzer target: init on arbitrary dataset bytes must load exactly what a plain reference loader reads,
// or throw load_error / std::bad_alloc and leave all four tables as they were; so must the loader cut into
// small pieces on several threads; either way the info pool serves the tables in use with their own texts.
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"

namespace {

using rangedex::Address;
using rangedex::AsnInfo;

// What a correct load of one file gives: its two tables, or the 1-based line and the kind of fault.
struct Outcome {
    bool ok = true;
    std::size_t line = 0;
    std::string fault;
    std::vector<Address> starts;
    std::vector<AsnInfo> info;
};

std::optional<Address> parse(std::string_view field) {
    const std::string text(field);  // the parser sees the field only up to a NUL byte
    boost::system::error_code ec;
    const Address a = boost::asio::ip::make_address(text.c_str(), ec);
    if (ec) return std::nullopt;
    return a;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t next = text.find(sep, pos);
        if (next == std::string_view::npos) {
            parts.push_back(text.substr(pos));
            return parts;
        }
        parts.push_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
}

// The file format, read the slow and obvious way.
Outcome reference_load(std::string_view bytes) {
    Outcome out;
    std::vector<std::string_view> lines;
    if (!bytes.empty()) {
        lines = split(bytes, '\n');
        if (bytes.back() == '\n') lines.pop_back();
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto fields = split(lines[i], '\t');
        const auto fail = [&](std::string fault) {
            out.ok = false;
            out.line = i + 1;
            out.fault = std::move(fault);
            return out;
        };
        const auto start = parse(fields[0]);
        if (!start) return fail("field 1 is not an IPv4 or IPv6 address: ");
        if (fields.size() < 5) {
            return fail("expected at least 5 tab-separated fields, found " + std::to_string(fields.size()));
        }
        out.starts.push_back(*start);
        out.info.emplace_back(fields[2], fields[4]);
        if (i + 1 == lines.size()) {
            const auto end = parse(fields[1]);
            if (!end) return fail("field 2 is not an IPv4 or IPv6 address: ");
            out.starts.push_back(*end);
        }
    }
    return out;
}

const std::string first_file = ROUTEOWL_SAMPLE_DIR "/sample-v6.tsv";
fuzz::MemFile *file = nullptr;
fuzz::Tables *baseline = nullptr;
Outcome *first = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_report();
    file = new fuzz::MemFile("dataset");
    rangedex::init(ROUTEOWL_SAMPLE_DIR "/sample-v4.tsv", ROUTEOWL_SAMPLE_DIR "/sample-v6.tsv");
    baseline = new fuzz::Tables(fuzz::Tables::current());
    if (baseline->v4_starts.size() < 2 || baseline->v6_starts.size() < 2) fuzz::fail("the sample did not load");
    first = new Outcome(reference_load(fuzz::read_file(first_file)));
    if (!first->ok || first->starts == baseline->v4_starts) {
        fuzz::fail("the first file must load and differ from the sample's IPv4 file");
    }
    return 0;
}

// The loader cut into small pieces on three threads: the lines before a failure, or all of them, and the same
// failure.
void check_in_pieces(const Outcome &expected, std::size_t piece) {
    std::vector<Address> starts;
    std::vector<AsnInfo> info;
    std::string failure;
    try {
        rangedex::load_file(file->path(), info, starts, {3, piece});
    } catch (const rangedex::load_error &e) {
        failure = e.what();
    } catch (const std::bad_alloc &) {
        return;
    }
    if (failure.empty() != expected.ok) fuzz::fail("in pieces of " + std::to_string(piece) + ": " + failure);
    const std::string where = file->path() + ", line " + std::to_string(expected.line) + ": " + expected.fault;
    if (!expected.ok && failure.rfind(where, 0) != 0) fuzz::fail("in pieces: \"" + failure + "\"");
    if (starts != expected.starts || info != expected.info) {
        fuzz::fail("in pieces of " + std::to_string(piece) + " the tables differ from the file's contents");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    file->write(bytes);
    const Outcome expected = reference_load(bytes);
    check_in_pieces(expected, 1 + size % 13);

    // The family of an address is not checked while loading. Even sizes load the input as both files; odd
    // sizes load the sample's IPv6 file as the first one, so a failure in the second must undo a good first.
    const bool second_only = size % 2 == 1;
    try {
        rangedex::init(second_only ? first_file : file->path(), file->path());
    } catch (const rangedex::load_error &e) {
        const std::string what = e.what();
        if (expected.ok) fuzz::fail("refused a file that loads: " + what);
        const std::string where = file->path() + ", line " + std::to_string(expected.line) + ": ";
        if (what.rfind(where + expected.fault, 0) != 0) {
            fuzz::fail("message \"" + what + "\" does not start with \"" + where + expected.fault + "\"");
        }
        if (!fuzz::valid_utf8(what)) fuzz::fail("message is not valid UTF-8: " + what);
        if (!(fuzz::Tables::current() == *baseline)) fuzz::fail("a failed load changed the tables");
        fuzz::check_pool();
        return 0;
    } catch (const std::bad_alloc &) {
        if (!(fuzz::Tables::current() == *baseline)) fuzz::fail("a load that ran out of memory changed the tables");
        return 0;
    } catch (const std::exception &e) {
        fuzz::fail(std::string("undocumented exception: ") + e.what());
    } catch (...) {
        fuzz::fail("undocumented exception not derived from std::exception");
    }

    if (!expected.ok) {
        fuzz::fail("loaded a file whose line " + std::to_string(expected.line) + " must fail: " + expected.fault);
    }
    const fuzz::Tables want = second_only
                                  ? fuzz::Tables{first->starts, first->info, expected.starts, expected.info}
                                  : fuzz::Tables{expected.starts, expected.info, expected.starts, expected.info};
    if (!(fuzz::Tables::current() == want)) fuzz::fail("the tables differ from the file's contents");
    fuzz::check_pool();
    baseline->install();
    return 0;
}
