// The engine's loader and lookup written the plain way, for the tests to hold the fast ones against.
#ifndef RANGEDEX_TESTS_REFERENCE_HPP
#define RANGEDEX_TESTS_REFERENCE_HPP

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "rangedex/rangedex.hpp"

namespace reference {

using rangedex::Address;
using rangedex::AsnInfo;

namespace detail {

// Counts the LF bytes of the whole file. A read error (a directory, a failing device) ends the count
// where it occurs, as if the file ended there.
inline std::size_t count_lines(std::ifstream &in) {
    std::size_t count = 0;
    try {
        count = static_cast<std::size_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    } catch (const std::ios_base::failure &) {
    }
    return count;
}

// Reads one line. The stream rethrows what its buffer threw (badbit is in its exception mask), so
// exhausted memory propagates instead of silently ending the file; a read error still ends it.
inline bool read_line(std::ifstream &in, std::string &line) {
    try {
        return static_cast<bool>(std::getline(in, line));
    } catch (const std::ios_base::failure &) {
        return false;
    }
}

inline bool at_end(std::ifstream &in) {
    try {
        return in.peek() == std::ifstream::traits_type::eof();
    } catch (const std::ios_base::failure &) {
        return true;
    }
}

// Parses one address field; the parser sees the field only up to a NUL byte.
inline Address parse_field(const std::string &field, int number, const std::string &path, std::size_t line) {
    try {
        return boost::asio::ip::make_address(field.c_str());
    } catch (const boost::system::system_error &) {
        rangedex::detail::fail_address(field, number, path, line);
    }
}

}  // namespace detail

/// rangedex::load_file written the plain way (stream, getline, split); the engine must fill the tables exactly so.
inline void load_file(const std::string &path, std::vector<AsnInfo> &info_table, std::vector<Address> &start_table) {
    std::ifstream in(path, std::ios_base::in);

    // Counting pass: one reservation per table. The start table also takes the final end address.
    const std::size_t count = detail::count_lines(in);
    in.clear();
    in.seekg(0, std::ios_base::beg);
    in.exceptions(std::ios_base::badbit);
    start_table.reserve(count + 1);
    info_table.reserve(count);

    std::string line;
    std::vector<std::string> fields;
    std::size_t number = 0;
    while (detail::read_line(in, line)) {
        ++number;
        boost::algorithm::split(fields, line, boost::algorithm::is_any_of("\t"),
                                boost::algorithm::token_compress_off);
        const Address start = detail::parse_field(fields[0], 1, path, number);
        if (fields.size() < rangedex::detail::min_fields) {
            rangedex::detail::fail_short(fields.size(), path, number);
        }
        start_table.push_back(start);
        info_table.emplace_back(fields[2], fields[4]);
        if (detail::at_end(in)) {
            start_table.push_back(detail::parse_field(fields[1], 2, path, number));
            break;
        }
    }
}

/// rangedex::lookup_ip written the plain way: make_address, then the standard upper bound over the Address table.
inline AsnInfo lookup_ip(const std::string &ip) {
    const Address a = boost::asio::ip::make_address(ip.c_str());
    const std::vector<Address> &starts = a.is_v4() ? rangedex::ipv4_starts : rangedex::ipv6_starts;
    const std::vector<AsnInfo> &info = a.is_v4() ? rangedex::ipv4_info : rangedex::ipv6_info;

    const std::size_t m = starts.size();
    if (m < 2 || a < starts.front() || starts.back() < a) {
        throw std::runtime_error("IP not found");
    }
    const auto u = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), a) - starts.begin());
    const std::size_t r = (u == m) ? m - 2 : u - 1;
    if (r >= info.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return info[r];
}

}  // namespace reference

#endif  // RANGEDEX_TESTS_REFERENCE_HPP
