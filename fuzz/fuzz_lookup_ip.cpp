// libFuzzer target: lookup_ip and find on arbitrary address bytes must give what a linear scan of the tables
// gives, lookup_ip by value or by one of its documented exceptions, find by its status and by views of the same
// texts; neither changes the tables.
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "fuzz_common.hpp"

namespace {

using rangedex::Address;
using rangedex::AsnInfo;

enum class Kind { found, not_found, parse_error };

struct Expected {
    Kind kind;
    AsnInfo info;
    std::string what;
};

Expected reference_lookup(const std::string &text, const fuzz::Tables &t) {
    Address a;
    try {
        a = boost::asio::ip::make_address(text.c_str());
    } catch (const boost::system::system_error &e) {
        return {Kind::parse_error, {}, e.what()};
    }
    const auto &starts = a.is_v4() ? t.v4_starts : t.v6_starts;
    const auto &info = a.is_v4() ? t.v4_info : t.v6_info;
    if (starts.size() < 2 || a < starts.front() || starts.back() < a) return {Kind::not_found, {}, "IP not found"};
    // The last range whose start is not above a; the final end belongs to the last range.
    std::size_t r = 0;
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        if (!(a < starts[i])) r = i;
    }
    return {Kind::found, info.at(r), {}};
}

std::vector<fuzz::Tables> states;
const fuzz::Tables *installed = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    states = fuzz::sample_states();
    return 0;
}

// The first byte picks the table state; the rest is the address text, NUL bytes included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const fuzz::Tables &state = fuzz::pick_state(states, data[0], installed);
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const Expected expected = reference_lookup(text, state);

    try {
        const AsnInfo got = rangedex::lookup_ip(text);
        if (expected.kind != Kind::found) fuzz::fail("found a range where none holds the address");
        if (got != expected.info) fuzz::fail("found " + got.first + " instead of " + expected.info.first);
    } catch (const boost::system::system_error &e) {
        if (expected.kind != Kind::parse_error) fuzz::fail(std::string("parse failure for an address: ") + e.what());
        if (e.what() != expected.what) fuzz::fail(std::string("parse failure text changed: ") + e.what());
    } catch (const std::out_of_range &e) {
        fuzz::fail(std::string("index past the info table after one load: ") + e.what());
    } catch (const std::runtime_error &e) {
        if (typeid(e) != typeid(std::runtime_error)) fuzz::fail(std::string("undocumented exception: ") + e.what());
        if (expected.kind != Kind::not_found) fuzz::fail(std::string("not found, but the tables hold it: ") + e.what());
        if (e.what() != expected.what) fuzz::fail(std::string("wrong not-found text: ") + e.what());
    } catch (const std::bad_alloc &) {
    } catch (const std::exception &e) {
        fuzz::fail(std::string("undocumented exception: ") + e.what());
    } catch (...) {
        fuzz::fail("undocumented exception not derived from std::exception");
    }

    // find answers what lookup_ip answers, without throwing: this is the path the binding takes.
    const AsnInfo *info = nullptr;
    boost::system::error_code ec;
    switch (rangedex::find(text.c_str(), info, ec)) {
    case rangedex::lookup_status::found:
        if (expected.kind != Kind::found) fuzz::fail("find found a range where none holds the address");
        if (*info != expected.info) fuzz::fail("find found " + info->first + " instead of " + expected.info.first);
        break;
    case rangedex::lookup_status::not_found:
        if (expected.kind != Kind::not_found) fuzz::fail("find: not found, but the tables hold it");
        break;
    case rangedex::lookup_status::out_of_range:
        fuzz::fail("find: index past the info table after one load");
        break;
    case rangedex::lookup_status::bad_address:
        if (expected.kind != Kind::parse_error) fuzz::fail("find: parse failure for an address");
        if (boost::system::system_error(ec).what() != expected.what) fuzz::fail("find: parse failure text changed");
        break;
    }
    // Its views, from the info pool, name the same texts.
    rangedex::info_view view;
    boost::system::error_code view_ec;
    const rangedex::lookup_status view_status = rangedex::find(text.c_str(), view, view_ec);
    if (view_status != rangedex::find(text.c_str(), info, ec) || view_ec != ec) {
        fuzz::fail("find's views answer otherwise");
    }
    if (view_status == rangedex::lookup_status::found && !(view == rangedex::info_view{info->first, info->second})) {
        fuzz::fail("find's views name other texts than its pointer");
    }
    if (!(fuzz::Tables::current() == state)) fuzz::fail("a lookup changed the tables");
    return 0;
}
