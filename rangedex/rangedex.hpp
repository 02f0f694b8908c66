// rangedex: process-wide IPv4/IPv6 range tables, their loader, the load report and address lookup.
#ifndef RANGEDEX_RANGEDEX_HPP
#define RANGEDEX_RANGEDEX_HPP

#include <algorithm>   // std::count, std::upper_bound
#include <cstddef>     // std::size_t
#include <fstream>     // std::ifstream
#include <iostream>    // std::cout, std::endl
#include <iterator>    // std::istreambuf_iterator
#include <stdexcept>   // std::invalid_argument, std::runtime_error, std::out_of_range
#include <string>      // std::string, std::to_string
#include <utility>     // std::pair
#include <vector>      // std::vector

#include <boost/algorithm/string/classification.hpp>  // boost::algorithm::is_any_of
#include <boost/algorithm/string/split.hpp>           // boost::algorithm::split
#include <boost/asio/ip/address.hpp>                  // boost::asio::ip::address, make_address
#include <boost/system/system_error.hpp>              // boost::system::system_error

#ifndef ROUTEOWL_DATASET_SITE
#error "ROUTEOWL_DATASET_SITE must be defined by the build (the dataset download site, ending in '/')"
#endif

namespace rangedex {

/// An IPv4 or IPv6 address, ordered family first, then by value.
using Address = boost::asio::ip::address;

/// The AS number text (first) and the AS description text (second) of one range, byte for byte.
using AsnInfo = std::pair<std::string, std::string>;

/// Base address of the dataset's download site, fixed at build time; used only in the red report.
inline constexpr const char dataset_site[] = ROUTEOWL_DATASET_SITE;

/// Start of every IPv4 range in file order, then the end of the last range.
inline std::vector<Address> ipv4_starts;
/// AS number and description of every IPv4 range, position for position with ipv4_starts.
inline std::vector<AsnInfo> ipv4_info;
/// Start of every IPv6 range in file order, then the end of the last range.
inline std::vector<Address> ipv6_starts;
/// AS number and description of every IPv6 range, position for position with ipv6_starts.
inline std::vector<AsnInfo> ipv6_info;

/// A dataset line that cannot be loaded; what() names the file, the 1-based line and the fault.
class load_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

namespace detail {

inline constexpr std::size_t min_fields = 5;
inline constexpr std::size_t quote_limit = 40;

// A field as it appears in an error message: quoted, control and non-ASCII bytes escaped
// (so the message is always valid UTF-8), and cut after quote_limit bytes.
inline std::string quote_field(const std::string &field) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    const std::size_t shown = std::min(field.size(), quote_limit);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    if (field.size() > shown) {
        out += "...";
    }
    return out;
}

// Control bytes of a path (a NUL among them) are escaped, so the message always shows all of it.
inline std::string show_path(const std::string &path) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

[[noreturn]] inline void fail_line(const std::string &path, std::size_t line, const std::string &what) {
    throw load_error(show_path(path) + ", line " + std::to_string(line) + ": " + what);
}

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
        fail_line(path, line,
                  "field " + std::to_string(number) + " is not an IPv4 or IPv6 address: " + quote_field(field));
    }
}

inline void write_green_report() {
    std::cout << "\x1b[32m" << "\x1b[1m" << "rangedex: init(): ipv4 and ipv6 file loaded" << std::endl;
    std::cout << "rangedex: init(): ipv4 size: " << "\x1b[4m" << ipv4_starts.size() << "\x1b[0m" << std::endl;
    std::cout << "\x1b[32m" << "\x1b[1m" << "rangedex: init(): ipv6 size: " << "\x1b[4m" << ipv6_starts.size()
              << "\x1b[0m" << std::endl;
}

inline void write_red_report() {
    std::cout << "\x1b[31m" << "Error: rangedex: init(): ipv4 or ipv6 file is empty, Please go to " << dataset_site
              << " and download the latest files." << std::endl;
    std::cout << "ipv4 file: Please download the latest version file from " << dataset_site
              << "data/routeowl-v4.tsv.gz and unzip it." << std::endl;
    std::cout << "ipv6 file: Please download the latest version file from " << dataset_site
              << "data/routeowl-v6.tsv.gz and unzip it." << "\x1b[0m" << std::endl;
}

}  // namespace detail

/// Appends the ranges of one dataset file to info_table and start_table; an unopenable or empty file adds nothing.
/// Throws load_error for a line that cannot be loaded and std::bad_alloc when memory runs out.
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
        if (fields.size() < detail::min_fields) {
            detail::fail_line(path, number,
                              "expected at least 5 tab-separated fields, found " + std::to_string(fields.size()));
        }
        start_table.push_back(start);
        info_table.emplace_back(fields[2], fields[4]);
        if (detail::at_end(in)) {
            start_table.push_back(detail::parse_field(fields[1], 2, path, number));
            break;
        }
    }
}

/// Loads both files into fresh tables, swaps them in only when both loads succeeded, and writes the load report.
/// On a failure the tables stay exactly as they were and nothing is written.
inline void init(const std::string &ipv4file, const std::string &ipv6file) {
    std::vector<Address> v4_starts, v6_starts;
    std::vector<AsnInfo> v4_info, v6_info;
    load_file(ipv4file, v4_info, v4_starts);
    load_file(ipv6file, v6_info, v6_starts);

    ipv4_starts.swap(v4_starts);
    ipv4_info.swap(v4_info);
    ipv6_starts.swap(v6_starts);
    ipv6_info.swap(v6_info);

    if (ipv4_starts.empty() || ipv6_starts.empty()) {
        detail::write_red_report();
    } else {
        detail::write_green_report();
    }
}

/// Returns a copy of the AsnInfo of the range that holds the address text ip.
/// Throws boost::system::system_error for text that is no address, std::runtime_error "IP not found"
/// outside the loaded ranges and std::out_of_range "invalid vector subscript" for an index past the info table.
inline AsnInfo lookup_ip(const std::string &ip) {
    const Address a = boost::asio::ip::make_address(ip.c_str());
    const std::vector<Address> &starts = a.is_v4() ? ipv4_starts : ipv6_starts;
    const std::vector<AsnInfo> &info = a.is_v4() ? ipv4_info : ipv6_info;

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

}  // namespace rangedex

#endif  // RANGEDEX_RANGEDEX_HPP
